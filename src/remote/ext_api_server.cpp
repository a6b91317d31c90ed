// The extension API server: start and stop, the request wrapper (CORS,
// preflight, bearer token), the reply writers and the ping route.

#include "remote/ext_api_server.h"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "base/logger.h"
#include "base/quote.h"
#include "remote/compact_json.h"

namespace qorv::remote {
namespace {

// Goes to CheckStartAllowed as the action its refusal sentence ends with, so it must stay a phrase
// that reads on from that sentence.
constexpr const char* kExtStartAction = "启动 Extension API 服务";
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr const char* kAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";
constexpr const char* kAllowHeaders = "Authorization, Content-Type";

// Extension origins are compared exactly: browsers send the scheme in
// lower case, and anything else is a page pretending.
bool isExtensionOrigin(std::string_view origin) {
  return origin.starts_with("chrome-extension://") || origin.starts_with("moz-extension://");
}

bool isLoopback(const std::string& ip) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(ip, ec);
  if (ec) return ip == "localhost";
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The loop indexes b by a's length, so unequal lengths must leave before it.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // A difference once OR-ed in stays: 'a' ^ 'c' is 0x02, and later equal bytes add 0 without
    // clearing it. That lets the loop run to the end whatever the first bytes hold.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

bool AuthorizeExtBearer(std::string_view authorization, std::string_view configured) {
  configured = TrimSpace(configured);
  // Trimming comes before the prefix test, so a header of "Bearer " alone shrinks to "Bearer" and
  // fails for want of the space. "Bearer  abc " passes, drops 7 characters to " abc" and is
  // trimmed again to "abc".
  authorization = TrimSpace(authorization);
  if (configured.empty() || !authorization.starts_with(kBearerPrefix)) return false;
  std::string_view token = TrimSpace(authorization.substr(kBearerPrefix.size()));
  return !token.empty() && ConstantTimeEqual(token, configured);
}

std::vector<std::string_view> ExtPathParts(std::string_view path, std::string_view prefix) {
  // substr throws when its start lies past the end, hence the min for a path shorter than the
  // prefix. The prefix is only counted off, not compared, so the caller must pass a path that was
  // routed by it.
  std::string_view rest = path.substr(std::min(prefix.size(), path.size()));
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::vector<std::string_view> parts;
  if (rest.empty()) return parts;
  size_t pos = 0;
  // With prefix "/ext/v1/tasks/", the path "/ext/v1/tasks/42/pause/" leaves "42/pause" and gives
  // "42" and "pause". Doubled slashes inside are kept as an empty segment: "42//pause" gives
  // three. The segments are views into the caller's path and must not outlive its text.
  for (;;) {
    size_t slash = rest.find('/', pos);
    parts.push_back(rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

Response ExtJSON(http::status status, const Json& value) {
  Response res;
  res.result(status);
  res.set(http::field::content_type, "application/json");
  res.body() = CompactJsonEncode(value);
  res.body() += '\n';
  return res;
}

Response ExtError(http::status status, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  return ExtJSON(status, body);
}

ExtensionAPIServer::ExtensionAPIServer(std::shared_ptr<ExtBackend> backend)
    : backend_(std::move(backend)),
      hub_([] {
        WebSocketHubOptions options;
        options.overflow_close_code = 1008;
        options.overflow_close_reason = "事件消费过慢或连接已关闭";
        options.on_overflow = [](const std::shared_ptr<WebSocketConnection>&) {
          Logf("[ExtensionAPI] WebSocket 客户端不可写，已主动断开");
        };
        return options;
      }()) {}

ExtensionAPIServer::~ExtensionAPIServer() {
  // The server is taken out under mu_ but closed after the lock is released, since onServeError
  // locks mu_ too and Close must not wait on a callback that waits for this thread.
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
    running_ = false;
  }
  if (server) server->Close();
}

Status ExtensionAPIServer::Start(std::string_view ip, int64_t port) {
  // The server a new start replaces is closed for good by its destructor,
  // after mu_ is released: its serve-error callback may be waiting for mu_.
  std::shared_ptr<HttpServer> replaced;
  // Must stay declared after `replaced`: locals are destroyed in reverse order, so the lock is
  // released before the old server goes.
  std::lock_guard lock(mu_);
  if (auto st = backend_->CheckStartAllowed(kExtStartAction); !st) return st;
  if (running_) return Fail(Error::New("Extension API 服务已在运行中"));

  const config::AppSettings settings = backend_->Settings();
  if (TrimSpace(settings.ExtensionAPIToken).empty()) {
    return Fail(Error::New("Extension API Token 不能为空"));
  }
  // A port of 0 becomes the settings' port, say 7000, or 6801 when that is below 1 as well. The
  // upper bound is tested after these fallbacks so that it covers the settings' value too, and
  // before the casts to int, which could turn a large 64-bit value into a valid-looking port.
  if (port < 1) port = settings.ExtensionAPIPort;
  if (port < 1) port = kDefaultPort;
  std::string host(TrimSpace(ip));
  if (host.empty()) host = std::string(TrimSpace(settings.ExtensionAPIListenIP));
  if (host.empty()) host = kDefaultListenIP;
  if (port > 65535) {
    return Fail(Errorf("Extension API 服务启动失败: listen tcp: address {}: invalid port", port));
  }
  const std::string address = JoinHostPort(host, static_cast<int>(port));

  HttpServerOptions options;
  options.task_name = "Extension API 服务";
  // The callback has to know which server it speaks for, yet the options are needed before that
  // server exists. Both sides therefore share this holder, filled in right after construction. It
  // is weak because a strong pointer would let the server keep itself alive through its own
  // callback.
  auto holder = std::make_shared<std::weak_ptr<HttpServer>>();
  options.on_serve_error = [this, holder](const Error& err) { onServeError(*holder, err); };
  auto server = std::make_shared<HttpServer>(buildRouter(), std::move(options));
  *holder = server;
  // Stored before listening begins, so a failed start leaves the new server here with running_
  // still false. Stop then has nothing to do, and the next Start replaces it.
  replaced = std::exchange(server_, server);

  if (auto st = server->Start(host, static_cast<int>(port)); !st) {
    return Fail(Wrapf("Extension API 服务启动失败: {}", st.error()));
  }
  // mu_ has been held since before the server started, so a serve error reported from another
  // thread can clear the flag only after this line and is not overwritten by it.
  running_ = true;
  Logf("[ExtensionAPI] 服务启动，监听 http://{}{}", address, kPrefix);
  if (!isLoopback(host)) {
    Logf("[ExtensionAPI] 警告: 监听地址 {} 不是本机回环地址，其他设备也能连接本服务，请确认 Token 足够安全",
         host);
  }
  return Ok();
}

// Clears the flag and nothing else: the failed server stays in server_, where ListenAddress still
// finds it, and the next Start is no longer refused as already running.
void ExtensionAPIServer::onServeError(const std::weak_ptr<HttpServer>& which, const Error& err) {
  Logf("[ExtensionAPI] 服务异常退出: {}", err);
  std::lock_guard lock(mu_);
  // A late failure of a server that a newer start replaced changes nothing.
  if (server_ && server_ == which.lock()) running_ = false;
}

Status ExtensionAPIServer::Stop() {
  std::lock_guard lock(mu_);
  if (!running_ || !server_) return Ok();
  if (auto st = server_->Stop(std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout)); !st) {
    Logf("[ExtensionAPI] 服务关闭失败: {}", st.error());
    return st;
  }
  // Comes after the successful stop on purpose: the early return above must leave the clients
  // connected while the server still counts as running.
  hub_.CloseAll(1001, "Extension API 服务已停止");
  running_ = false;
  Logf("[ExtensionAPI] 服务已停止");
  return Ok();
}

bool ExtensionAPIServer::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string ExtensionAPIServer::ListenAddress() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->ListenAddress() : std::string();
}

void ExtensionAPIServer::SetDirectoryPicker(std::function<std::string()> picker) {
  std::lock_guard lock(picker_mu_);
  directory_picker_ = std::move(picker);
}

Handler ExtensionAPIServer::withMiddleware(Handler handler) {
  return [this, handler = std::move(handler)](Request& req) -> Response {
    const std::string origin(TrimSpace(req.Header("Origin")));
    const bool cors = !origin.empty();
    // A request without an Origin, as local programs send, passes here but still needs the token.
    // The refusal skips decorate, so it carries no CORS headers and a browser keeps the reply from
    // the page's script.
    if (cors && !isExtensionOrigin(origin)) {
      return ExtError(http::status::forbidden, "不允许的请求来源");
    }
    auto decorate = [&](Response res) {
      if (cors) {
        res.set("Access-Control-Allow-Origin", origin);
        res.set("Access-Control-Allow-Methods", kAllowMethods);
        res.set("Access-Control-Allow-Headers", kAllowHeaders);
        // The allowed origin echoes the request's own, so a cache must not hand one origin's reply
        // to another.
        res.set(http::field::vary, "Origin");
      }
      return res;
    };
    // Answered before the token check because browsers send a preflight without the Authorization
    // header; asking for it here would block the real request that follows.
    if (req.Method() == "OPTIONS") return decorate(EmptyResponse(http::status::no_content));
    if (!AuthorizeExtBearer(req.Header("Authorization"), backend_->Settings().ExtensionAPIToken)) {
      Response res = ExtError(http::status::unauthorized, "鉴权失败");
      res.set(http::field::www_authenticate, "Bearer");
      // Decorated like a success, or the extension's script could not read the 401.
      return decorate(std::move(res));
    }
    return decorate(handler(req));
  };
}

// Routes are registered without an HTTP method, so each handler must refuse the wrong ones itself,
// as handlePing does.
void ExtensionAPIServer::addRoute(Router& router, std::string path, Response (ExtensionAPIServer::*fn)(Request&),
                                  std::uint64_t limit) {
  Handler h = withMiddleware([this, fn](Request& req) { return (this->*fn)(req); });
  if (path.ends_with('/')) {
    // The bare prefix reaches the handler too, which answers its own 404.
    router.Handle(path, h, limit);
    router.HandlePrefix(std::move(path), std::move(h), limit);
  } else {
    router.Handle(std::move(path), std::move(h), limit);
  }
}

Router ExtensionAPIServer::buildRouter() {
  Router router;
  auto route = [&](std::string path, Response (ExtensionAPIServer::*fn)(Request&),
                   std::uint64_t limit = kDefaultBodyLimit) { addRoute(router, std::move(path), fn, limit); };
  const std::string p = kPrefix;
  // Routes that read no body still get a small limit: nothing is read
  // for them, and a stranger's body should not cost memory.
  constexpr std::uint64_t kNoBody = 64 * 1024;
  route(p + "/ping", &ExtensionAPIServer::handlePing, kNoBody);
  route(p + "/settings", &ExtensionAPIServer::handleSettings, kNoBody);
  route(p + "/settings/takeover-filter", &ExtensionAPIServer::handleTakeoverFilterSettings, kJSONBodyLimit);
  route(p + "/tasks", &ExtensionAPIServer::handleTasks, kNoBody);
  // Separate from "/tasks" above: this one takes "/tasks/" and what lies below it, so
  // handleTaskAction can also be called with no segment after the prefix.
  route(p + "/tasks/", &ExtensionAPIServer::handleTaskAction, kNoBody);
  route(p + "/downloads", &ExtensionAPIServer::handleCreateDownload, kJSONBodyLimit);
  route(p + "/directories/select", &ExtensionAPIServer::handleSelectDirectory, kNoBody);
  addBTRoutes(router);
  addEventRoute(router);
  return router;
}

// Runs behind the wrapper, so a 200 also tells the client that its token was accepted. The
// capabilities are a fixed list of what the API offers, while bt_available is asked of the backend
// on each call; "bt_tasks" is thus listed even when bt_available is false.
Response ExtensionAPIServer::handlePing(Request& req) {
  if (req.Method() != "GET") return ExtError(http::status::method_not_allowed, "仅支持 GET");
  Json body = Json::object();
  body["ok"] = true;
  body["service"] = "qorv-extension-api";
  body["protocol_version"] = "v1";
  body["capabilities"] = Json::array({"http_tasks", "bt_tasks", "bt_magnet_inspection", "bt_torrent_upload",
                                      "bt_whatslink_screenshots", "bt_task_events"});
  body["bt_available"] = backend_->BTAvailableForNewTasks();
  return ExtJSON(http::status::ok, body);
}

}  // namespace qorv::remote
