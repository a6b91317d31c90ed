#pragma once
// Clean-up of peer-controlled text (client names, disconnect reasons)
// before it is kept and shown in the window. Stateless and thread-safe.

#include <string>
#include <string_view>

namespace qorv::torrent {

// The cap on a peer's client name as we keep and show it.
inline constexpr int kMaxPeerClientNameChars = 256;
// The cap on a disconnect reason.
inline constexpr int kMaxPeerDisconnectReasonChars = 512;

// Splits `text` at runs of white space and joins the pieces with single
// spaces (line breaks and outer spaces go), turns bytes that are not
// UTF-8 into U+FFFD (the text becomes JSON and UI text), and cuts a text
// of more than `max_chars` code points to that many followed by "…". A
// maximum of 0 or less gives "".
std::string SanitizePeerText(std::string_view text, int max_chars);

}  // namespace qorv::torrent
