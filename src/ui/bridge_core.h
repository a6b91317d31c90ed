#pragma once
// BridgeCore: the one path between the page and the backend, whatever
// carries the messages (the window's script messages, or the test
// carrier's loopback WebSocket). It holds the binding registry, runs each
// call on a thread of its own, answers with the result or {message, cause},
// fans the manager's events out to the current window and hands the page's
// own events to their listeners.
//
// Messages (JSON text), page to backend:
//   {"t":"call","id":<call id>,"b":<binding id>|"n":<qualified name>,"a":[...]}
//   {"t":"emit","name":<event>,"data":<value>}
// backend to page:
//   {"t":"ret","id":<call id>,"ok":true,"v":<result>}
//   {"t":"ret","id":<call id>,"ok":false,"err":{"message":...,"cause":{...}}}
//   {"t":"ev","name":<event>,"data":<value>}
// Replies arrive in any order; the page matches them by call id. The cause
// is a BitTorrent error's coded record, {} for any other error. A method
// that throws is answered "<qualified name>: panic: <what>" and the process
// goes on.
//
// Trust: carriers Connect a session only for a page they have
// authenticated: the window's own web view, locked to our scheme, or a
// socket client that presented the launch token. A session's trust says
// which; privileged methods (local paths, factory reset) answer only
// kAuthenticatedPage. Nothing else in the process may reach these methods.
//
// Threads: Receive, Emit and the session calls from any thread. Calls and
// page events run on the pool's threads (at most `max_in_flight` at once;
// beyond that a call is answered with an error at once). A session's send
// function is called from those threads and from emitters, one at a time
// per session, never after Disconnect returns. Shutdown (or the destructor)
// refuses new work, waits for running calls and joins the threads; callers
// make sure that blocked calls end (the manager's shutdown ends waits, the
// shell's quit ends dialogs).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "ui/binding_table.h"
#include "ui/call_pool.h"

namespace qorv::ui {

enum class SessionTrust {
  // The carrier knows the page is ours and that no one else can send on
  // its channel.
  kAuthenticatedPage,
  // A channel without that guarantee: only unprivileged methods answer.
  kUnauthenticated,
};

// One connected page. Created by BridgeCore::Connect; the carrier keeps it
// while its channel is open.
class BridgeSession {
 public:
  using SendFn = std::function<void(std::string text)>;
  BridgeSession(SendFn send, SessionTrust trust) : send_(std::move(send)), trust_(trust) {}
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;

  SessionTrust Trust() const { return trust_; }
  bool Open() const;
  // Sends unless the session was closed; false when it was.
  bool Send(std::string text);
  // After it returns nothing more is sent.
  void Close();

 private:
  mutable std::mutex mu_;
  SendFn send_;         // guarded by mu_; dropped by Close
  const SessionTrust trust_;
};

struct BridgeOptions {
  // Calls (and page events) running at once; see CallPool.
  size_t max_in_flight = 256;
};

class BridgeCore {
 public:
  using PageEventListener = std::function<void(const Json& data)>;

  explicit BridgeCore(BindingTable table, BridgeOptions options = {});
  ~BridgeCore();
  BridgeCore(const BridgeCore&) = delete;
  BridgeCore& operator=(const BridgeCore&) = delete;

  const BindingTable& Table() const { return table_; }

  // ---- carriers ----
  std::shared_ptr<BridgeSession> Connect(BridgeSession::SendFn send, SessionTrust trust);
  // Closes the session; when it was the window, events are dropped until
  // another window is set.
  void Disconnect(const std::shared_ptr<BridgeSession>& session);
  // One message from the page. Never blocks on a call; malformed messages
  // are answered when they carry a call id and dropped (with a log line)
  // otherwise.
  void Receive(const std::shared_ptr<BridgeSession>& session, std::string_view text);

  // ---- the window ----
  // The session events go to; null: none (events are dropped).
  void SetWindow(std::shared_ptr<BridgeSession> session);
  bool HasWindow() const;
  // Sends {"t":"ev"} to the current window; false (dropped) without one.
  bool Emit(const std::string& name, const Json& data);
  // The emitter the manager's UIEvents call. It refers to this core: the
  // entry removes it from the manager before the core is destroyed.
  std::function<void(const std::string& name, const Json& payload)> EventEmitter();

  // ---- the page's events ----
  // Replaces the listener of `name`. Set them before the first session
  // connects; events without a listener are dropped.
  void OnPageEvent(std::string name, PageEventListener listener);

  // Refuses new calls, waits for the running ones, joins the pool.
  void Shutdown();

  // Runs one call to completion on the caller's thread and gives the reply
  // text: what Receive does for a call, without the pool (benchmarks and
  // tests of the answer forms).
  std::string CallNow(std::string_view text, SessionTrust trust = SessionTrust::kAuthenticatedPage);

 private:
  struct Call {
    Json call_id;
    const BindingEntry* entry = nullptr;
    Json args;
  };
  // Parses a call; on failure gives the reply to send (empty: nothing).
  std::expected<Call, std::string> parseCall(Json& msg, SessionTrust trust) const;
  void receiveEmit(const Json& msg);
  std::string runCall(const Call& call) const;

  const BindingTable table_;  // set at construction, read-only
  std::map<std::string, PageEventListener, std::less<>> listeners_;  // set before sessions connect

  mutable std::mutex window_mu_;  // leaf
  std::shared_ptr<BridgeSession> window_;  // guarded by window_mu_

  // Declared last: destroyed (closed and joined) first, while the table,
  // the listeners and the window the calls use still exist.
  CallPool pool_;
};

// The reply forms, shared with tests and carriers.
std::string ReplyOk(const Json& call_id, const Json& value);
std::string ReplyError(const Json& call_id, const Error& err);
// {"message": err's text, "cause": the coded record or {}}.
Json ErrorReplyBody(const Error& err);
std::string EventMessage(std::string_view name, const Json& data);

}  // namespace qorv::ui
