#pragma once
// A fixed local time zone for one test, so that times shown and saved in
// local time can be compared with what is written in the test.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vx340::testing {

class FixedZone {
 public:
  // A POSIX zone rule needs no zone database: "CST-8" is UTC+8 all year.
  explicit FixedZone(const char* rule = "CST-8") {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", rule, 1);
    tzset();
  }
  ~FixedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  FixedZone(const FixedZone&) = delete;
  FixedZone& operator=(const FixedZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace vx340::testing
