#include "remote/aria2_rpc_server.h"

#include <utility>

#include "base/logger.h"
#include "base/quote.h"
#include "remote/aria2_add.h"
#include "remote/compact_json.h"

namespace qorv::remote {
namespace {

constexpr const char* kTaskName = "Aria2 RPC 服务";
constexpr const char* kRPCStartAction = "启动 Aria2 RPC 服务";
constexpr const char* kDefaultListenIP = "127.0.0.1";
constexpr std::string_view kRequestTokenPrefix = "token:";
constexpr int64_t kMaxPort = 65535;
// Larger bodies are read on a handler thread whatever they ask for.
constexpr size_t kQuickBodyLimit = 16 * 1024;

void setCorsHeaders(Response& res) {
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Access-Control-Allow-Methods", "POST, OPTIONS");
  res.set("Access-Control-Allow-Headers", "Content-Type, Authorization, Accept");
}

// Compares without an early exit, so the time taken does not tell where
// two tokens of equal length differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

// Answered from memory, waiting on nothing: served on the I/O thread, so
// the reply leaves without a hand-off to a handler thread and back. The
// status reads and listings take only short locks (a listing converts its
// page alone); adds (a probe), control methods (a worker's stop) and
// BitTorrent adds go to a handler thread.
bool isQuickMethod(std::string_view method) {
  return method == "aria2.getVersion" || method == "aria2.getGlobalOption" || method == "aria2.tellStatus" ||
         method == "aria2.tellActive" || method == "aria2.tellWaiting" || method == "aria2.tellStopped";
}

Aria2CallResult fromAdd(Result<std::string> gid) {
  if (!gid) return std::unexpected(Aria2RPCCallError{kAria2ErrorCode, gid.error().Message()});
  return Json(*gid);
}

}  // namespace

Status authorizeAria2RPCToken(const std::optional<JsonRpcToken>& token, const std::string& configured) {
  if (!token) return Fail(Error::New("鉴权失败: 需要 Token"));
  if (configured.empty() || token->too_long || !constantTimeEqual(token->value, configured)) {
    return Fail(Error::New("鉴权失败: Token 无效"));
  }
  return Ok();
}

Aria2RPCServer::Aria2RPCServer(std::shared_ptr<Aria2Backend> backend) : backend_(std::move(backend)) {}

Aria2RPCServer::~Aria2RPCServer() {
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
    running_ = false;
  }
  if (server) server->Close();
}

Status Aria2RPCServer::Start(int64_t port) {
  // The server a new start replaces is closed for good by its destructor,
  // after mu_ is released: its serve-error callback may be waiting for mu_.
  std::shared_ptr<HttpServer> replaced;
  std::lock_guard lock(mu_);
  if (auto st = backend_->CheckStartAllowed(kRPCStartAction); !st) return st;
  if (running_) return Fail(Error::New("RPC 服务已在运行中"));

  Router router;
  router.Handle(
      kPath, [this](Request& req) { return quickHandler(req); }, [this](Request& req) { return rpcHandler(req); },
      kBodyLimit);

  auto settings = backend_->Settings();
  std::string host = settings ? settings->Aria2RPCListenIP : std::string();
  if (host.empty()) host = kDefaultListenIP;
  if (port < 0 || port > kMaxPort) {
    return Fail(Errorf("RPC 服务启动失败: listen tcp: address {}: invalid port", port));
  }
  std::string address = JoinHostPort(host, static_cast<int>(port));

  HttpServerOptions options;
  options.task_name = kTaskName;
  auto holder = std::make_shared<std::weak_ptr<HttpServer>>();
  options.on_serve_error = [this, holder](const Error& err) { onServeError(*holder, err); };
  auto server = std::make_shared<HttpServer>(std::move(router), std::move(options));
  *holder = server;
  replaced = std::exchange(server_, server);

  Logf("[Aria2RPC] 服务启动，监听 {}{}", address, kPath);
  if (auto st = server->Start(host, static_cast<int>(port)); !st) {
    return Fail(Wrapf("RPC 服务启动失败: {}", st.error()));
  }
  running_ = true;
  Logf("[Aria2RPC] 服务已启动，端口: {}", server->Port());
  return Ok();
}

void Aria2RPCServer::onServeError(const std::weak_ptr<HttpServer>& which, const Error& err) {
  Logf("[Aria2RPC] 服务异常退出: {}", err);
  std::lock_guard lock(mu_);
  // A late failure of a server that a newer start replaced changes nothing.
  if (server_ && server_ == which.lock()) running_ = false;
}

Status Aria2RPCServer::Stop() {
  std::lock_guard lock(mu_);
  if (!running_ || !server_) return Ok();
  if (auto st = server_->Stop(std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout)); !st) {
    Logf("[Aria2RPC] 服务关闭出错: {}", st.error());
    return st;
  }
  running_ = false;
  Logf("[Aria2RPC] 服务已停止");
  return Ok();
}

bool Aria2RPCServer::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string Aria2RPCServer::ListenAddress() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->ListenAddress() : std::string();
}

Response Aria2RPCServer::rpcHandler(Request& request) { return *answer(request, false); }

std::optional<Response> Aria2RPCServer::quickHandler(Request& request) { return answer(request, true); }

std::optional<Response> Aria2RPCServer::answer(Request& request, bool quick_only) {
  Response res;
  auto plain = [](http::status status, std::string_view message) {
    Response r = PlainTextError(status, message);
    setCorsHeaders(r);
    return r;
  };
  std::string_view method = request.Method();
  if (method == "OPTIONS") {
    res = EmptyResponse(http::status::ok);
    setCorsHeaders(res);
    return res;
  }
  if (method != "POST") {
    return plain(http::status::method_not_allowed, "Aria2 JSON-RPC 仅支持 POST");
  }
  if (request.body_error) {
    return plain(http::status::bad_request, request.body_error.Message());
  }
  // Reading a large body would hold the I/O thread's other connections.
  if (quick_only && request.Body().size() > kQuickBodyLimit) return std::nullopt;
  // The token is checked on the envelope alone, so that a caller without it
  // never makes us build the parameters.
  const std::string configured = backend_->RPCToken();
  auto envelope = scanJsonRpcEnvelope(request.Body(), configured.size());
  if (!envelope) {
    return plain(http::status::bad_request, envelope.error().Message());
  }
  if (quick_only && !isQuickMethod(envelope->method)) return std::nullopt;

  Json reply = Json::object();
  reply["id"] = envelope->id;
  reply["jsonrpc"] = envelope->jsonrpc.empty() ? std::string("2.0") : envelope->jsonrpc;

  Aria2CallResult result;
  if (auto st = authorizeAria2RPCToken(envelope->token, configured); !st) {
    refusals_.Note("token", "[Aria2RPC] Token 鉴权失败");
    result = std::unexpected(Aria2RPCCallError{kAria2ErrorCode, st.error().Message()});
  } else {
    auto params = decodeJsonRpcParams(*envelope);
    if (!params) {
      return plain(http::status::bad_request, params.error().Message());
    }
    params->erase(params->begin());  // the token
    // The body is not needed any more; a large one would double what the
    // call holds while it runs.
    std::string().swap(request.message.body());
    result = dispatchRPC(request.context, envelope->method, *params);
  }
  if (result) {
    reply["result"] = std::move(*result);
  } else {
    Json error = Json::object();
    error["code"] = result.error().Code;
    error["message"] = result.error().Message;
    reply["error"] = std::move(error);
  }

  request.on_reply_failed = [](const Error& err) { Logf("[Aria2RPC] 响应编码错误: {}", err); };
  res.result(http::status::ok);
  setCorsHeaders(res);
  res.set(http::field::content_type, "application/json");
  res.body() = CompactJsonEncode(reply);
  res.body() += '\n';
  return res;
}

Aria2CallResult Aria2RPCServer::dispatchRPC(const ContextPtr& ctx, const std::string& method,
                                            const std::vector<Json>& params) {
  if (method == "aria2.addUri") return fromAdd(handleAddURI(backend_, ctx, params));
  if (method == "aria2.addTorrent") return fromAdd(handleAddTorrent(backend_, params));
  if (method == "aria2.tellStatus") return tellAria2Status(*backend_, params);
  if (method == "aria2.tellActive") return listAria2Tasks(*backend_, Aria2ListKind::kActive, params);
  if (method == "aria2.tellWaiting") return listAria2Tasks(*backend_, Aria2ListKind::kWaiting, params);
  if (method == "aria2.tellStopped") return listAria2Tasks(*backend_, Aria2ListKind::kStopped, params);
  if (method == "aria2.pause" || method == "aria2.unpause" || method == "aria2.remove" ||
      method == "aria2.forceRemove") {
    return controlAria2Task(*backend_, method, params);
  }
  if (method == "aria2.getVersion") return getVersion();
  if (method == "aria2.getGlobalOption") return getGlobalOption();
  return std::unexpected(
      Aria2RPCCallError{kAria2MethodNotFound, fmt::format("不支持的 Aria2 RPC 方法: {}", method)});
}

Json Aria2RPCServer::getVersion() const {
  Json features = Json::array();
  if (backend_->HasBitTorrent()) features.push_back("BitTorrent");
  for (const char* f : {"GZip", "HTTPS", "Message Digest", "Metalink", "XML-RPC"}) features.push_back(f);
  Json out = Json::object();
  out["enabledFeatures"] = std::move(features);
  out["version"] = kVersion;
  return out;
}

Aria2CallResult Aria2RPCServer::getGlobalOption() const {
  auto settings = backend_->Settings();
  if (!settings) return std::unexpected(Aria2RPCCallError{kAria2ErrorCode, "全局设置为空"});
  std::string dir(TrimSpace(settings->BT.DefaultSavePath));
  if (dir.empty()) dir = settings->DefaultSavePath;
  Json out = Json::object();
  out["dir"] = dir;
  out["seed-ratio"] = ShortestFloatText(settings->BT.DefaultSeedRatio);
  out["seed-time"] = ShortestFloatText(static_cast<double>(settings->BT.DefaultSeedTimeSeconds) / 60.0);
  return out;
}

}  // namespace qorv::remote
