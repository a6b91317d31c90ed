#pragma once
// The Origin check of WebSocket upgrades.
//
// Browsers send Origin with every WebSocket handshake, so this is what
// keeps web pages from opening the event stream from the user's browser.
// Allowed: no Origin at all (non-browser clients), an Origin whose host
// (with port) equals the request's Host header, and an Origin matching one
// of the patterns. A pattern holding "://" is matched against
// "scheme://host", any other pattern against the host alone; matching
// ignores letter case, and '*' stands for any run of characters without
// '/', '?' for one such character. Stateless and thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/http_types.h"

namespace qorv::remote {

// Ok, or the reason the origin is refused (the server answers 403 with it).
Status CheckWebSocketOrigin(const Request& request, const std::vector<std::string>& patterns);

bool MatchOriginPattern(std::string_view pattern, std::string_view target);

}  // namespace qorv::remote
