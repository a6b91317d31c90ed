#pragma once
// Aria2RPCServer: the JSON-RPC server that speaks the aria2 protocol on
// "/jsonrpc", so that download front ends, browser add-ons and userscripts
// written for aria2 can drive the download task manager. It checks each
// call's "token:" parameter against the settings' aria2_rpc_token (and
// refuses every call while none is configured), then dispatches twelve
// "aria2." methods to the manager through its backend. It keeps no task
// state: a GID is the task's own id.
//
// Ownership: one per process, created by the download task manager over a
// backend that refers to the manager; the manager starts it when the
// settings enable it and stops it at shutdown and factory reset.
// Threads: Start, Stop and IsRunning may be called from any thread and are
// serialised by mu_ (Stop may hold it for up to its 3-second grace period);
// they must not be called from a request handler of this server. Requests
// are handled concurrently on the HTTP server's handler threads, without
// this object's lock, and read the settings afresh each time; the calls
// that wait on nothing (and refusals) are answered on its I/O threads.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "manager/managed_server.h"
#include "remote/aria2_backend.h"
#include "remote/aria2_rpc_request.h"
#include "remote/aria2_status.h"
#include "remote/http_server.h"
#include "remote/http_types.h"
#include "remote/refusal_log.h"

namespace qorv::remote {

class Aria2RPCServer final : public manager::ManagedServer {
 public:
  // The only path served.
  static constexpr const char* kPath = "/jsonrpc";
  // Request bodies above this are refused with 400.
  static constexpr std::uint64_t kBodyLimit = 32ull << 20;
  // How long Stop lets requests in progress finish.
  static constexpr std::chrono::seconds kStopTimeout{3};
  // The version aria2 clients are told.
  static constexpr const char* kVersion = "1.36.0";

  // A stopped server over `backend`.
  explicit Aria2RPCServer(std::shared_ptr<Aria2Backend> backend);
  ~Aria2RPCServer() override;
  Aria2RPCServer(const Aria2RPCServer&) = delete;
  Aria2RPCServer& operator=(const Aria2RPCServer&) = delete;

  // Binds aria2_rpc_listen_ip (127.0.0.1 when empty) and `port`, and serves.
  // Fails while shutdown or a reset is under way, when already running
  // ("RPC 服务已在运行中"), and with "RPC 服务启动失败: <cause>" when the
  // address cannot be bound (a port outside 0..65535 included; 0 picks a
  // free port).
  Status Start(int64_t port) override;
  // Graceful stop within kStopTimeout. On a time-out the failure is
  // returned and the server stays marked running (its listener closed); a
  // later Stop tries again. Ok when not running.
  Status Stop() override;
  bool IsRunning() const override;
  // "ip:port" of the latest start, IPv6 in brackets; empty before one.
  std::string ListenAddress() const;

  // The handler of "/jsonrpc" (exposed for the router and for tests).
  Response rpcHandler(Request& request);
  // Its quick half, on the I/O thread: answers what needs no manager wait
  // (malformed and refused requests, "aria2.getVersion",
  // "aria2.getGlobalOption") and gives nullopt for everything else.
  std::optional<Response> quickHandler(Request& request);
  Aria2CallResult dispatchRPC(const ContextPtr& ctx, const std::string& method,
                              const std::vector<Json>& params);

 private:
  // The reply to `request`; nullopt when `quick_only` and the method needs
  // a handler thread.
  std::optional<Response> answer(Request& request, bool quick_only);
  Json getVersion() const;
  Aria2CallResult getGlobalOption() const;
  void onServeError(const std::weak_ptr<HttpServer>& which, const Error& err);

  // Set at construction.
  const std::shared_ptr<Aria2Backend> backend_;
  // Token refusals: anyone who reaches the port can cause them.
  RefusalLog refusals_;

  mutable std::mutex mu_;
  std::shared_ptr<HttpServer> server_;  // guarded by mu_; kept after a stop
  bool running_ = false;                // guarded by mu_
};

// Checks the token parameter that scanJsonRpcEnvelope found (read with
// `configured.size()` as its limit) against `configured`, before any
// parameter is built: "鉴权失败: 需要 Token" / "鉴权失败: Token 无效". The
// comparison takes the same time wherever two tokens of equal length differ.
Status authorizeAria2RPCToken(const std::optional<JsonRpcToken>& token, const std::string& configured);

}  // namespace qorv::remote
