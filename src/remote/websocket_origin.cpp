#include "remote/websocket_origin.h"

#include "base/quote.h"

namespace qorv::remote {

namespace {
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return ToLowerASCII(a) == ToLowerASCII(b);
}

bool matchLower(std::string_view p, std::string_view t) {
  // Iterative glob with one backtrack point, enough for '*' and '?'.
  size_t pi = 0, ti = 0, star = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      star_t = ti;
    } else if (pi < p.size() && (p[pi] == t[ti] || (p[pi] == '?' && t[ti] != '/'))) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos && t[star_t] != '/') {
      // Let the last '*' swallow one more character (never a '/').
      pi = star + 1;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}
}  // namespace

bool MatchOriginPattern(std::string_view pattern, std::string_view target) {
  return matchLower(ToLowerASCII(pattern), ToLowerASCII(target));
}

Status CheckWebSocketOrigin(const Request& request, const std::vector<std::string>& patterns) {
  std::string_view origin = request.Header("Origin");
  if (origin.empty()) return Ok();
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return Fail(Errorf("failed to parse Origin header {}", Quote(origin)));
  }
  std::string_view scheme = origin.substr(0, sep);
  std::string_view rest = origin.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (equalFoldASCII(host, request.Header("Host"))) return Ok();
  for (const auto& pattern : patterns) {
    std::string target(host);
    if (pattern.find("://") != std::string::npos) target = fmt::format("{}://{}", scheme, host);
    if (MatchOriginPattern(pattern, target)) return Ok();
  }
  return Fail(Errorf("request Origin {} is not authorized for Host {}", Quote(origin),
                     Quote(request.Header("Host"))));
}

}  // namespace qorv::remote
