#pragma once
// The language of the texts a user reads. Chinese is the source language;
// English is the translation. No Qt here: the client and the windows both
// choose the language from the same environment, by the same rule.
#include <functional>
#include <optional>
#include <string>

namespace vx340 {

enum class Language { Chinese, English };

// "en" or "zh" (as --lang takes it); nullopt for anything else.
std::optional<Language> LanguageFromName(const std::string& name);

// The first non-empty of LC_ALL, LC_MESSAGES and LANG decides: a value that
// starts with "en" is English, anything else (or nothing) Chinese.
// `getenv` returns nullptr for an unset variable.
Language LanguageFromEnvironment(const std::function<const char*(const char*)>& getenv);
Language LanguageFromEnvironment();  // the process's environment

// The language texts are produced in when a caller does not say (the
// windows' language, the client's text output). Chinese until set.
void SetTextLanguage(Language language);
Language TextLanguage();

// `chinese` or `english`, by the text language: for texts the module puts
// together itself.
std::string InTextLanguage(const char* chinese, const char* english);

}  // namespace vx340
