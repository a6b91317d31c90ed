#include "network/http1_codec.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include "base/quote.h"

namespace qorv::network::detail {

namespace http = boost::beast::http;
using Parser = http::response_parser<http::buffer_body>;

namespace {

// Unparsed bytes read from the connection. The storage is left
// uninitialised: each request gets a buffer as large as the connection's
// (up to 1 MiB), and clearing it every time cost a tenth of the CPU of a
// 16-connection download.
struct ReadBuffer {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
  size_t begin = 0;
  size_t end = 0;
  size_t Size() const { return end - begin; }
  char* Data() { return bytes.get(); }
  // Sets the capacity, keeping [0, end).
  void Reserve(size_t n) {
    std::unique_ptr<char[]> grown(new char[n]);
    if (end > 0) std::memcpy(grown.get(), bytes.get(), end);
    bytes = std::move(grown);
    capacity = n;
  }
  void Compact() {
    if (begin == 0) return;
    std::memmove(bytes.get(), bytes.get() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
};

// The first buffer of a response: room for a typical header and the start
// of its body.
constexpr size_t kHeaderBufferBytes = 16 * 1024;

std::unique_ptr<Parser> newParser(bool head) {
  auto p = std::make_unique<Parser>();
  p->header_limit(kMaxResponseHeaderBytes);
  // Beast 1.74 compares the length with an empty optional as "greater",
  // so "no limit" must be spelled as the largest value.
  p->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (head) p->skip(true);
  return p;
}

// The body of one response. Owns the connection until the body has been
// read to its end (it then goes back to the pool) or closed.
class HTTP1Body final : public BodyReader {
 public:
  // What Close still reads of a body so that its connection can be kept,
  // and how long it waits for those bytes. The rest of an answer already
  // under way comes within microseconds on an idle machine but can take
  // tens of milliseconds on a loaded one (the server or this thread not
  // scheduled): the wait must cover that, or whether a connection is kept
  // depends on the machine's load. A server that withholds the bytes
  // costs one such wait and the connection.
  static constexpr size_t kCloseDrainBytes = 4096;
  static constexpr Duration kCloseDrainWait = std::chrono::milliseconds(250);

  HTTP1Body(ContextPtr ctx, std::shared_ptr<ConnPool> pool, std::string key, std::unique_ptr<AsioConn> conn,
            std::unique_ptr<Parser> parser, ReadBuffer buf, size_t buffer_size, bool reusable, Duration read_timeout)
      : ctx_(std::move(ctx)), pool_(std::move(pool)), key_(std::move(key)), conn_(std::move(conn)),
        parser_(std::move(parser)), buf_(std::move(buf)), reusable_(reusable), read_timeout_(read_timeout) {
    if (parser_->is_done()) {
      finish();
      return;
    }
    if (!parser_->chunked() && parser_->content_length()) {
      // A body of known length needs no parsing: it goes from the socket
      // straight into the caller's buffer.
      remaining_ = *parser_->content_length();
      direct_ = true;
    } else if (buf_.capacity < buffer_size) {
      buf_.Reserve(buffer_size);
    }
  }
  ~HTTP1Body() override { release(false); }

  ReadResult Read(std::span<char> dst) override {
    if (err_) return {0, err_};
    if (done_) return {0, ErrEOF};
    if (dst.empty()) return {};
    if (direct_) return readDirect(dst);
    for (;;) {
      if (buf_.Size() > 0) {
        auto& body = parser_->get().body();
        body.data = dst.data();
        body.size = dst.size();
        boost::system::error_code ec;
        size_t used = parser_->put(boost::asio::buffer(buf_.Data() + buf_.begin, buf_.Size()), ec);
        buf_.begin += used;
        size_t n = dst.size() - body.size;
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec) return fail(Errorf("malformed HTTP response body: {}", ec.message()));
        if (parser_->is_done()) finish();
        if (n > 0) return {n, {}};
        if (done_) return {0, ErrEOF};
        if (used > 0) continue;  // a chunk header or trailer went by: parse on
      }
      // The parser needs more bytes than are buffered (for example the
      // rest of a chunk header): append to what is left.
      buf_.Compact();
      if (buf_.end == buf_.capacity) return fail(Error::New("malformed HTTP response body: chunk header too long"));
      auto r = conn_->Read(ctx_, std::span<char>(buf_.Data() + buf_.end, buf_.capacity - buf_.end),
                           read_timeout_);
      buf_.end += r.n;
      if (r.n == 0 && r.err) {
        if (!r.err.Is(ErrEOF)) return fail(r.err);
        boost::system::error_code ec;
        parser_->put_eof(ec);
        if (ec || !parser_->is_done()) return fail(ErrUnexpectedEOF);
        finish();
        return {0, ErrEOF};
      }
    }
  }

  Status Close() override {
    // A few bytes left of a known-length body (the byte of a one-byte range
    // probe, often a segment of its own behind the header) are cheaper to
    // take than a new connection for the next request: skip what came with
    // the header, wait briefly for the rest, and keep the connection.
    if (direct_ && !done_ && !err_ && conn_ && remaining_ <= buf_.Size() + kCloseDrainBytes) {
      const size_t buffered = static_cast<size_t>(std::min<std::uint64_t>(remaining_, buf_.Size()));
      buf_.begin += buffered;
      remaining_ -= buffered;
      if (buf_.Size() == 0) buf_.begin = buf_.end = 0;
      char skip[kCloseDrainBytes];
      const Duration wait = read_timeout_ > Duration::zero() ? std::min(read_timeout_, kCloseDrainWait) : kCloseDrainWait;
      // One wait for all of it: a server dripping the bytes cannot hold the
      // close for longer. What has arrived by the end of the wait is still
      // taken: a thread the busy machine kept from running past the
      // deadline must not cost the connection bytes that came in time.
      const auto deadline = std::chrono::steady_clock::now() + wait;
      while (remaining_ > 0) {
        const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        const bool last_look = left <= Duration::zero();
        auto r = conn_->Read(ctx_, std::span<char>(skip, static_cast<size_t>(remaining_)),
                             last_look ? Duration(1) : left);
        remaining_ -= std::min<std::uint64_t>(r.n, remaining_);
        if (remaining_ == 0 && !r.err) break;
        const bool timed_out = r.err && r.err.HasSystemCode(std::make_error_code(std::errc::timed_out));
        if (last_look || (r.err && !timed_out)) {
          release(false);
          return Ok();
        }
      }
      finish();
      return Ok();
    }
    release(false);
    return Ok();
  }

 private:
  // The rest of a body of known length: what came with the header first,
  // then reads from the connection, never past the body's end.
  ReadResult readDirect(std::span<char> dst) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(dst.size(), remaining_));
    size_t n = 0;
    if (buf_.Size() > 0) {
      n = std::min(want, buf_.Size());
      std::memcpy(dst.data(), buf_.Data() + buf_.begin, n);
      buf_.begin += n;
      if (buf_.Size() == 0) buf_.begin = buf_.end = 0;
    } else {
      auto r = conn_->Read(ctx_, dst.first(want), read_timeout_);
      n = r.n;
      if (n == 0 && r.err) return fail(r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err);
    }
    remaining_ -= n;
    if (remaining_ == 0) finish();
    return {n, {}};
  }

  ReadResult fail(Error e) {
    err_ = std::move(e);
    release(false);
    return {0, err_};
  }
  void finish() {
    done_ = true;
    // Bytes beyond the message would belong to nothing we asked for.
    release(reusable_ && parser_->keep_alive() && buf_.Size() == 0);
  }
  void release(bool reusable) {
    if (!conn_) return;
    pool_->Release(key_, std::move(conn_), reusable);
  }

  ContextPtr ctx_;
  std::shared_ptr<ConnPool> pool_;
  std::string key_;
  std::unique_ptr<AsioConn> conn_;  // null once handed back
  std::unique_ptr<Parser> parser_;
  ReadBuffer buf_;
  bool reusable_;
  const Duration read_timeout_;  // of each read; zero: none
  bool direct_ = false;          // a body of known length, read without the parser
  std::uint64_t remaining_ = 0;  // of a direct body
  bool done_ = false;
  Error err_;
};

std::string statusText(const Parser& p) {
  auto& msg = p.get();
  std::string reason(msg.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(msg.result()));
  return fmt::format("{} {}", msg.result_int(), reason);
}

}  // namespace

Result<std::string> serializeRequest(const Request& req, const ProxyConfig* proxy) {
  if (!ValidHeaderFieldName(req.Method)) return Fail(Errorf("net/http: invalid method {}", Quote(req.Method)));
  std::string target;
  if (proxy) {
    URL u = req.Url;
    u.HasUser = u.HasPassword = false;
    u.Username.clear();
    u.Password.clear();
    target = u.Scheme + "://" + u.Host + u.RequestURI();
  } else {
    target = req.Url.RequestURI();
  }
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.Method, target, req.Url.Host);
  const auto& h = req.Headers;
  if (!h.Has("User-Agent")) out += fmt::format("User-Agent: {}\r\n", kDefaultUserAgent);
  for (const auto& [name, value] : h.Entries()) {
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Proxy-Authorization")
      continue;
    if (name == "User-Agent" && value.empty()) continue;
    // Header keeps names valid and values free of CR/LF/NUL; check again
    // at the wire, where a mistake would split the request.
    if (!ValidHeaderFieldName(name)) continue;
    out += name;
    out += ": ";
    out += SanitizeHeaderValue(value);
    out += "\r\n";
  }
  bool wants_length = !req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  if (wants_length) out += fmt::format("Content-Length: {}\r\n", req.Body.size());
  if (proxy && proxy->has_auth) out += "Proxy-Authorization: " + proxy->BasicAuthorization() + "\r\n";
  out += "\r\n";
  out += req.Body;
  return out;
}

std::expected<Response, ReadHeadFailure> readResponse(const Request& req, std::shared_ptr<ConnPool> pool,
                                                      std::string key, std::unique_ptr<AsioConn> conn,
                                                      size_t buffer_size, Duration header_timeout,
                                                      Duration body_timeout) {
  const bool head = req.Method == "HEAD";
  const ContextPtr& ctx = req.Context();
  auto deadline = std::chrono::steady_clock::now() + header_timeout;
  // The header usually fits a small buffer; a body that is not read
  // straight into the caller's buffer gets the full size once it begins.
  ReadBuffer buf;
  buf.Reserve(std::min(buffer_size, kHeaderBufferBytes));
  auto parser = newParser(head);
  bool got_bytes = false;
  auto fail = [&](Error e) {
    pool->Release(key, std::move(conn), false);
    return std::unexpected(ReadHeadFailure{std::move(e), got_bytes});
  };
  for (;;) {
    if (buf.Size() > 0) {
      boost::system::error_code ec;
      size_t used = parser->put(boost::asio::buffer(buf.Data() + buf.begin, buf.Size()), ec);
      buf.begin += used;
      if (!ec && parser->is_header_done()) {
        int code = parser->get().result_int();
        if (code >= 100 && code < 200 && code != 101) {
          parser = newParser(head);  // an interim answer: the real one follows
          continue;
        }
        break;
      }
      if (ec && ec != http::error::need_more) return fail(Errorf("malformed HTTP response: {}", ec.message()));
      buf.Compact();
      if (buf.end == buf.capacity) {
        if (buf.capacity >= kMaxResponseHeaderBytes) return fail(Error::New("net/http: server response headers exceeded 1048576 bytes; aborted"));
        buf.Reserve(std::min(buf.capacity * 2, kMaxResponseHeaderBytes));
      }
    } else {
      buf.begin = buf.end = 0;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) left = Duration(1);
    auto r = conn->Read(ctx, std::span<char>(buf.Data() + buf.end, buf.capacity - buf.end), left);
    buf.end += r.n;
    if (r.n > 0) got_bytes = true;
    if (r.n == 0 && r.err) {
      if (r.err.HasSystemCode(std::make_error_code(std::errc::timed_out)) && !(ctx && ctx->Done()))
        return fail(Error::FromCode(std::make_error_code(std::errc::timed_out), "net/http: timeout awaiting response headers"));
      if (r.err.Is(ErrEOF)) return fail(got_bytes ? ErrUnexpectedEOF : ErrEOF);
      return fail(r.err);
    }
  }

  Response resp;
  auto& msg = parser->get();
  resp.StatusCode = msg.result_int();
  resp.Status = statusText(*parser);
  resp.Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) resp.Headers.Add(std::string(f.name_string()), std::string(f.value()));
  bool no_body = head || resp.StatusCode == 204 || resp.StatusCode == 304;
  if (head) {
    std::string cl = resp.Headers.Get("Content-Length");
    char* end = nullptr;
    long long v = cl.empty() ? -1 : std::strtoll(cl.c_str(), &end, 10);
    resp.ContentLength = (!cl.empty() && end && *end == '\0' && v >= 0) ? v : -1;
  } else if (no_body) {
    resp.ContentLength = 0;
  } else if (!parser->chunked() && parser->content_length()) {
    resp.ContentLength = static_cast<int64_t>(*parser->content_length());
  }
  bool reusable = !(req.Headers.Get("Connection") == "close");
  resp.Req = req;
  resp.Body = std::make_unique<HTTP1Body>(ctx, std::move(pool), std::move(key), std::move(conn), std::move(parser),
                                          std::move(buf), buffer_size, reusable, body_timeout);
  return resp;
}

}  // namespace qorv::network::detail
