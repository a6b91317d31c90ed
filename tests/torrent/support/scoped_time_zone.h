#pragma once
// Sets the process's time zone for one test and restores it afterwards, so
// RFC 3339 texts (written in the local zone) can be compared exactly.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace qorv::torrent::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace qorv::torrent::testing
