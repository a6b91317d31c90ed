#pragma once
// Aria2Backend: what the aria2 JSON-RPC server needs from the download task
// manager. The server keeps no task state of its own; every method here is
// one manager operation (or a read of the settings store), so the same
// rules, locks and admission apply as for the UI.
//
// Threads: called concurrently from the server's request threads and from
// its background start tasks; implementations must be thread-safe.
// Ownership: the server holds its backend; the backend refers to the
// manager without owning it, and the manager outlives the server.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/app_settings.h"
#include "config/download_config.h"
#include "downloader/download_task.h"
#include "torrent/core/metainfo.h"
#include "torrent/core/records.h"
#include "torrent/core/task.h"

namespace qorv::remote {

// A metadata preview kept by the metadata service under its token until it
// is released: what a task is created from.
struct Aria2BTPreview {
  std::string Token;
  torrent::Metadata Meta;  // the file list, pads included, in torrent order
};

class Aria2Backend {
 public:
  virtual ~Aria2Backend() = default;

  // The refusal of a server start once shutdown or a factory reset has
  // begun ("应用正在退出或重置，无法<action>"); Ok otherwise.
  virtual Status CheckStartAllowed(std::string_view action) const = 0;
  // The current settings, shared and never changed; null when there are
  // none.
  virtual std::shared_ptr<const config::AppSettings> Settings() const = 0;
  // The settings' aria2_rpc_token (empty without settings), read without
  // copying the rest: every call checks it.
  virtual std::string RPCToken() const {
    auto settings = Settings();
    return settings ? settings->Aria2RPCToken : std::string();
  }
  // True when both the metadata service and the BitTorrent task manager
  // exist.
  virtual bool HasBitTorrent() const = 0;

  // Copies of every HTTP/FTP task, in creation order.
  virtual std::vector<downloader::TaskPtr> TaskSnapshots() const = 0;
  // Whether an HTTP/FTP task with exactly this source URL exists (a lookup
  // by index; no task is copied).
  virtual bool HasTaskWithURL(const std::string& url) const = 0;
  // A copy of one HTTP/FTP task (the live view of a running one), or null.
  virtual downloader::TaskPtr TaskSnapshot(const std::string& id) const = 0;
  // One page of a listing: copies of the HTTP/FTP tasks whose status is
  // listed, at positions offset .. offset+num-1 of creation order (num < 0:
  // to the end; a negative offset counts back from the end). The default
  // copies every task; the manager's costs only the page.
  virtual std::vector<downloader::TaskPtr> TaskPage(std::span<const downloader::TaskStatus> statuses,
                                                    int64_t offset, int64_t num) const;
  // The same page read in place: `fn` sees each task of it, in order, under
  // the task's state lock (held shared), and must not call back into the
  // backend. The default visits TaskPage's copies; the manager's copies
  // nothing.
  virtual void VisitTaskPage(std::span<const downloader::TaskStatus> statuses, int64_t offset, int64_t num,
                             const std::function<void(const downloader::DownloadTask&)>& fn) const;
  // Creation time and id of every HTTP/FTP task whose status is listed, in
  // creation order (a listing that also holds BitTorrent tasks merges by it).
  virtual std::vector<std::pair<WallTime, std::string>> TaskOrder(
      std::span<const downloader::TaskStatus> statuses) const;

  // CreateTask of the manager: gives the new task's id. `ctx` is the
  // request's context (done when the client goes away or shuts its sending
  // side); an implementation that can end its probe early honours it.
  virtual Result<std::string> CreateTask(const ContextPtr& ctx, const std::string& url,
                                         const std::string& save_path,
                                         std::unique_ptr<config::DownloadConfig> options) = 0;
  virtual Status StartTask(const std::string& id) = 0;
  virtual void PauseTask(const std::string& id) = 0;
  virtual Status DeleteTask(const std::string& id, bool delete_file) = 0;

  // The BitTorrent facade of the manager. Failures are the manager's coded
  // BitTorrent errors, passed on unchanged.
  //
  // A magnet inspection: started, then waited for under the request's
  // context (its end fails the wait with BT_INSPECTION_CANCELLED), and
  // cancelled when the wait fails.
  virtual Result<std::string> StartBTMagnetInspection(const std::string& magnet_uri,
                                                      bool allow_public_discovery) = 0;
  virtual Result<Aria2BTPreview> WaitBTMagnetInspection(const ContextPtr& ctx,
                                                        const std::string& inspection_id) = 0;
  virtual void CancelBTMagnetInspection(const std::string& inspection_id) = 0;
  // The preview of the bytes of a .torrent file.
  virtual Result<Aria2BTPreview> InspectBTTorrentBytes(std::string_view bytes) = 0;
  // Releases a preview; does nothing without a metadata service.
  virtual void RemoveBTMetadataPreview(const std::string& token) = 0;
  virtual Result<torrent::Task> CreateBTTask(const torrent::AddTaskRequest& request) = 0;
  virtual Status StartBTTask(const std::string& id) = 0;
  virtual Status PauseBTTask(const std::string& id) = 0;
  virtual Status DeleteBTTask(const std::string& id, bool delete_data) = 0;
  // Copies of every BitTorrent task in creation order; empty without a
  // BitTorrent task manager.
  virtual std::vector<torrent::Task> BTTasks() const = 0;
  // A copy of one BitTorrent task; nullopt when there is none (or no
  // BitTorrent task manager).
  virtual std::optional<torrent::Task> BTTask(const std::string& id) const = 0;

  // Sends a UI event through the manager's emitter (dropped without one).
  virtual void EmitEvent(const std::string& name, const Json& payload) = 0;
  // Brings the main window forward when the shell installed the hook.
  virtual void ActivateWindow() = 0;
  // Runs `work` on a thread the manager owns and joins at shutdown, after
  // this server has stopped (the start of a task added with auto-start).
  virtual void RunInBackground(std::string name, std::function<void()> work) = 0;
  // A large reply was built: hand the allocator's freed memory back to the
  // system once it is gone. The default does nothing.
  virtual void ReleaseMemorySoon() const {}
};

}  // namespace qorv::remote
