#pragma once
// UTF-8 checks shared by the path, metainfo and magnet code.

#include <string>
#include <string_view>

#include "base/quote.h"

namespace qorv::torrent::detail {

inline bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    bool valid = true;
    DecodeRune(s, i, &valid);
    if (!valid) return false;
  }
  return true;
}

// Valid UTF-8 without NUL.
inline bool validTextUTF8(std::string_view s) {
  return s.find('\0') == std::string_view::npos && validUTF8(s);
}

// Every run of bytes that is not valid UTF-8 becomes one U+FFFD.
inline std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad_run = false;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    bool valid = true;
    DecodeRune(s, i, &valid);
    if (!valid) {
      if (!in_bad_run) out += "\xEF\xBF\xBD";
      in_bad_run = true;
      continue;
    }
    in_bad_run = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

}  // namespace qorv::torrent::detail
