#pragma once
// The web page built into the executable: every file of the front-end
// build (or a one-page placeholder when the build has none), generated at
// build time by embedgen. Both carriers (the window's custom scheme and the
// test carrier's HTTP server) serve from this table, by exact path only, so
// no request can name a file on disk.
//
// Threads: the table is constant; any thread may call these.
#include <string_view>

namespace qorv::ui {

struct UIAsset {
  std::string_view path;          // "/index.html", "/assets/index-3f2a.js"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::string_view etag;          // quoted, changes whenever body does
  std::string_view body;
};

// Exact path only: "/" is index.html, anything else unknown is nullptr
// (404); a query or fragment is not part of the path and must be cut off by
// the caller. Nothing on disk is read.
const UIAsset* FindUIAsset(std::string_view path);

// The Content-Security-Policy both carriers send with every asset.
std::string_view UIContentSecurityPolicy();

// True when the table holds the placeholder page instead of a front-end
// build.
bool UIAssetsArePlaceholder();

}  // namespace qorv::ui
