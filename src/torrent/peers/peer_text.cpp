/*
 * Normalises untrusted text in one pass over its code points, counting each joining space towards
 * the limit.
 */
#include "torrent/peers/peer_text.h"

#include <algorithm>

#include "base/quote.h"

namespace qorv::torrent {

std::string SanitizePeerText(std::string_view text, int max_chars) {
  std::string out;
  if (max_chars <= 0) return out;
  out.reserve(std::min<size_t>(text.size(), static_cast<size_t>(max_chars) * 4));
  int chars = 0;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    const char32_t r = DecodeRune(text, i);  // invalid bytes come back as U+FFFD
    if (IsSpaceRune(r)) {
      pending_space = chars > 0;
      continue;
    }
    // Written only once more text follows, so "abc  " with a limit of 3 stays "abc" and gets no
    // ellipsis.
    if (pending_space) {
      if (chars == max_chars) return out + "…";
      out += ' ';
      ++chars;
      pending_space = false;
    }
    if (chars == max_chars) return out + "…";
    AppendRune(out, r);
    ++chars;
  }
  return out;
}

}  // namespace qorv::torrent
