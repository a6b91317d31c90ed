#pragma once
// A magnet's metadata sources, which libtorrent cannot fetch: "xs" (exact
// source) and "as" (acceptable source) are URLs of the .torrent, fetched
// with the project's HTTP client (the tracker clients' settings: verified
// certificates, no proxy from the environment, the strict SOCKS5 proxy
// when set), at most MaxMetainfoBytes read, and accepted only when the body
// parses under the metadata limits and carries the magnet's own info
// hashes. Blocking calls bounded by the caller's context; any thread.

#include <memory>
#include <string>
#include <vector>

#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_info.hpp>

#include "base/context.h"
#include "base/error.h"
#include "torrent/core/metainfo_limits.h"
#include "torrent/peers/tracker_network_scope.h"

namespace qorv::torrent {

// The http and https "xs" values, then the "as" values, each URL once.
std::vector<std::string> MagnetMetadataSourceURLs(const std::string& magnet_uri);

// The first source whose .torrent is the magnet's torrent; the error of
// the last source tried when none is (BT_INVALID_METAINFO for a body that
// is not that torrent).
Result<std::shared_ptr<lt::torrent_info>> FetchMetainfoFromSources(const ContextPtr& ctx,
                                                                  const std::vector<std::string>& urls,
                                                                  const lt::info_hash_t& want,
                                                                  const TrackerNetwork& net, MetadataLimits limits);

}  // namespace qorv::torrent
