// The blocklist in the engine's form (lt::ip_filter).

#include <algorithm>

#include "torrent/peers/ip_blocklist.h"

namespace qorv::torrent {

namespace {

namespace ip = boost::asio::ip;

// The bounds of the IPv4-mapped block in IPv6: ten zero bytes, two of 0xFF, then the four IPv4
// bytes.
constexpr BlocklistAddress kMappedFirst = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
constexpr BlocklistAddress kMappedLast = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

ip::address_v6 asV6(const BlocklistAddress& a) { return ip::address_v6(a); }
// Keeps just the last four bytes, so the argument must lie in the mapped block; addRule clamps to
// it first.
ip::address_v4 asV4(const BlocklistAddress& mapped) {
  return ip::address_v4(ip::address_v4::bytes_type{mapped[12], mapped[13], mapped[14], mapped[15]});
}

// Applies `flags` to [first, last] of the 16-byte space in both tables.
void addRule(lt::ip_filter& filter, const BlocklistAddress& first, const BlocklistAddress& last,
             std::uint32_t flags) {
  filter.add_rule(asV6(first), asV6(last), flags);
  // Cuts the range down to the mapped block. A range wholly above it gets lo = first and hi =
  // kMappedLast, so hi < lo and the IPv4 table is left alone.
  const BlocklistAddress lo = std::max(first, kMappedFirst);
  const BlocklistAddress hi = std::min(last, kMappedLast);
  if (!(hi < lo)) filter.add_rule(asV4(lo), asV4(hi), flags);
}

// Gives IPv4 addresses their mapped form, so that addRule reaches both tables from one value.
BlocklistAddress sixteen(const ip::address& a) {
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

}  // namespace

static lt::ip_filter buildEngineFilter(const IPBlocklistSnapshot& snapshot) {
  lt::ip_filter filter;
  if (snapshot.Unavailable()) {
    // From all zeros to all 0xFF covers the IPv6 space, and the mapped part of it covers all of
    // IPv4.
    BlocklistAddress all_last;
    all_last.fill(0xFF);
    addRule(filter, BlocklistAddress{}, all_last, lt::ip_filter::blocked);
  } else {
    for (size_t i = 0; i < snapshot.RuleCount(); ++i) {
      const auto entry = snapshot.EntryAt(i);
      addRule(filter, entry.first, entry.last, lt::ip_filter::blocked);
    }
  }
  return filter;
}

std::shared_ptr<const lt::ip_filter> IPBlocklistSnapshot::EngineFilter() const {
  // Simultaneous first callers wait for a single build, and later calls return the same shared
  // filter.
  std::call_once(filter_once_, [this] { filter_ = std::make_shared<const lt::ip_filter>(buildEngineFilter(*this)); });
  return filter_;
}

lt::ip_filter ToIPFilter(const IPBlocklistSnapshot& snapshot, std::span<const ip::address> always_allowed) {
  // A copy, because the exemptions below must not change the filter shared by the snapshot's other
  // users.
  lt::ip_filter filter = *snapshot.EngineFilter();
  // Later rules win in an ip_filter, so the exemptions go last.
  for (const auto& a : always_allowed) {
    const BlocklistAddress b = sixteen(a);
    // A one-address range with flags 0, which clears the blocked flag for that address.
    addRule(filter, b, b, 0);
  }
  return filter;
}

}  // namespace qorv::torrent
