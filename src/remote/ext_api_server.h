#pragma once
// ExtensionAPIServer: the HTTP API through which a browser extension hands
// browser downloads over to the download task manager and follows its
// tasks. JSON routes under "/ext/v1/" (ext_task_routes.cpp: settings,
// takeover filter, download tasks, folder picker; ext_bt_routes.cpp:
// BitTorrent inspection, previews and tasks) and a WebSocket event stream at
// "/ext/v1/events" (ext_events.cpp), by default on 127.0.0.1:6801.
//
// Who may call: web pages never (a request with an Origin that is not a
// chrome-extension:// or moz-extension:// origin gets 403), extensions and
// local programs only with the settings' extension_api_token, read afresh
// for every request and compared in constant time. The server does not
// start while that token is blank. Every JSON route runs inside the same
// wrapper: CORS check, preflight (OPTIONS → 204), bearer token.
//
// Records: download tasks leave as copies with their credentials blanked
// (ext_task_records.h); the desktop UI still receives them whole.
//
// Ownership: one per process, built by the download task manager through
// the application's factory over a backend that refers to the manager; the
// manager starts it when extension_api_enabled is on, feeds its event
// stream, and stops it at shutdown and factory reset.
// Threads: Start, Stop, IsRunning and SetDirectoryPicker may be called from
// any thread and are serialised by mu_ (Stop may hold it for its 3-second
// grace period); none may be called from a request handler of this server.
// Requests run concurrently on the HTTP server's handler threads and take
// no lock of this object except mu_ briefly (the folder picker). The
// broadcasts are called by the manager from any thread, after it has
// released its task-map lock (the client set's lock comes first, see
// TaskEventStream).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "manager/managed_server.h"
#include "remote/ext_backend.h"
#include "remote/http_server.h"
#include "remote/refusal_log.h"
#include "remote/http_types.h"
#include "remote/websocket_hub.h"

namespace qorv::remote {

// Status sets of the "unfinished" tasks of the whole API: the "incomplete"
// filter value, the snapshots sent to each new event-stream client and the
// once-a-second snapshot. A seeding BitTorrent task counts as unfinished.
inline constexpr std::string_view kExtIncompleteTaskStatuses[] = {"queued", "probing", "downloading",
                                                                  "paused", "merging"};
inline constexpr std::string_view kExtIncompleteBTStatuses[] = {
    "fetching_metadata", "queued", "checking", "downloading", "seeding", "stopping", "paused", "deleting"};

class ExtensionAPIServer final : public manager::ManagedServer, public manager::TaskEventStream {
 public:
  static constexpr const char* kPrefix = "/ext/v1";
  static constexpr int kDefaultPort = 6801;
  static constexpr const char* kDefaultListenIP = "127.0.0.1";
  // How long Stop lets requests in progress finish.
  static constexpr std::chrono::seconds kStopTimeout{3};
  // The two JSON bodies of the download routes (the takeover filter and a
  // new download): far above any real record, so a stranger cannot make
  // the server hold an unbounded body.
  static constexpr std::uint64_t kJSONBodyLimit = 1ull << 20;

  // A stopped server over `backend`.
  explicit ExtensionAPIServer(std::shared_ptr<ExtBackend> backend);
  ~ExtensionAPIServer() override;
  ExtensionAPIServer(const ExtensionAPIServer&) = delete;
  ExtensionAPIServer& operator=(const ExtensionAPIServer&) = delete;

  // Listens on ip:port: a port below 1 is replaced by extension_api_port
  // (then 6801), an empty ip by extension_api_listen_ip (then 127.0.0.1).
  // Errors: the admission refusal "应用正在退出或重置，无法启动 Extension API
  // 服务", "Extension API 服务已在运行中", "Extension API Token 不能为空" (a
  // blank token: nothing listens), "Extension API 服务启动失败: <cause>".
  // A listen address that is not loopback logs one warning line.
  Status Start(std::string_view ip, int64_t port);
  // The manager's start: the address and port from the settings.
  Status Start(int64_t port) override { return Start("", port); }
  // Graceful stop within kStopTimeout; on success every event-stream client
  // is closed with 1001 "Extension API 服务已停止". On a time-out the error
  // is returned, the server stays marked running with its clients
  // connected, and a later Stop tries again. Ok when not running.
  Status Stop() override;
  bool IsRunning() const override;
  // "ip:port" of the latest start, IPv6 in brackets; empty before one.
  std::string ListenAddress() const;
  // Installs the desktop's folder picker (never in headless mode): it shows
  // a native dialog, blocks until it closes and gives the chosen folder
  // (empty when cancelled).
  void SetDirectoryPicker(std::function<std::string()> picker);

  // ---- event stream (ext_events.cpp) ----
  manager::TaskEventStream* EventStream() override { return this; }
  void BroadcastTaskUpdate(const downloader::DownloadTask& task) override;
  void BroadcastTasksSnapshot() override;
  void BroadcastBTTaskUpdate(const torrent::Task& task) override;
  void BroadcastBTTasksSnapshot(const std::vector<torrent::Task>& tasks) override;
  // Connected event-stream clients.
  std::size_t EventClientCount() const { return hub_.Size(); }

 private:
  Router buildRouter();
  // The CORS check, preflight and token check around one JSON route.
  Handler withMiddleware(Handler handler);
  void onServeError(const std::weak_ptr<HttpServer>& which, const Error& err);

  // ---- routes ----
  Response handlePing(Request& req);
  Response handleSettings(Request& req);
  Response handleTakeoverFilterSettings(Request& req);
  Response handleTasks(Request& req);
  Response handleTaskAction(Request& req);
  Response handleCreateDownload(Request& req);
  Response handleSelectDirectory(Request& req);
  Response handleBTTorrentInspection(Request& req);
  Response handleBTMagnetInspection(Request& req);
  Response handleBTInspectionOperation(Request& req);
  Response handleBTPreviewGet(Request& req);
  Response handleBTPreviewRelease(Request& req);
  Response handleBTWhatslinkScreenshots(Request& req);
  Response handleBTTasks(Request& req);
  Response handleBTTaskPath(Request& req);
  void addBTRoutes(Router& router);
  // Registers fn behind the wrapper; a path ending in '/' takes its whole
  // subtree and the bare prefix.
  void addRoute(Router& router, std::string path, Response (ExtensionAPIServer::*fn)(Request&),
                std::uint64_t limit);
  void addEventRoute(Router& router);

  // ---- event stream ----
  // The two first messages of a new client.
  std::vector<std::string> initialEvents();
  std::string tasksSnapshotEvent();
  std::string btTasksSnapshotEvent();
  void broadcastEvent(std::string text);

  // Set at construction.
  const std::shared_ptr<ExtBackend> backend_;
  // The event-stream clients; its lock is the client-set lock.
  WebSocketHub hub_;
  // Failed WebSocket handshakes: anyone who reaches the port can cause them.
  RefusalLog refusals_;

  mutable std::mutex mu_;
  std::shared_ptr<HttpServer> server_;  // guarded by mu_; kept after a stop
  bool running_ = false;                // guarded by mu_
  // A leaf of its own rather than mu_, which Stop holds while it waits for
  // requests: a picker request must not wait for Stop.
  mutable std::mutex picker_mu_;
  std::function<std::string()> directory_picker_;  // guarded by picker_mu_
};

// Sets the proxy of `cfg` from a new download's requested preset:
// "__none__" no proxy; a name (trimmed, exact case) the first preset of that
// name, or the error "指定的代理预设不存在: <name>"; empty the desktop's
// default preset, or no proxy with the warning
// "桌面端默认代理预设不存在，已改为不使用代理。" when it no longer exists.
// Gives the warning (usually empty).
Result<std::string> ApplyExtensionAPIProxyPreset(config::DownloadConfig& cfg, const config::AppSettings& settings,
                                                 std::string_view requested);

// The settings' token, trimmed, against the Authorization header: "Bearer"
// (exactly), one space, then the token with blanks around it allowed. The
// comparison takes the same time wherever two tokens of equal length
// differ. False for a blank configured token.
bool AuthorizeExtBearer(std::string_view authorization, std::string_view configured);
// Byte-for-byte equality without an early exit.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The reply writers of every JSON route: the value as JSON with <, > and &
// escaped, then a line feed; Content-Type "application/json".
Response ExtJSON(http::status status, const Json& value);
// {"error": message}.
Response ExtError(http::status status, std::string_view message);
// The segments of `path` after `prefix`, split at slashes, slashes at both
// ends trimmed (no segments for an empty rest).
std::vector<std::string_view> ExtPathParts(std::string_view path, std::string_view prefix);

// Builds the server over the manager (the application's factory).
std::unique_ptr<manager::ManagedServer> NewExtensionAPIServer(manager::DownloadManager& manager,
                                                              manager::ManagerHooks hooks);

}  // namespace qorv::remote
