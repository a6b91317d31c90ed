/*
 * Plays a scripted HTTP, HTTPS and UDP tracker on one background io thread. The constructor binds
 * a TCP and a UDP socket to the same port number and arms an accept loop and a receive loop. An
 * accepted connection becomes a Session, which turns requests into FixtureAnnounce values; the UDP
 * side decodes datagrams into the same type. Both sides record the announce first, then copy the
 * current handler under mu_ and run it unlocked to get the reply. Test threads share the handlers,
 * the announce list and the last UDP source under mu_, while the counters are atomics.
 */
#include "torrent/support/fixture_tracker.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <random>
#include <set>

#include "support/subprocess.h"
#include "torrent/support/fixture_ca.h"

namespace qorv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

// A connect request must carry this in its first 8 bytes, where an announce carries its connection
// id instead.
constexpr uint64_t kUDPProtocolID = 0x41727101980ULL;

std::string endpointText(const asio::ip::address& a, unsigned short port) {
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(port) : a.to_string() + ":" + std::to_string(port);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%41+b" into "A b". An escape that is cut short or has a non-hex digit is copied as it
// stands, so "%4" stays "%4". The result can hold NUL and other raw bytes, as an info_hash does.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// A missing key gives 0, as does a value that does not start with a number. Parsing stops at the
// first non-digit, so "12ab" gives 12.
int64_t number(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

FixtureAnnounce httpAnnounce(const std::string& transport, std::string_view target, std::string user_agent,
                             std::string source) {
  FixtureAnnounce a;
  a.transport = transport;
  auto q = target.find('?');
  a.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) a.query = std::string(target.substr(q + 1));
  std::string_view rest = a.query;
  // Splitting comes before decoding, so an escaped "&" or "=" inside a value does not break the
  // pair. "a=1&b" gives a="1" and b="". When a key is repeated the last value wins.
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    a.params[percentDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  auto param = [&](const std::string& key) {
    auto it = a.params.find(key);
    return it == a.params.end() ? std::string() : it->second;
  };
  a.info_hash = param("info_hash");
  a.peer_id = param("peer_id");
  a.downloaded = number(a.params, "downloaded");
  a.left = number(a.params, "left");
  a.uploaded = number(a.params, "uploaded");
  const std::string ev = param("event");
  // Maps the HTTP words to the numbers the UDP side reads off the wire, so tests can compare
  // events across transports. A missing or unknown event is 0.
  a.event = ev == "completed" ? 1 : ev == "started" ? 2 : ev == "stopped" ? 3 : 0;
  a.key = static_cast<int32_t>(number(a.params, "key"));
  a.numwant = static_cast<int32_t>(number(a.params, "numwant"));
  a.port = static_cast<uint16_t>(number(a.params, "port"));
  a.user_agent = std::move(user_agent);
  a.source = std::move(source);
  return a;
}

// Appends in network byte order, high byte first: 0x01020304 becomes the bytes 01 02 03 04.
void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
// The caller must have checked that 4 bytes are readable. The cast to unsigned char keeps bytes of
// 0x80 and above from being sign-extended into the higher bits.
uint32_t get32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint64_t get64(const char* p) { return (uint64_t(get32(p)) << 32) | get32(p + 4); }

}  // namespace

// The state that the io thread works on. The io_context is declared before the acceptor and the
// socket because they are built on it and must be destroyed before it.
struct FixtureTracker::Impl {
  explicit Impl(FixtureTracker* owner)
      : owner(owner), ssl(asio::ssl::context::tls_server), acceptor(io), udp_socket(io) {}

  FixtureTracker* owner;
  asio::io_context io;
  asio::ssl::context ssl;
  tcp::acceptor acceptor;
  udp::socket udp_socket;
  // udp_buf and udp_from belong to the one pending receive, so a datagram must be fully handled
  // before the next receive is armed.
  std::array<char, 65536> udp_buf;
  udp::endpoint udp_from;
  std::mt19937_64 rng{std::random_device{}()};
  // Ids are never removed, so a client may go on using one for the life of the fixture.
  std::set<uint64_t> connection_ids;  // io thread only

  void accept();
  void receive();
  void onDatagram(size_t n);
  void sendTo(std::string packet, udp::endpoint to);
};

namespace {

// One HTTP(S) connection; keeps itself alive through its handlers.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(FixtureTracker::Impl* impl, std::atomic<int>* open, Stream stream, std::string transport,
          std::string source, std::function<FixtureHTTPReply(FixtureAnnounce)> handle)
      : impl_(impl), open_(open), stream_(std::move(stream)), timer_(impl->io),
        transport_(std::move(transport)), source_(std::move(source)), handle_(std::move(handle)) {
    // The count follows the object's lifetime, not the socket's state: it falls when the last
    // handler holding the session is gone. WaitForOpenConnections relies on this.
    ++*open_;
  }
  ~Session() { --*open_; }

  void Start() {
    // TLS needs the server handshake before any HTTP is read. If it fails, no handler holds the
    // session any more, and destroying it closes the connection.
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    } else {
      read();
    }
  }

 private:
  void read() {
    // A kept-alive connection reads many requests into the same member, so each starts from an
    // empty message. buf_ is not cleared, as it may already hold the start of the next request.
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;  // the client went away
      self->onRequest();
    });
  }

  // Treats any method and path as an announce. The handler runs right here on the io thread, so
  // one that blocks holds up all other connections and the UDP side too.
  void onRequest() {
    FixtureAnnounce a = httpAnnounce(transport_, std::string(req_.target()),
                                     std::string(req_[http::field::user_agent]), source_);
    FixtureHTTPReply reply = handle_(std::move(a));
    // The announce is already recorded at this point, so a test can wait for it although no answer
    // will come. The pending read's captured self keeps the session counted as open.
    if (reply.hang) {
      // Wait for the client to give up: the next read ends when it closes.
      http::async_read(stream_, buf_, req_, [self = this->shared_from_this()](beast::error_code, size_t) {});
      return;
    }
    // The response is a member because async_write needs it alive until the write completes.
    res_ = {};
    res_.result(static_cast<http::status>(reply.status));
    res_.version(11);
    res_.set(http::field::content_type, "text/plain");
    if (!reply.location.empty()) res_.set(http::field::location, reply.location);
    res_.body() = std::move(reply.body);
    res_.keep_alive(req_.keep_alive());
    // Sets Content-Length from the body, so it must come after the body is in place; a client on a
    // kept-alive connection needs it to find the end of the reply.
    res_.prepare_payload();
    // Delaying through a timer leaves the io thread free to serve others meanwhile. A zero delay
    // takes the same path and expires at once.
    timer_.expires_after(reply.delay);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code) { self->write(); });
  }

  void write() {
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      // Returning without a new read drops the last reference, which closes the connection.
      if (ec || !self->res_.keep_alive()) return;
      self->read();
    });
  }

  FixtureTracker::Impl* impl_;
  std::atomic<int>* open_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  std::string transport_;
  std::string source_;
  std::function<FixtureHTTPReply(FixtureAnnounce)> handle_;
};

}  // namespace

// Keeps one accept pending and re-arms it after each connection. An error, such as the acceptor
// being closed by the destructor, ends the loop.
void FixtureTracker::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec) return;
    // Counted before the TLS handshake, so Connections() includes clients that then reject the
    // certificate.
    ++owner->connections_;
    boost::system::error_code ig;
    auto remote = sock.remote_endpoint(ig);
    std::string source = endpointText(remote.address(), remote.port());
    // Recording comes before the handler, so WaitForAnnounces can return while the handler is
    // still running. The handler is copied under the lock and called outside it, so it may itself
    // call OnHTTP or the accessors without deadlock.
    auto handle = [owner = owner](FixtureAnnounce a) {
      owner->record(a);
      HTTPHandler h;
      {
        std::lock_guard lock(owner->mu_);
        h = owner->http_;
      }
      return h(a);
    };
    if (owner->options_.tls) {
      using S = beast::ssl_stream<beast::tcp_stream>;
      std::make_shared<Session<S>>(this, &owner->open_connections_, S(beast::tcp_stream(std::move(sock)), ssl),
                                   "https", source, handle)
          ->Start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(this, &owner->open_connections_, beast::tcp_stream(std::move(sock)),
                                                   "http", source, handle)
          ->Start();
    }
    accept();
  });
}

void FixtureTracker::Impl::receive() {
  udp_socket.async_receive_from(asio::buffer(udp_buf), udp_from, [this](beast::error_code ec, size_t n) {
    if (ec) return;
    onDatagram(n);
    receive();
  });
}

// The completion handler holds the shared string so that the bytes outlive the asynchronous send.
// Send errors are ignored.
void FixtureTracker::Impl::sendTo(std::string packet, udp::endpoint to) {
  auto p = std::make_shared<std::string>(std::move(packet));
  udp_socket.async_send_to(asio::buffer(*p), to, [p](beast::error_code, size_t) {});
}

// Handles one datagram of n bytes in udp_buf: a connect hands out an id, and an announce must
// present one. Anything else is ignored without a reply.
void FixtureTracker::Impl::onDatagram(size_t n) {
  int count = ++owner->udp_datagrams_;
  {
    std::lock_guard lock(owner->mu_);
    owner->last_udp_source_ = endpointText(udp_from.address(), udp_from.port());
  }
  // The datagram is counted and its source noted before the drop. With udp_drop_every = 3,
  // datagrams 3, 6 and 9 are lost, connects and announces alike.
  int drop = owner->options_.udp_drop_every;
  if (drop > 0 && count % drop == 0) return;
  const char* p = udp_buf.data();
  // Both kinds of request begin with 8 bytes of id, 4 of action and 4 of transaction id, which the
  // replies echo.
  if (n < 16) return;
  uint32_t action = get32(p + 8), tid = get32(p + 12);
  if (action == 0 && get64(p) == kUDPProtocolID) {
    ++owner->udp_connects_;
    uint64_t id = rng();
    connection_ids.insert(id);
    std::string out;
    put32(out, 0);
    put32(out, tid);
    put32(out, static_cast<uint32_t>(id >> 32));
    put32(out, static_cast<uint32_t>(id));
    return sendTo(std::move(out), udp_from);
  }
  // 98 bytes is the fixed part of an announce, ending with the port at offsets 96 and 97. Longer
  // datagrams are accepted and the extra bytes ignored.
  if (action != 1 || n < 98) return;
  // An unknown id gets an error reply (action 3), and the announce is neither recorded nor shown
  // to the handler.
  if (!connection_ids.count(get64(p))) {
    std::string out;
    put32(out, 3);
    put32(out, tid);
    out += "Connection ID missmatch.";
    return sendTo(std::move(out), udp_from);
  }
  FixtureAnnounce a;
  a.transport = "udp";
  a.info_hash.assign(p + 16, 20);
  a.peer_id.assign(p + 36, 20);
  a.downloaded = static_cast<int64_t>(get64(p + 56));
  a.left = static_cast<int64_t>(get64(p + 64));
  a.uploaded = static_cast<int64_t>(get64(p + 72));
  // Taken as sent, with no range check. Bytes 84 to 87, between this and the key, are skipped.
  a.event = static_cast<int>(get32(p + 80));
  a.key = static_cast<int32_t>(get32(p + 88));
  a.numwant = static_cast<int32_t>(get32(p + 92));
  // High byte first: 0x1a 0xe1 gives 6881.
  a.port = static_cast<uint16_t>((static_cast<unsigned char>(p[96]) << 8) | static_cast<unsigned char>(p[97]));
  a.source = endpointText(udp_from.address(), udp_from.port());
  owner->record(a);
  UDPHandler h;
  {
    std::lock_guard lock(owner->mu_);
    h = owner->udp_;
  }
  FixtureUDPReply r = h(a);
  // Unlike a datagram lost through udp_drop_every, this announce has been recorded, so a test can
  // count a client's retries.
  if (r.kind == FixtureUDPReply::Kind::kDrop) return;
  std::string out;
  if (r.kind == FixtureUDPReply::Kind::kError) {
    put32(out, 3);
    put32(out, tid);
    out += r.message;
  } else {
    put32(out, 1);
    put32(out, tid);
    put32(out, static_cast<uint32_t>(r.interval));
    put32(out, static_cast<uint32_t>(r.leechers));
    put32(out, static_cast<uint32_t>(r.seeders));
    out += r.peers;
  }
  sendTo(std::move(out), udp_from);
}

FixtureTracker::FixtureTracker() : FixtureTracker(Options{}) {}

FixtureTracker::FixtureTracker(Options options) : options_(std::move(options)) {
  // The default body is "d8:intervali1800ee".
  http_ = [](const FixtureAnnounce&) { return FixtureHTTPReply{200, Bencode(BDict{{"interval", 1800}}), {}, {}, false}; };
  udp_ = [](const FixtureAnnounce&) { return FixtureUDPReply{}; };
  impl_ = std::make_unique<Impl>(this);
  auto addr = asio::ip::make_address(options_.ip);
  if (options_.tls) {
    // The certificate names both the listening address and localhost, so a client can verify
    // either as the host.
    auto cert = FixtureCA::Get().Issue({"IP:" + options_.ip, "DNS:localhost"});
    impl_->ssl.use_certificate_chain(asio::buffer(cert.cert_pem));
    impl_->ssl.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  }
  // The UDP side takes the TCP side's port number; retry when it is taken.
  for (int attempt = 0; attempt < 20; ++attempt) {
    boost::system::error_code ec;
    tcp::acceptor acc(impl_->io);
    acc.open(addr.is_v6() ? tcp::v6() : tcp::v4(), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    // Port 0 lets the system pick a free TCP port, which is then tried for UDP. On failure both
    // local sockets close as the attempt ends, and the next one starts with a new port.
    acc.bind(tcp::endpoint(addr, 0), ec);
    if (ec) continue;
    acc.listen(asio::socket_base::max_listen_connections, ec);
    int port = acc.local_endpoint().port();
    udp::socket u(impl_->io);
    u.open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
    u.bind(udp::endpoint(addr, static_cast<unsigned short>(port)), ec);
    if (ec) continue;
    impl_->acceptor = std::move(acc);
    impl_->udp_socket = std::move(u);
    port_ = port;
    break;
  }
  // Both loops must be armed before the thread starts, since io.run() returns at once when it has
  // no work.
  impl_->accept();
  impl_->receive();
  thread_ = std::thread([this] { impl_->io.run(); });
}

// The sockets are closed on the io thread, the one that uses them. Joining before the reset
// ensures no handler is running when Impl goes away. Sessions destroyed by the reset still
// decrement open_connections_, which outlives them.
FixtureTracker::~FixtureTracker() {
  asio::post(impl_->io, [this] {
    boost::system::error_code ig;
    impl_->acceptor.close(ig);
    impl_->udp_socket.close(ig);
    impl_->io.stop();
  });
  thread_.join();
  impl_.reset();  // pending sessions go with the io_context
}

// Takes effect from the next announce; a call already under way keeps its own copy of the old
// handler.
void FixtureTracker::OnHTTP(HTTPHandler handler) {
  std::lock_guard lock(mu_);
  http_ = std::move(handler);
}

void FixtureTracker::OnUDP(UDPHandler handler) {
  std::lock_guard lock(mu_);
  udp_ = std::move(handler);
}

std::string FixtureTracker::URL(const std::string& path) const {
  std::string host = options_.ip.find(':') != std::string::npos ? "[" + options_.ip + "]" : options_.ip;
  return std::string(options_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
}

std::string FixtureTracker::UDPURL() const {
  std::string host = options_.ip.find(':') != std::string::npos ? "[" + options_.ip + "]" : options_.ip;
  return "udp://" + host + ":" + std::to_string(port_);
}

void FixtureTracker::record(FixtureAnnounce a) {
  std::lock_guard lock(mu_);
  announces_.push_back(std::move(a));
  cv_.notify_all();
}

std::vector<FixtureAnnounce> FixtureTracker::Announces() const {
  std::lock_guard lock(mu_);
  return announces_;
}

// n counts from the fixture's start, not from this call: to await one more after three, pass 4.
// Returns at once if enough are there, and false on timeout.
bool FixtureTracker::WaitForAnnounces(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return announces_.size() >= n; });
}

// Polls because sessions change the counter without signalling cv_. The match is exact, so a count
// that passes through n between two polls goes unnoticed.
bool FixtureTracker::WaitForOpenConnections(int n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (open_connections_.load() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string FixtureTracker::LastUDPSource() const {
  std::lock_guard lock(mu_);
  return last_udp_source_;
}

std::string Bencode(const BValue& v) {
  switch (v.kind) {
    case BValue::Kind::kInt: return "i" + std::to_string(v.i) + "e";
    case BValue::Kind::kString: return std::to_string(v.s.size()) + ":" + v.s;
    case BValue::Kind::kList: {
      std::string out = "l";
      for (const auto& e : v.list) out += Bencode(e);
      return out + "e";
    }
    case BValue::Kind::kDict: {
      std::string out = "d";
      // Bencoding wants dictionary keys in sorted order, which std::map's iteration provides.
      for (const auto& [k, e] : v.dict) out += Bencode(BValue(k)) + Bencode(e);
      return out + "e";
    }
  }
  return {};
}

std::string CompactPeer(const std::string& ip, int port) {
  auto a = asio::ip::make_address(ip);
  std::string out;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    out.assign(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    out.assign(b.begin(), b.end());
  }
  out += static_cast<char>((port >> 8) & 0xff);
  out += static_cast<char>(port & 0xff);
  return out;
}

}  // namespace qorv::testing
