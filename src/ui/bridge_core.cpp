/*
 * Carries JSON messages between a page and the registered methods. A received call is parsed and
 * checked against its session's trust on the carrier's thread, then run on the pool, whose thread
 * sends the reply through the same session; page events take the same pool to their listener.
 * Events for the page go the other way, through whichever session is the current window. Two kinds
 * of lock are involved, one for the window pointer and one in each session, and the code here does
 * not hold both at once. Listeners are read without a lock, so they must be set before messages
 * arrive.
 */
#include "ui/bridge_core.h"

#include <exception>
#include <limits>

#include "base/logger.h"
#include "torrent/core/error.h"

namespace qorv::ui {

namespace {

// Paths and peer-supplied names may hold bytes that are not UTF-8; they
// reach the page replaced rather than failing the whole answer.
std::string dumpText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Looks at "b" before "n", the order parseCall uses, so an error names the target that was looked
// up.
std::string describeTarget(const Json& msg) {
  if (auto b = msg.find("b"); b != msg.end()) return "binding id " + dumpText(*b);
  if (auto n = msg.find("n"); n != msg.end()) return "method " + dumpText(*n);
  return "no method";
}

}  // namespace

// ---- BridgeSession ----

bool BridgeSession::Open() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(send_);
}

bool BridgeSession::Send(std::string text) {
  // The lock is held while the function runs: sends of one session cannot overlap, and Close waits
  // for a send in progress. The function must therefore not call back into this session, whose
  // mutex is not recursive.
  std::lock_guard lock(mu_);
  if (!send_) return false;
  send_(std::move(text));
  return true;
}

void BridgeSession::Close() {
  // Declared before the lock so that it is destroyed after the unlock; whatever the send function
  // captured is then released without the mutex held.
  SendFn dropped;
  std::lock_guard lock(mu_);
  dropped.swap(send_);
}

// ---- reply forms ----

Json ErrorReplyBody(const Error& err) {
  Json body = Json::object();
  body["message"] = err.valid() ? err.Message() : std::string("unknown error");
  Json cause = torrent::ErrorToJson(err);
  // Anything but an object becomes {}, so the page can read fields of the cause without testing
  // for null.
  body["cause"] = cause.is_object() ? std::move(cause) : Json::object();
  return body;
}

std::string ReplyOk(const Json& call_id, const Json& value) {
  Json r = Json::object();
  r["t"] = "ret";
  // The id goes back exactly as it came, whatever its JSON type; it is not interpreted here.
  r["id"] = call_id;
  r["ok"] = true;
  r["v"] = value;
  return dumpText(r);
}

std::string ReplyError(const Json& call_id, const Error& err) {
  Json r = Json::object();
  r["t"] = "ret";
  r["id"] = call_id;
  r["ok"] = false;
  r["err"] = ErrorReplyBody(err);
  return dumpText(r);
}

std::string EventMessage(std::string_view name, const Json& data) {
  Json r = Json::object();
  r["t"] = "ev";
  r["name"] = name;
  r["data"] = data;
  return dumpText(r);
}

// ---- BridgeCore ----

BridgeCore::BridgeCore(BindingTable table, BridgeOptions options)
    : table_(std::move(table)), pool_(options.max_in_flight) {}

BridgeCore::~BridgeCore() { Shutdown(); }

void BridgeCore::Shutdown() { pool_.Close(); }

std::shared_ptr<BridgeSession> BridgeCore::Connect(BridgeSession::SendFn send, SessionTrust trust) {
  return std::make_shared<BridgeSession>(std::move(send), trust);
}

void BridgeCore::Disconnect(const std::shared_ptr<BridgeSession>& session) {
  if (!session) return;
  {
    std::lock_guard lock(window_mu_);
    // Only the current window is cleared: a late Disconnect of an earlier page must not cut events
    // off from the one that replaced it.
    if (window_ == session) window_.reset();
  }
  session->Close();
}

void BridgeCore::SetWindow(std::shared_ptr<BridgeSession> session) {
  std::lock_guard lock(window_mu_);
  window_ = std::move(session);
}

bool BridgeCore::HasWindow() const {
  std::lock_guard lock(window_mu_);
  return window_ != nullptr;
}

bool BridgeCore::Emit(const std::string& name, const Json& data) {
  std::shared_ptr<BridgeSession> window;
  {
    std::lock_guard lock(window_mu_);
    // The pointer is copied so that window_mu_ is free during the send, which may be slow. The
    // copy also keeps the session alive; if it is closed meanwhile, Send returns false.
    window = window_;
  }
  if (!window) return false;
  return window->Send(EventMessage(name, data));
}

std::function<void(const std::string&, const Json&)> BridgeCore::EventEmitter() {
  return [this](const std::string& name, const Json& payload) { Emit(name, payload); };
}

void BridgeCore::OnPageEvent(std::string name, PageEventListener listener) {
  listeners_[std::move(name)] = std::move(listener);
}

// Checks run in a fixed order: id, target, trust, arguments. Without an id no reply could be
// matched, so the error is the empty string, which Receive takes as nothing to send; later
// failures carry a finished reply.
std::expected<BridgeCore::Call, std::string> BridgeCore::parseCall(Json& msg, SessionTrust trust) const {
  Call call;
  auto id = msg.find("id");
  if (id == msg.end()) {
    Logf("[Bridge] 丢弃没有调用 id 的调用: {}", describeTarget(msg));
    return std::unexpected(std::string());
  }
  call.call_id = *id;
  if (auto b = msg.find("b"); b != msg.end()) {
    // The range is tested before the cast, which would wrap: 4294967295 passes, while 4294967296
    // would become id 0. Negative numbers, fractions and strings fail the type test.
    if (!b->is_number_unsigned() || b->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(ReplyError(call.call_id, Errorf("bridge: binding id must be a 32-bit unsigned integer, got {}", dumpText(*b))));
    }
    call.entry = table_.FindById(static_cast<uint32_t>(b->get<uint64_t>()));
  } else if (auto n = msg.find("n"); n != msg.end() && n->is_string()) {
    call.entry = table_.FindByName(n->get_ref<const std::string&>());
  }
  if (call.entry == nullptr) {
    return std::unexpected(ReplyError(call.call_id, Errorf("bridge: unknown {}", describeTarget(msg))));
  }
  if (call.entry->privileged && trust != SessionTrust::kAuthenticatedPage) {
    return std::unexpected(ReplyError(call.call_id, Errorf("{}: refused: the page is not authenticated", call.entry->qualified_name)));
  }
  // The arguments are moved out of the message, so this comes last, after the error texts that
  // read it. A missing or null "a" counts as no arguments.
  if (auto a = msg.find("a"); a != msg.end() && !a->is_null()) {
    call.args = std::move(*a);
  } else {
    call.args = Json::array();
  }
  return call;
}

std::string BridgeCore::runCall(const Call& call) const {
  const std::string& name = call.entry->qualified_name;
  // A throw becomes an error reply, so the page's call still gets an answer and the exception does
  // not leave the pool thread, which would end the process.
  try {
    auto result = call.entry->invoke(call.args);
    if (!result) return ReplyError(call.call_id, result.error());
    return ReplyOk(call.call_id, *result);
  } catch (const std::exception& e) {
    Logf("[Panic] {}: {}", name, e.what());
    return ReplyError(call.call_id, Errorf("{}: panic: {}", name, e.what()));
  } catch (...) {
    Logf("[Panic] {}: unknown exception", name);
    return ReplyError(call.call_id, Errorf("{}: panic: unknown exception", name));
  }
}

void BridgeCore::Receive(const std::shared_ptr<BridgeSession>& session, std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) {
    Logf("[Bridge] 丢弃无法解析的消息 ({} 字节)", text.size());
    return;
  }
  Json& msg = *parsed;
  auto t = msg.find("t");
  if (t == msg.end() || !t->is_string()) {
    Logf("[Bridge] 丢弃未知类型的消息");
    return;
  }
  const std::string& kind = t->get_ref<const std::string&>();
  if (kind == "emit") return receiveEmit(msg);
  if (kind != "call") {
    Logf("[Bridge] 丢弃未知类型的消息: {}", kind);
    return;
  }
  auto call = parseCall(msg, session->Trust());
  if (!call) {
    if (!call.error().empty()) session->Send(std::move(call.error()));
    return;
  }
  // Shared because the refusal below still needs the call's id and name after the job has been
  // handed to the pool.
  auto shared = std::make_shared<Call>(std::move(*call));
  // The job holds the session, so it outlives a disconnect during the call; the late reply is then
  // dropped by Send.
  const bool started = pool_.TrySubmit([this, session, shared] { session->Send(runCall(*shared)); });
  if (!started) {
    session->Send(ReplyError(shared->call_id, Errorf("{}: refused: {} calls are already in flight",
                                                     shared->entry->qualified_name, pool_.MaxInFlight())));
  }
}

void BridgeCore::receiveEmit(const Json& msg) {
  auto name = msg.find("name");
  if (name == msg.end() || !name->is_string()) {
    Logf("[Bridge] 丢弃没有名称的页面事件");
    return;
  }
  auto it = listeners_.find(name->get_ref<const std::string&>());
  if (it == listeners_.end()) {
    Logf("[Bridge] 忽略未注册的页面事件: {}", name->get_ref<const std::string&>());
    return;
  }
  auto data = msg.find("data");
  Json payload = data == msg.end() ? Json(nullptr) : *data;
  // The job can keep a pointer because map nodes do not move and this class erases none.
  const PageEventListener* listener = &it->second;
  std::string event = it->first;
  const bool started = pool_.TrySubmit([listener, event, payload = std::move(payload)] {
    try {
      (*listener)(payload);
    } catch (const std::exception& e) {
      Logf("[Panic] 页面事件 {}: {}", event, e.what());
    } catch (...) {
      Logf("[Panic] 页面事件 {}: unknown exception", event);
    }
  });
  if (!started) Logf("[Bridge] 页面事件 {} 被丢弃: 进行中的调用已达上限", event);
}

// The reply is empty when the text is not a JSON object or has no call id.
std::string BridgeCore::CallNow(std::string_view text, SessionTrust trust) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return {};
  auto call = parseCall(*parsed, trust);
  if (!call) return call.error();
  return runCall(*call);
}

}  // namespace qorv::ui
