/*
 * Parses tracker URLs and builds their log labels; both go through one parse, so a URL without a
 * host is also labelled "<invalid>".
 */
#include "torrent/peers/tracker_url.h"

#include "base/quote.h"

namespace qorv::torrent {

std::optional<network::URL> ParseTrackerURL(std::string_view text) {
  auto u = network::ParseURL(TrimSpace(text));
  if (!u || u->Hostname().empty()) return std::nullopt;
  return std::move(*u);
}

std::string TrackerLogLabel(std::string_view url) {
  auto u = ParseTrackerURL(url);
  if (!u) return "<invalid>";
  return u->Scheme + "://" + u->Host;
}

}  // namespace qorv::torrent
