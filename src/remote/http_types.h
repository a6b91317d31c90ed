#pragma once
// Requests, replies and small HTTP text helpers of the server kit.
//
// A Request is built by its connection once the request has been read and is
// then handed to exactly one handler thread; nothing else touches it while
// the handler runs, so it needs no lock. Replies are Beast response messages
// that the handler returns by value; the connection fills in the protocol
// version, keep-alive and Content-Length before writing them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

#include "base/context.h"
#include "base/error.h"

namespace qorv::remote {

namespace http = boost::beast::http;

using HttpMessage = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The body of a request passed its route's limit. The body is not read any
// further; the connection closes after the reply.
extern const Error ErrRequestBodyTooLarge;  // "http: request body too large"

// Body limit of a route that names none.
inline constexpr std::uint64_t kDefaultBodyLimit = 32ull << 20;

struct Request {
  // Method, target, headers and body as received. The body is empty when
  // body_error is set.
  HttpMessage message;
  // The target's path with percent escapes decoded, without the query.
  std::string path;
  // The text after the first '?', still encoded; empty when there is none.
  std::string raw_query;
  // "ip:port" of the peer ("[v6]:port" for IPv6).
  std::string remote_address;
  // ErrRequestBodyTooLarge when the body passed the route's limit.
  Error body_error;
  // Done when the client goes away (or shuts its sending side) while the
  // handler runs, when the handler has returned, and when the server is
  // closed. A client that only shut its sending side still gets the reply.
  ContextPtr context;
  // Set by the handler if it wants to know that its reply never reached the
  // client (the client went away, the write failed or took too long).
  // Called at most once, on an I/O thread; must not block.
  std::function<void(const Error& error)> on_reply_failed;

  std::string_view Method() const {
    auto m = message.method_string();
    return {m.data(), m.size()};
  }
  // The first value of a header (names match without regard to case), or
  // empty.
  std::string_view Header(std::string_view name) const;
  const std::string& Body() const { return message.body(); }
  // The first value of a query parameter, decoded ('+' is a blank), or
  // nullopt when the parameter is absent or cannot be decoded.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

// Runs on a handler thread (never an I/O thread); may block. The returned
// reply is written unless the client has gone away meanwhile.
using Handler = std::function<Response(Request& request)>;

// Runs on the I/O thread that read the request, before any handler thread
// is asked: answers a request it can answer at once from memory, or gives
// nullopt to pass it on to the route's Handler. Must not block nor wait for
// any lock held across I/O; a request answered here skips the two thread
// hops of a handler thread and the watch for the client going away.
using QuickHandler = std::function<std::optional<Response>(Request& request)>;

// The server's plain-text error form: the status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff" and the
// message followed by a line feed as the body.
Response PlainTextError(http::status status, std::string_view message);
// A reply with the status and no body.
Response EmptyResponse(http::status status);

// "host:port", with an IPv6 host (one that holds a colon) in brackets.
std::string JoinHostPort(std::string_view host, int port);

// Decodes %XX escapes (and '+' as a blank when asked); nullopt for a
// malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);

// Splits an origin-form ("/p?q") or absolute-form ("http://h/p?q") request
// target into its decoded path and its raw query; false for any other form
// or a malformed escape in the path.
bool SplitRequestTarget(std::string_view target, std::string& path, std::string& query);

// The parameters of a query string in order, decoded. Pairs that do not
// decode are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

}  // namespace qorv::remote
