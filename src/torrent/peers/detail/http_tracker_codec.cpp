/*
 * Turns an announce request into query text and a bencoded reply body into a response struct,
 * without I/O or shared state. The encoder collects parameters in a sorted map, escapes the values
 * and appends them to the URL. The decoder parses the body into nodes that point into the caller's
 * buffer, reads the single-value keys, then gathers peers of three layouts into one raw list,
 * which TrackerPeersToEngine converts at the end. The first failure ends the decode, so a partly
 * filled response is never returned.
 */
#include "torrent/peers/detail/http_tracker_codec.h"

#include <charconv>
#include <limits>
#include <map>

#include <boost/asio/ip/address.hpp>
#include <libtorrent/bdecode.hpp>

namespace qorv::torrent::detail {

namespace {

// An entry is the address followed by a two-byte port: 4 + 2 bytes here, 16 + 2 for IPv6.
// appendCompact relies on the port coming last.
constexpr size_t kCompactV4Entry = 6;
constexpr size_t kCompactV6Entry = 18;
// Bencode nesting deeper than this is not a tracker reply.
constexpr int kMaxReplyDepth = 32;

void appendEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes are read as unsigned so that values from 0x80 up give an index of 8 to 15 into kHex,
  // where a signed char could give a negative one. Byte 0x1F becomes "%1F", and a space becomes
  // "%20" rather than "+".
  for (unsigned char c : value) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// The view points into h, so it must not outlive the hash.
std::string_view bytesOf(const Hash20& h) { return {reinterpret_cast<const char*>(h.data()), h.size()}; }

std::string_view sv(lt::string_view s) { return {s.data(), s.size()}; }
lt::string_view ltv(std::string_view s) { return {s.data(), s.size()}; }

Error malformed(std::string_view what) {
  return Wrapf("解析 Tracker 响应失败: {}", Error::New(std::string(what)));
}

// The integer of a bencoded int node; overflow is an error (libtorrent's
// own accessor gives 0 for it).
Result<int64_t> intOf(const lt::bdecode_node& n, std::string_view key) {
  if (n.type() != lt::bdecode_node::int_t) return Fail(malformed(fmt::format("\"{}\" 不是整数", key)));
  auto raw = n.data_section();  // "i...e"
  // Dropping the leading "i" and the trailing "e" leaves the number: "i1800e" is six bytes, of
  // which the four digits "1800" remain.
  std::string_view digits(raw.data() + 1, static_cast<size_t>(raw.size()) - 2);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Both tests are needed: ec reports a value such as 9223372036854775808, one past the int64
  // maximum, while the end pointer shows whether the whole text was consumed.
  if (ec != std::errc() || end != digits.data() + digits.size())
    return Fail(malformed(fmt::format("\"{}\" 超出整数范围", key)));
  return v;
}

// There are three outcomes: a missing key is a success holding an empty optional, an integer is a
// success holding the value, and a wrong type or an overflow is a failure.
Result<std::optional<int64_t>> optionalInt(const lt::bdecode_node& dict, std::string_view key) {
  auto n = dict.dict_find(ltv(key));
  if (!n) return std::optional<int64_t>();
  auto v = intOf(n, key);
  if (!v) return Fail(v.error());
  return std::optional<int64_t>(*v);
}

Result<std::optional<std::string>> optionalString(const lt::bdecode_node& dict, std::string_view key) {
  auto n = dict.dict_find(ltv(key));
  if (!n) return std::optional<std::string>();
  if (n.type() != lt::bdecode_node::string_t) return Fail(malformed(fmt::format("\"{}\" 不是字符串", key)));
  // The text is copied because string_value points into the reply buffer.
  return std::optional<std::string>(std::string(sv(n.string_value())));
}

// Splits packed entries after checking the whole length, so a bad length adds nothing to out.
// Twelve bytes with an entry size of 6 give two peers, and an empty string gives none.
Status appendCompact(std::string_view bytes, size_t entry, std::vector<RawTrackerPeer>& out, std::string_view key) {
  if (bytes.size() % entry != 0)
    return Fail(malformed(fmt::format("\"{}\" 长度 {} 不是 {} 的倍数", key, bytes.size(), entry)));
  const size_t addr_len = entry - 2;
  for (size_t off = 0; off < bytes.size(); off += entry) {
    // The port is big-endian: bytes 0x1A and 0xE1 give 26 * 256 + 225 = 6881. Without the unsigned
    // casts, a byte from 0x80 up could be sign-extended and spoil the sum.
    auto hi = static_cast<unsigned char>(bytes[off + addr_len]);
    auto lo = static_cast<unsigned char>(bytes[off + addr_len + 1]);
    out.push_back(RawTrackerPeer{std::string(bytes.substr(off, addr_len)), (hi << 8) | lo, std::nullopt});
  }
  return Ok();
}

// The 4 or 16 bytes of an address text; empty when it is not an IP
// address (a host name is never looked up).
std::string addressBytes(std::string_view text) {
  boost::system::error_code ec;
  // The overload taking an error code reports bad text through ec instead of throwing.
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return {};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

// One bad element fails the whole list. Peers read before it are then already in out, which the
// caller discards along with the reply.
Status appendDictionaryPeers(const lt::bdecode_node& list, std::vector<RawTrackerPeer>& out) {
  for (int i = 0; i < list.list_size(); ++i) {
    auto e = list.list_at(i);
    if (e.type() != lt::bdecode_node::dict_t) return Fail(malformed("\"peers\" 的元素不是字典"));
    auto ip = e.dict_find("ip");
    if (!ip || ip.type() != lt::bdecode_node::string_t) return Fail(malformed("peer 缺少文本 \"ip\""));
    auto port_node = e.dict_find("port");
    if (!port_node) return Fail(malformed("peer 缺少整数 \"port\""));
    auto port = intOf(port_node, "port");
    if (!port) return Fail(port.error());
    auto id = optionalString(e, "peer id");
    if (!id) return Fail(id.error());
    // An "ip" that is text but no address literal does not fail the reply: the entry is kept with
    // empty address bytes.
    out.push_back(RawTrackerPeer{addressBytes(sv(ip.string_value())), *port, *id});
  }
  return Ok();
}

}  // namespace

void AppendTrackerAnnounceQuery(network::URL& url, const AnnounceRequest& req) {
  // std::map orders the keys by byte value, as the wire format wants.
  std::map<std::string_view, std::string> params;
  params["compact"] = "1";
  params["downloaded"] = std::to_string(req.downloaded);
  // The parameter is left out altogether when there is no event to report.
  if (req.event != AnnounceEvent::kNone) params["event"] = std::string(AnnounceEventName(req.event));
  // The raw 20 bytes go in here; percent-escaping happens once, in the loop below, so escaping
  // here as well would corrupt the hash.
  params["info_hash"] = std::string(bytesOf(req.info_hash));
  params["key"] = std::to_string(req.key);
  // A negative count goes out as 9223372036854775807, so the tracker sees neither a minus sign nor
  // a zero, which would mark this client as a seeder.
  params["left"] = std::to_string(req.left < 0 ? std::numeric_limits<int64_t>::max() : req.left);
  params["numwant"] = std::to_string(req.numwant);
  params["peer_id"] = std::string(bytesOf(req.peer_id));
  params["port"] = std::to_string(req.port);
  params["supportcrypto"] = "1";
  params["uploaded"] = std::to_string(req.uploaded);

  std::string query;
  // Keys are appended unescaped, which holds as long as they consist of unreserved characters, as
  // those above do.
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    query += key;
    query += '=';
    appendEscaped(query, value);
  }
  // The URL is changed in place, so a second call on the same object would add every parameter
  // again; each announce needs its own copy.
  url.RawQuery = url.RawQuery.empty() ? std::move(query) : url.RawQuery + "&" + query;
}

Result<TrackerAnnounceResponse> DecodeHTTPTrackerReply(std::string_view body) {
  lt::error_code ec;
  int error_pos = 0;
  // The nodes keep pointers into body instead of copies, so root is usable only while the caller's
  // buffer lives.
  lt::bdecode_node root = lt::bdecode(lt::span<const char>(body.data(), static_cast<std::ptrdiff_t>(body.size())),
                                      ec, &error_pos, kMaxReplyDepth);
  if (ec) return Fail(malformed(fmt::format("{} (位置 {})", ec.message(), error_pos)));
  if (root.type() != lt::bdecode_node::dict_t) return Fail(malformed("顶层不是字典"));

  auto failure = optionalString(root, "failure reason");
  if (!failure) return Fail(failure.error());
  auto interval = optionalInt(root, "interval");
  if (!interval) return Fail(interval.error());
  auto min_interval = optionalInt(root, "min interval");
  if (!min_interval) return Fail(min_interval.error());
  auto min_interval_underscore = optionalInt(root, "min_interval");
  if (!min_interval_underscore) return Fail(min_interval_underscore.error());
  auto complete = optionalInt(root, "complete");
  if (!complete) return Fail(complete.error());
  auto incomplete = optionalInt(root, "incomplete");
  if (!incomplete) return Fail(incomplete.error());

  std::vector<RawTrackerPeer> raw;
  // A missing "peers" key is no error and leaves the list empty. The node's type selects the
  // layout: a string is compact IPv4, a list holds dictionaries.
  if (auto peers = root.dict_find("peers")) {
    Status st = Ok();
    if (peers.type() == lt::bdecode_node::string_t) st = appendCompact(sv(peers.string_value()), kCompactV4Entry, raw, "peers");
    else if (peers.type() == lt::bdecode_node::list_t) st = appendDictionaryPeers(peers, raw);
    else st = Fail(malformed("\"peers\" 既不是字符串也不是列表"));
    if (!st) return Fail(st.error());
  }
  // Read in addition to "peers", not instead of it, so a reply with both keys yields one list with
  // the "peers" entries first.
  if (auto peers6 = root.dict_find("peers6")) {
    if (peers6.type() != lt::bdecode_node::string_t) return Fail(malformed("\"peers6\" 不是字符串"));
    if (auto st = appendCompact(sv(peers6.string_value()), kCompactV6Entry, raw, "peers6"); !st) return Fail(st.error());
  }

  // This comes after the other fields are decoded, so a reply that has both a failure reason and a
  // malformed field reports the malformed field. An empty reason counts as none.
  if (*failure && !(*failure)->empty()) return Fail(Errorf("Tracker 拒绝 announce: {}", **failure));

  TrackerAnnounceResponse r;
  r.interval_seconds = interval->value_or(0);
  r.min_interval_seconds = min_interval->value_or(0);
  // The spelling with a space wins unless it is missing or zero: 0 there and 900 under
  // "min_interval" gives 900. With neither key the result stays 0.
  if (r.min_interval_seconds == 0) r.min_interval_seconds = min_interval_underscore->value_or(0);
  // A count the tracker did not send leaves the response's field at its default.
  if (*complete) r.seeders = NonNegativeTrackerCount(**complete);
  if (*incomplete) r.leechers = NonNegativeTrackerCount(**incomplete);
  r.peers = TrackerPeersToEngine(raw);
  return r;
}

}  // namespace qorv::torrent::detail
