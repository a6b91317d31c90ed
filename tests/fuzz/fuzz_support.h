#pragma once
// What every fuzz target shares: a silent logger (a log line per input
// would cost most of the run) and the byte views libFuzzer hands over.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/logger.h"

namespace qorv::fuzz {

inline void SilenceLogs() {
  static const bool silenced = [] {
    Logger::Get().SetWriter([](std::string_view) {});
    return true;
  }();
  (void)silenced;
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qorv::fuzz
