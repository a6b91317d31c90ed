/*
 * Runs a small HTTP server that libtorrent asks for web seed data, and fetches each answer through
 * the transport registered for the URL's token. The accept loop gives each connection its own
 * thread, where serve reads requests, looks up the token and hands over to answerRange or
 * answerPlain. Both return whether the connection may stay open. Cancelling runs from the
 * gateway's context to the route's and on to the connection's, which shuts its socket down.
 * Gateway and routes share the token table.
 */
#include "torrent/engine/web_seed_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/rand.h>

#include "base/logger.h"
#include "network/content_range.h"
#include "torrent/peers/web_seed_parallel.h"

namespace qorv::torrent {

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// How much of an answer body one read moves to the engine.
constexpr size_t kCopyStep = 64 * 1024;
// The engine's request heads are small; anything larger is not its.
constexpr uint32_t kHeaderLimit = 16 * 1024;
// What the engine is told when no source gave an answer: it retries the
// web seed after this many seconds.
constexpr int kRetryAfterSeconds = 5;
// Rounds over every source for one range before the connection is given
// up, and the pause before round n + 1 (n times this).
constexpr int kOpenAttempts = 3;
constexpr std::chrono::milliseconds kOpenRetryWait{500};
// How often one answer is continued from another source after its body
// broke off.
constexpr int kMaxResumes = 8;

// Gives two digits per byte, so 16 bytes make a 32-character token; byte 0xa7 becomes "a7". It
// fails without randomness instead of falling back to a predictable token.
Result<std::string> randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return Fail(Error::New("随机数生成失败"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// The remainder maps the last byte to 1..254: 0 gives 1, 253 gives 254, 255 gives 2. Random bytes
// 10, 0, 255 make 127.10.0.2.
Result<std::string> randomLoopback() {
  unsigned char b[3];
  if (RAND_bytes(b, sizeof(b)) != 1) return Fail(Error::New("随机数生成失败"));
  // Neither the network nor the broadcast form of any /24 inside 127/8.
  int last = 1 + b[2] % 254;
  return fmt::format("127.{}.{}.{}", b[0], b[1], last);
}

// Adds the empty line that ends the head, so each header line in extra must bring its own line
// end.
std::string head(int status, std::string_view extra) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  return fmt::format("HTTP/1.1 {} {}\r\n{}\r\n", status, reason, extra);
}

bool writeAll(tcp::socket& sock, std::string_view bytes) {
  boost::system::error_code ec;
  boost::asio::write(sock, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

// The token of "/<token>/rest".
std::string tokenOf(std::string_view target) {
  // "/ab12/dir/f.bin" gives "ab12", while "/ab12" without a second slash gives an empty token,
  // which no route has.
  if (!target.starts_with('/')) return {};
  target.remove_prefix(1);
  size_t slash = target.find('/');
  if (slash == std::string_view::npos) return {};
  return std::string(target.substr(0, slash));
}

}  // namespace

// Held through a shared pointer by the gateway and its routes, so a route destroyed after the
// gateway can still remove its tokens.
struct WebSeedGateway::Route::Table {
  std::mutex mu;
  std::map<std::string, Entry> routes;  // guarded by mu
};

WebSeedGateway::WebSeedGateway() : table_(std::make_shared<Table>()) {}

// Shared by the connection's thread and the gateway's list. shutdown() wakes a thread blocked on
// the socket but leaves the descriptor open; serve closes it. done tells reapLocked that the
// thread is finished and can be joined.
struct WebSeedGateway::Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
  std::mutex mu;
  ContextPtr ctx;  // guarded by mu: the route's, once the first request named it
  std::string token;
  Context::Registration on_cancel;
  void shutdown() { ::shutdown(fd, SHUT_RDWR); }
};

// An empty ip picks a random loopback address. The accept thread starts last, once the listening
// socket and port_ are in place.
Result<std::unique_ptr<WebSeedGateway>> WebSeedGateway::Start(std::string ip) {
  if (ip.empty()) {
    auto r = randomLoopback();
    if (!r) return Fail(r.error());
    ip = *r;
  }
  std::unique_ptr<WebSeedGateway> gw(new WebSeedGateway());
  boost::system::error_code ec;
  gw->address_ = boost::asio::ip::make_address(ip, ec);
  if (ec || !gw->address_.is_v4()) return Fail(Errorf("WebSeed 网关地址无效: {}", ip));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
  sa.sin_port = 0;
  sa.sin_addr.s_addr = htonl(gw->address_.to_v4().to_uint());
  socklen_t len = sizeof(sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return Fail(Wrapf("WebSeed 网关监听失败: {}", Error::FromErrno(e, "listen")));
  }
  gw->listen_fd_ = fd;
  gw->port_ = ntohs(sa.sin_port);
  // The thread uses a raw pointer, which holds because the destructor joins it before the members
  // go.
  gw->acceptor_ = std::thread([raw = gw.get()] { raw->acceptLoop(); });
  return gw;
}

WebSeedGateway::~WebSeedGateway() {
  std::list<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    // The accept loop checks stopping_ and adds to conns_ under this same mutex. So each
    // connection being served is in the copy, and one accepted later is closed at once.
    stopping_ = true;
    conns = conns_;
  }
  // Ends pending transport calls and retry waits that follow the context; shutting down the
  // listener then wakes the blocked accept.
  ctx_->Cancel();
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  for (auto& c : conns) c->shutdown();
  // Joined without mu_ and after the acceptor has ended, so reapLocked can't join the same thread
  // at the same time. Threads it reaped earlier are no longer joinable.
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

// With an empty token this is the base to which a Route appends its own tokens.
std::string WebSeedGateway::urlOf(const std::string& token) const {
  if (token.empty()) return fmt::format("http://{}:{}/", address_.to_string(), port_);
  return fmt::format("http://{}:{}/{}/", address_.to_string(), port_, token);
}

// Returns null when no random token could be made. The route's context is a child of the
// gateway's, so stopping the gateway cancels it too.
std::shared_ptr<WebSeedGateway::Route> WebSeedGateway::Register(std::shared_ptr<network::RoundTripper> transport) {
  auto token = randomHex(16);
  if (!token) return nullptr;
  auto ctx = Context::WithCancel(ctx_);
  {
    std::lock_guard lock(table_->mu);
    table_->routes[*token] = Entry{std::move(transport), ctx, *token};
  }
  return std::shared_ptr<Route>(new Route(table_, urlOf(""), *token, ctx));
}

WebSeedGateway::Route::~Route() {
  // Cancelled before the tokens go, so connections already bound to the route end as well; erasing
  // alone would only turn away new lookups. The locks are taken in the same order as in Renew: the
  // route's, then the table's.
  Cancel();
  std::lock_guard lock(mu_);
  std::lock_guard table_lock(table_->mu);
  for (const auto& t : tokens_) table_->routes.erase(t);
}

std::string WebSeedGateway::Route::URL() const {
  std::lock_guard lock(mu_);
  return base_ + tokens_.back() + "/";
}

// Adds another token for the same route and leaves the older URLs working. If no token can be made
// or the first one has left the table, the latest URL is returned unchanged.
std::string WebSeedGateway::Route::Renew() {
  auto token = randomHex(16);
  std::lock_guard lock(mu_);
  if (!token) return base_ + tokens_.back() + "/";
  {
    std::lock_guard table_lock(table_->mu);
    auto it = table_->routes.find(tokens_.front());
    if (it == table_->routes.end()) return base_ + tokens_.back() + "/";
    // The copied entry keeps the first token as its primary, so serve accepts old and new URLs on
    // one connection.
    table_->routes[*token] = it->second;
  }
  tokens_.push_back(*token);
  return base_ + *token + "/";
}

void WebSeedGateway::Route::Cancel() { ctx_->CancelWithCause(Error::New("WebSeed 连接已关闭")); }

// Returns a copy, so the table lock is not held while an answer is transferred. A cancelled route
// counts as unknown.
std::optional<WebSeedGateway::Entry> WebSeedGateway::lookup(const std::string& token) {
  std::lock_guard lock(table_->mu);
  auto it = table_->routes.find(token);
  if (it == table_->routes.end() || it->second.ctx->Done()) return std::nullopt;
  return it->second;
}

// The caller holds mu_. Only threads that have set done, the last thing serve does, are joined, so
// the accept loop isn't held up by a running transfer.
void WebSeedGateway::reapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void WebSeedGateway::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two concern a single call or client. The error after the destructor's shutdown is a
      // different one and ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    reapLocked();
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    conns_.push_back(conn);
    conn->thread = std::thread([this, conn] { serve(conn); });
  }
}

namespace {

// The transport gives the last source's refusal: a 404 or 410 there means
// no source had the file.
const Error kErrAllSourcesLackFile = Error::New("所有 WebSeed 地址均没有该文件");

// A source's answer to one range, positioned at its first byte.
struct OpenedRange {
  // Whoever receives an OpenedRange must close its body.
  network::Response resp;
  int64_t total = 0;
};

// Asks the transport for from..to and accepts only an answer that gives
// exactly those bytes: a 206 of that range, or a 200 of the whole file,
// whose leading bytes are skipped.
Result<OpenedRange> openRange(network::RoundTripper& transport, const network::Request& base, int64_t from, int64_t to) {
  // Works on a copy and replaces the Range header, so a continuation can ask for the remaining
  // bytes with the same base request.
  network::Request req = base;
  req.Headers.Set("Range", fmt::format("bytes={}-{}", from, to));
  auto resp = transport.RoundTrip(req);
  if (!resp) return Fail(resp.error());
  OpenedRange out{std::move(*resp), 0};
  auto refuse = [&](Error err) -> Result<OpenedRange> {
    (void)out.resp.Body->Close();
    return Fail(std::move(err));
  };
  if (out.resp.StatusCode == 206) {
    auto cr = network::ParseStrictContentRange(out.resp.Headers.Get("Content-Range"));
    // For bytes 100 to 199 only a Content-Range of 100-199 passes; a shifted or shortened one
    // would put wrong bytes into the engine's answer.
    if (!cr || cr->start != from || cr->end != to) return refuse(Error::New("WebSeed 响应区间与请求不一致"));
    out.total = cr->total;
    return out;
  }
  // Offsets count from 0 and `to` is inclusive, so a range ending at 199 needs a length of at
  // least 200.
  if (out.resp.StatusCode == 200 && out.resp.ContentLength > to) {
    out.total = out.resp.ContentLength;
    std::vector<char> skip(kCopyStep);
    // Reads and drops the bytes before the range: with from = 150000, full reads take 65536, 65536
    // and 18928. An error is refused only while bytes are still left to skip.
    for (int64_t left = from; left > 0;) {
      auto r = out.resp.Body->Read(std::span<char>(skip.data(), static_cast<size_t>(std::min<int64_t>(left, kCopyStep))));
      left -= static_cast<int64_t>(r.n);
      if (r.err && left > 0) return refuse(Wrapf("WebSeed 跳过整文件响应失败: {}", r.err));
    }
    return out;
  }
  const int status = out.resp.StatusCode;
  // Wraps the marker error so that answerRange can tell a missing file from a passing failure.
  if (status == 404 || status == 410) return refuse(Wrapf("WebSeed 源返回状态 {}: {}", status, kErrAllSourcesLackFile));
  return refuse(Errorf("WebSeed 源返回状态 {}", status));
}

}  // namespace

// Returns true when the whole range or a 404 was written and the connection can take another
// request. On false, serve closes the connection.
bool WebSeedGateway::answerRange(tcp::socket& sock, const Entry& entry, const network::Request& req, int64_t from,
                                 int64_t to) {
  // libtorrent takes any refusal of a file as "this seed lacks the file"
  // and never asks for it again, so a passing failure is retried here and
  // then ends the connection (which libtorrent retries later); only a file
  // every source reports missing is refused.
  auto opened = openRange(*entry.transport, req, from, to);
  // At most three openings, with pauses of 500 ms and 1000 ms between them. Nothing has been
  // written to the engine yet, so trying again is invisible to it.
  for (int attempt = 1; !opened && attempt < kOpenAttempts && !req.Ctx->Done(); ++attempt) {
    Debugf("[DEBUG][BT WebSeed] 所有地址均失败，稍后重试: err={}", opened.error());
    if (req.Ctx->WaitFor(kOpenRetryWait * attempt)) break;
    opened = openRange(*entry.transport, req, from, to);
  }
  if (!opened) {
    Debugf("[DEBUG][BT WebSeed] 所有地址均失败: err={}", opened.error());
    // The last attempt decides. A failure other than a missing file writes nothing and returns
    // false.
    const bool missing = opened.error().Is(kErrAllSourcesLackFile);
    return missing && !req.Ctx->Done() && writeAll(sock, head(404, "Content-Length: 0\r\n"));
  }
  const int64_t total = opened->total;
  if (!writeAll(sock, head(206, fmt::format("Content-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n", from, to,
                                            total, to - from + 1)))) {
    (void)opened->resp.Body->Close();
    return false;
  }
  // A body that breaks off is continued from the next source: the engine
  // only ever sees the whole range or a closed connection.
  std::vector<char> chunk(kCopyStep);
  // First byte not yet sent: from..next-1 has reached the socket. The range is complete when next
  // is to + 1, and a continuation starts exactly here.
  int64_t next = from;
  int resumes = 0;
  std::unique_ptr<network::BodyReader> body = std::move(opened->resp.Body);
  while (next <= to) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(to - next + 1, kCopyStep));
    auto r = body->Read(std::span<char>(chunk.data(), want));
    // Bytes are passed on before the error is looked at, since one read may return both.
    if (r.n > 0) {
      if (!writeAll(sock, std::string_view(chunk.data(), r.n))) break;
      next += static_cast<int64_t>(r.n);
    }
    // An error that arrives together with the last byte is no break: next is already past `to`,
    // and the loop ends.
    if (!r.err || next > to) continue;
    (void)body->Close();
    body.reset();
    // Eight continuations are allowed per range and the ninth break ends it. Progress in between
    // does not reset the count.
    if (req.Ctx->Done() || ++resumes > kMaxResumes) break;
    Debugf("[DEBUG][BT WebSeed] 响应体中断，从下一个地址续传: from={} to={} err={}", next, to, r.err);
    // If 0-99999 broke off after 40000 bytes, this asks for 40000-99999. The head already sent
    // names the total, so an answer with another file size can't be joined on.
    auto again = openRange(*entry.transport, req, next, to);
    if (!again || again->total != total) {
      if (again) (void)again->resp.Body->Close();
      break;
    }
    body = std::move(again->resp.Body);
  }
  if (body) (void)body->Close();
  // A short body must end the connection, because the Content-Length already sent promised the
  // full range.
  return next > to;
}

bool WebSeedGateway::answerPlain(tcp::socket& sock, const Entry& entry, const network::Request& req) {
  auto resp = entry.transport->RoundTrip(req);
  // Error statuses from 400 up are passed on, while a redirect or no answer at all becomes 503:
  // 404 stays 404, 302 turns into 503.
  if (!resp || resp->StatusCode >= 300) {
    if (resp) (void)resp->Body->Close();
    // A redirect that is still a redirect here could not be followed; the
    // engine must not follow it past the gateway either.
    const int status = resp && resp->StatusCode >= 400 ? resp->StatusCode : 503;
    return !req.Ctx->Done() &&
           writeAll(sock, head(status, fmt::format("Retry-After: {}\r\nContent-Length: 0\r\n", kRetryAfterSeconds)));
  }
  // Without a known length, closing the connection is what marks the end of the body. So an
  // unsized answer returns false even when it was sent in full.
  const bool sized = resp->ContentLength >= 0;
  bool ok = writeAll(sock, head(resp->StatusCode, sized ? fmt::format("Content-Length: {}\r\n", resp->ContentLength)
                                                        : std::string("Connection: close\r\n")));
  std::vector<char> chunk(kCopyStep);
  int64_t sent = 0;
  while (ok) {
    auto r = resp->Body->Read(chunk);
    if (r.n > 0) {
      ok = writeAll(sock, std::string_view(chunk.data(), r.n));
      sent += static_cast<int64_t>(r.n);
    }
    if (r.err) {
      // Success needs a regular end of the body and, when a length was announced, exactly that
      // many bytes.
      ok = ok && r.err.Is(network::ErrEOF) && (!sized || sent == resp->ContentLength);
      break;
    }
  }
  (void)resp->Body->Close();
  return ok && sized;
}

// Handles one connection on its own thread, request after request, until the engine closes it, an
// answer fails or the route is cancelled.
void WebSeedGateway::serve(const std::shared_ptr<Connection>& conn) {
  boost::asio::io_context ioc;
  boost::system::error_code ec;
  tcp::socket sock(ioc);
  // From here the socket owns the descriptor; only when assign fails is it closed by hand.
  sock.assign(tcp::v4(), conn->fd, ec);
  if (ec) {
    ::close(conn->fd);
    conn->done = true;
    return;
  }
  // Lives across requests, because a read may already take in the start of the next one. The
  // parser handles a single message and is made anew each round.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    http::read(sock, buf, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    const std::string target(req.target());
    const std::string token = tokenOf(target);
    auto entry = lookup(token);
    bool bound = false;
    {
      std::lock_guard lock(conn->mu);
      // The first request with a known token binds the connection to that route. Cancelling the
      // route then shuts the socket down, which also wakes a read that is waiting for the next
      // request.
      if (entry && !conn->ctx) {
        conn->token = entry->primary;
        conn->ctx = Context::WithCancel(entry->ctx);
        conn->on_cancel = conn->ctx->OnCancel([raw = conn.get()] { raw->shutdown(); });
      }
      // Compares primary tokens, so a renewed URL of the same route passes and another route's
      // token gets a 404.
      bound = entry && conn->token == entry->primary;
    }
    if (!bound || req.method() != http::verb::get) {
      if (!writeAll(sock, head(bound ? 405 : 404, "Content-Length: 0\r\n"))) break;
      continue;
    }
    network::Request nreq;
    nreq.Method = "GET";
    // Cuts off both slashes and the token: "/ab12/dir/f.bin" loses 4 + 2 characters and leaves
    // "dir/f.bin".
    const std::string rest = target.substr(token.size() + 2);
    // Built on the primary token, so the transport sees the same URL for a file whichever of the
    // route's tokens was used.
    auto url = network::ParseURL(urlOf(entry->primary) + rest);
    if (!url) {
      if (!writeAll(sock, head(400, "Content-Length: 0\r\n"))) break;
      continue;
    }
    nreq.Url = std::move(*url);
    nreq.Ctx = conn->ctx;
    if (auto ua = req.find(http::field::user_agent); ua != req.end()) nreq.Headers.Set("User-Agent", std::string(ua->value()));
    std::optional<std::pair<int64_t, int64_t>> range;
    if (auto r = req.find(http::field::range); r != req.end()) {
      nreq.Headers.Set("Range", std::string(r->value()));
      // A Range header that gives no byte range here goes to answerPlain, with the header still
      // passed along.
      range = ParseWebSeedByteRange(std::string(r->value()));
    }
    const bool ok = range ? answerRange(sock, *entry, nreq, range->first, range->second)
                          : answerPlain(sock, *entry, nreq);
    if (!ok || conn->ctx->Done() || !req.keep_alive()) break;
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  {
    // The cancel callback holds a raw pointer to the connection, so it is unregistered before done
    // allows the connection to be reaped.
    std::lock_guard lock(conn->mu);
    conn->on_cancel.reset();
  }
  conn->done = true;
}

}  // namespace qorv::torrent
