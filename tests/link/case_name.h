#pragma once
// Names table-driven cases after their description, so `ctest -N` says what
// each case checks instead of printing the raw parameter bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vx340::test {

inline std::string Identifier(const std::string& text) {
  std::string name;
  bool gap = false;
  for (unsigned char ch : text) {
    if (std::isalnum(ch)) {
      if (gap && !name.empty()) name += '_';
      name += static_cast<char>(ch);
      gap = false;
    } else {
      gap = true;
    }
  }
  return name.empty() ? "case" : name;
}

// For cases that carry a `what`.
struct CaseName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    return Identifier(info.param.what);
  }
};

}  // namespace vx340::test
