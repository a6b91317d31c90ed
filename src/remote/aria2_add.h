#pragma once
// The creating methods of the aria2 server: "aria2.addUri" (an HTTP/FTP
// download, or a magnet link) and "aria2.addTorrent" (a base64 torrent
// file). Turns aria2's parameters and options into the manager's request
// records, tells the UI about duplicates and failures, starts the new task
// in the background when the auto-start rule says so, and answers its GID.
//
// Stateless; runs on the request's thread. The background start runs on a
// task of its own and keeps the backend alive through its shared pointer.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/app_settings.h"
#include "config/download_config.h"
#include "remote/aria2_backend.h"

namespace qorv::remote {

// The largest torrent file accepted (the metainfo limit).
inline constexpr int64_t kAria2MaxTorrentBytes = 20971520;

struct Aria2DownloadRequest {
  config::DownloadConfig config;
  std::string save_dir;  // empty: the manager's own choice
};

// The request options and save folder of an HTTP/FTP addUri.
Result<Aria2DownloadRequest> buildAria2DownloadConfig(const config::AppSettings& settings,
                                                      const Json& options);
// Whether a new task starts at once.
Result<bool> aria2AutoStart(const config::AppSettings& settings, const Json& options);

Result<std::string> handleAddURI(const std::shared_ptr<Aria2Backend>& backend,
                                 const ContextPtr& ctx, const std::vector<Json>& params);
Result<std::string> handleAddTorrent(const std::shared_ptr<Aria2Backend>& backend,
                                     const std::vector<Json>& params);

// Standard base64 with padding; CR and LF inside are skipped.
Result<std::string> decodeAria2Base64(std::string_view text);

}  // namespace qorv::remote
