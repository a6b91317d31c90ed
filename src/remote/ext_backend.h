#pragma once
// ExtBackend: what the browser-extension API needs from the download task
// manager. Every method is one manager operation (or a read of the settings
// store), so the same rules, locks and admission apply as for the UI; the
// server keeps no task state of its own.
//
// Threads: called concurrently from the server's handler threads and from
// the event stream's broadcasters; implementations must be thread-safe and
// must not call back into the server.
// Ownership: the server holds its backend; the backend refers to the
// manager without owning it, and the manager outlives the server.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/app_settings.h"
#include "config/download_config.h"
#include "config/extension_takeover_filter.h"
#include "downloader/download_task.h"
#include "torrent/core/metainfo.h"
#include "torrent/core/records.h"
#include "torrent/core/task.h"

namespace qorv::remote {

// A metadata preview kept by the metadata service under its token until it
// is released or expires: what a BitTorrent task is created from.
struct ExtBTPreview {
  std::string Token;
  WallTime ExpiresAt;
  torrent::Metadata Meta;  // the file list, pads included, in torrent order
};

class ExtBackend {
 public:
  virtual ~ExtBackend() = default;

  // The refusal of a server start once shutdown or a factory reset has
  // begun ("应用正在退出或重置，无法<action>"); Ok otherwise.
  virtual Status CheckStartAllowed(std::string_view action) const = 0;
  // A copy of the current settings.
  virtual config::AppSettings Settings() const = 0;

  // ---- download tasks ----
  // Copies of every HTTP/FTP task in creation order (created_time, then id).
  virtual std::vector<downloader::TaskPtr> Tasks() const = 0;
  // A copy of one task (the live view of a running one), or null.
  virtual downloader::TaskPtr Task(const std::string& id) const = 0;
  // CreateTask of the manager: the new "paused" task's id.
  virtual Result<std::string> CreateTask(const std::string& url, const std::string& save_path,
                                         const config::DownloadConfig& options) = 0;
  virtual Status StartTask(const std::string& id) = 0;
  virtual void PauseTask(const std::string& id) = 0;

  // Normalises and validates `filter`, refuses when the stored filter's
  // updated_at differs from `base_updated_at` (both trimmed) with an error
  // with ErrorCode::kConflict, stamps a new updated_at and saves.
  // Gives the filter as stored.
  virtual Result<config::ExtensionTakeoverFilterSettings> SaveExtensionTakeoverFilter(
      const std::string& base_updated_at, const config::ExtensionTakeoverFilterSettings& filter) = 0;

  // ---- BitTorrent ----
  // Whether a BitTorrent task could be created now (the facade and
  // metadata service exist, admission is open, BitTorrent is on, the IP
  // blocklist is ready and the proxy settings resolve).
  virtual bool BTAvailableForNewTasks() const = 0;
  // Failures below are the manager's coded BitTorrent errors, unchanged.
  virtual Result<ExtBTPreview> InspectBTTorrentBytes(std::string_view bytes) = 0;
  virtual Result<std::string> StartBTMagnetInspection(const std::string& magnet_uri,
                                                      bool allow_public_discovery) = 0;
  // Waits for the inspection under `ctx`; the end of ctx fails the wait
  // with ctx's error (or a coded error caused by it), the inspection going
  // on.
  virtual Result<ExtBTPreview> WaitBTMagnetInspection(const ContextPtr& ctx,
                                                      const std::string& inspection_id) = 0;
  virtual Status CancelBTMagnetInspection(const std::string& inspection_id) = 0;
  virtual Result<ExtBTPreview> GetBTMetadataPreview(const std::string& token) = 0;
  // Releases a preview; nothing without a metadata service or such a token.
  virtual void RemoveBTMetadataPreview(const std::string& token) = 0;
  // Image URLs of the outside preview-screenshot service for an info hash.
  virtual Result<std::vector<std::string>> GetWhatslinkScreenshots(const std::string& info_hash) = 0;
  virtual Result<std::vector<torrent::Task>> GetBTTasks() const = 0;
  virtual Result<torrent::Task> GetBTTask(const std::string& id) const = 0;
  virtual Result<torrent::Task> CreateBTTask(const torrent::AddTaskRequest& request) = 0;
  virtual Status PauseBTTask(const std::string& id) = 0;
  virtual Status StartBTTask(const std::string& id) = 0;
};

}  // namespace qorv::remote
