#include "module/language.h"

#include <atomic>
#include <cstdlib>

namespace vx340 {
namespace {
std::atomic<Language>& Current() {
  static std::atomic<Language> language{Language::Chinese};
  return language;
}
}  // namespace

std::optional<Language> LanguageFromName(const std::string& name) {
  if (name == "en") return Language::English;
  if (name == "zh") return Language::Chinese;
  return std::nullopt;
}

Language LanguageFromEnvironment(const std::function<const char*(const char*)>& getenv) {
  // As setlocale() ranks them for messages: the first one set wins, even
  // when it names a language we have no texts for.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string v(value);
    return v.rfind("en", 0) == 0 ? Language::English : Language::Chinese;
  }
  return Language::Chinese;
}

Language LanguageFromEnvironment() {
  return LanguageFromEnvironment([](const char* name) { return std::getenv(name); });
}

void SetTextLanguage(Language language) { Current() = language; }
Language TextLanguage() { return Current(); }

std::string InTextLanguage(const char* chinese, const char* english) {
  return TextLanguage() == Language::English ? english : chinese;
}

}  // namespace vx340
