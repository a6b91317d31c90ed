/*
 * Turns the raw text of a request into forms that handlers can look things up in, and builds the
 * plain replies. SplitRequestTarget decodes the path at once but leaves the query encoded;
 * ParseQuery cuts that at '&' and '=' before it decodes, so an escaped separator stays inside its
 * key or value. Both rely on PercentDecode, whose nullopt rejects a whole target but drops just
 * one pair of a query.
 */
#include "remote/http_types.h"

namespace qorv::remote {

const Error ErrRequestBodyTooLarge = Error::New("http: request body too large");

// The view points into message, so it lasts only while that header is left in place. An absent
// header and an empty one look the same.
std::string_view Request::Header(std::string_view name) const {
  auto it = message.find(boost::beast::string_view(name.data(), name.size()));
  if (it == message.end()) return {};
  auto value = it->value();
  return {value.data(), value.size()};
}

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  for (auto& [key, value] : ParseQuery(raw_query)) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Response PlainTextError(http::status status, std::string_view message) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(message);
  res.body().push_back('\n');
  return res;
}

Response EmptyResponse(http::status status) { return Response{status, 11}; }

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2 and fails as 0 + 2 >= 2, while "%41" passes and
      // gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool SplitRequestTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authority = target.find("//") + 2;
    auto slash = target.find_first_of("/?", authority);
    // A target with only a host becomes "/"; one whose query follows the host directly has no path
    // and is refused below.
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') return false;
  }
  if (target.empty() || target.front() != '/') return false;
  auto q = target.find('?');
  // The cut at '?' comes before decoding, so %3F stays in the path as a plain '?'. The outputs are
  // written only on success.
  auto decoded = PercentDecode(target.substr(0, q), false);
  if (!decoded) return false;
  path = std::move(*decoded);
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Only the first '=' splits: "a=b=c" has the value "b=c", and "a" alone has an empty one.
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto k = PercentDecode(key, true);
    auto v = PercentDecode(value, true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace qorv::remote
