#pragma once
// The HTTP client of the transfer engine: Request, Response with a
// pull-style Body, the RoundTripper interface of a transport and Client,
// which routes each request by URL scheme to a transport, follows
// redirects and applies an optional cookie jar.
//
// Thread contract: a Client serves concurrent Do calls from many threads
// (one per chunk worker); configure it (SetCookieJar, RegisterProtocol)
// before sharing it. A Response and its Body belong to the thread that got
// them. Cancelling a request's context aborts its dial, its wait for the
// header and every Body read at once. The default transports and their
// pools are built by client_factory.h; nothing here includes Asio.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "network/conn.h"
#include "network/header.h"
#include "network/url.h"

namespace qorv::network {

// What a transport reports when a request obtains a connection.
struct GotConnInfo {
  std::string RemoteAddress;  // "ip:port" of the peer (the proxy when proxied)
  bool Reused = false;        // taken from the idle pool
};

// Hooks a caller attaches to a request to watch its connections.
struct ConnTrace {
  std::function<void(const GotConnInfo&)> GotConn;
};

struct Request {
  std::string Method = "GET";
  URL Url;
  Header Headers;
  // A small request body, sent with Content-Length (the engine sends none).
  std::string Body;
  // Cancels the request and its body; null means never cancelled.
  ContextPtr Ctx;
  // Optional; called on the requesting thread for every connection used.
  std::shared_ptr<const ConnTrace> Trace;

  const ContextPtr& Context() const;
};

// Builds a request for `url`; fails when the URL does not parse.
Result<Request> NewRequest(const ContextPtr& ctx, std::string method, std::string_view url);

// A response body (BodyReader), read by pulling. Read gives the bytes that arrived and
// ErrEOF at the clean end, ErrUnexpectedEOF when the stream ends early,
// another error on failure; it honours the request's context. Close gives
// the connection back to its pool when the body was read to its end, and
// closes the connection otherwise. Closing twice is harmless.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual ReadResult Read(std::span<char> buf) = 0;
  virtual Status Close() = 0;
};

struct Response {
  int StatusCode = 0;
  std::string Status;               // "206 Partial Content"
  std::string Proto = "HTTP/1.1";
  Header Headers;
  int64_t ContentLength = -1;       // -1: not stated
  std::unique_ptr<BodyReader> Body;  // never null for a response from Do
  Request Req;                      // the request that produced it (after redirects)
};

// Reads `body` to its end; gives the bytes (tests and small answers).
Result<std::string> ReadAll(BodyReader& body, std::size_t limit = SIZE_MAX);
// Reads `body` to its end but never more than `limit` + 1 bytes, so that
// a caller tells a body over its bound by the length it gets back while
// the rest is never buffered (bounded replies from outside servers).
Result<std::string> ReadUpTo(BodyReader& body, std::size_t limit);

// A transport: sends one request, gives its response (no redirects).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Request& req) = 0;
  // Closes pooled idle connections, when the transport keeps any.
  virtual void CloseIdleConnections() {}
};

// Stores cookies from responses and gives the ones that match a URL.
// Implementations are thread-safe.
class CookieJar {
 public:
  struct Cookie {
    std::string Name;
    std::string Value;
  };
  virtual ~CookieJar() = default;
  virtual void SetCookies(const URL& url, const std::vector<std::string>& set_cookie_values) = 0;
  virtual std::vector<Cookie> Cookies(const URL& url) const = 0;
};

class Client {
 public:
  // Redirects followed before Do gives up.
  static constexpr int kMaxRedirects = 10;

  // `http` serves the schemes "http" and "https".
  explicit Client(std::shared_ptr<RoundTripper> http);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request, following up to kMaxRedirects redirects. A transport
  // failure gives `<Method> "<redacted url>": <cause>`; an HTTP error status
  // is a response, not an error.
  Result<Response> Do(Request req);

  // Routes URLs of `scheme` (such as "ftp") to `transport`.
  void RegisterProtocol(std::string scheme, std::shared_ptr<RoundTripper> transport);
  void SetCookieJar(std::shared_ptr<CookieJar> jar);
  // The transport of "http"/"https".
  RoundTripper& Transport() { return *http_; }
  void CloseIdleConnections();

 private:
  Result<Response> send(const Request& req);
  std::shared_ptr<RoundTripper> transportFor(const std::string& scheme) const;

  std::shared_ptr<RoundTripper> http_;  // set at construction
  std::shared_ptr<CookieJar> jar_;      // set before use
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<RoundTripper>> protocols_;  // guarded by mu_
};

}  // namespace qorv::network
