// The bridge core over a registry of test methods: the message protocol,
// argument decoding, the error and panic forms, concurrency, the pool's
// bound, trust, and events both ways.

#include "ui/bridge_core.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/download_config.h"
#include "torrent/core/error.h"
#include "ui/arg_codec.h"
#include "ui/fnv1a.h"

namespace qorv::ui {
namespace {

// A gate that long calls wait on until the test opens it.
class Gate {
 public:
  // Counts the caller in before it blocks, so a test can tell that the call is inside its method.
  // Once the gate is open, later callers pass straight through.
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    // One condition variable serves both the blocked calls and the test in AwaitWaiting. Waking a
    // single thread could pick one whose condition is still false and leave the other asleep.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // The count never goes down, so `n` means all arrivals so far, not the calls blocked at this
  // moment.
  void AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Methods picked for what the binding layer must handle: the argument types, an optional record,
// both error kinds, exceptions, a blocking call and one without a result.
struct TestService {
  std::string Echo(const std::string& s) { return s; }
  // The two widths differ on purpose of the checks: `b` must fit in 32 bits, while `a` and the sum
  // may go beyond.
  int64_t Add(int64_t a, int32_t b) { return a + b; }
  bool Not(bool b) { return !b; }
  Json Pass(const Json& j) { return j; }
  // A null argument arrives as an empty optional and not as a decoding error, so refusing it is up
  // to the method.
  Result<int32_t> ThreadCount(const std::optional<config::DownloadConfig>& cfg) {
    if (!cfg) return Fail(Error::New("no config"));
    return static_cast<int32_t>(cfg->ThreadCount);
  }
  size_t Count(const std::vector<std::string>& ids) { return ids.size(); }
  Status PlainFailure() { return Fail(Errorf("任务不存在: {}", "42")); }
  Status CodedFailure() {
    return Fail(torrent::NewErrorText(torrent::kErrEngine, "start_bt_task", "abc", "/data/x", "engine stopped"));
  }
  std::string Throws() { throw std::runtime_error("boom"); }
  // Throws an int, which is no std::exception and has no text, so the bridge needs a catch-all to
  // answer it.
  std::string ThrowsOther() { throw 7; }
  void Long() { gate.Wait(); }
  void Touch() {}

  Gate gate;
};

// The invokers are bound to `s` itself, so the service must outlive the table and any core that
// takes it.
BindingTable testTable(TestService& s) {
  BindingTable t;
  auto add = [&](std::string name, BindingInvoker inv, bool privileged = false) {
    auto st = t.Add(std::move(name), privileged, std::move(inv));
    EXPECT_TRUE(st) << st.error().Message();
  };
  // The name is given twice: the table finds the method by the first, and the second begins its
  // error messages. The names in braces follow the parameter order and appear in argument errors.
  add("qorv.App.Echo", Bind<&TestService::Echo>(s, "qorv.App.Echo", {"text"}));
  add("qorv.App.Add", Bind<&TestService::Add>(s, "qorv.App.Add", {"a", "b"}));
  add("qorv.App.Not", Bind<&TestService::Not>(s, "qorv.App.Not", {"flag"}));
  add("qorv.App.Pass", Bind<&TestService::Pass>(s, "qorv.App.Pass", {"value"}));
  add("qorv.App.ThreadCount", Bind<&TestService::ThreadCount>(s, "qorv.App.ThreadCount", {"options"}));
  add("qorv.App.Count", Bind<&TestService::Count>(s, "qorv.App.Count", {"ids"}));
  add("qorv.App.PlainFailure", Bind<&TestService::PlainFailure>(s, "qorv.App.PlainFailure", {}));
  add("qorv.App.CodedFailure", Bind<&TestService::CodedFailure>(s, "qorv.App.CodedFailure", {}));
  add("qorv.App.Throws", Bind<&TestService::Throws>(s, "qorv.App.Throws", {}));
  add("qorv.App.ThrowsOther", Bind<&TestService::ThrowsOther>(s, "qorv.App.ThrowsOther", {}));
  add("qorv.App.Long", Bind<&TestService::Long>(s, "qorv.App.Long", {}));
  // The only privileged entry, used to see what a session without trust is refused.
  add("qorv.App.Touch", Bind<&TestService::Touch>(s, "qorv.App.Touch", {}), /*privileged=*/true);
  return t;
}

// What a carrier would deliver to the page: every message, in order.
class Inbox {
 public:
  // The sink keeps a pointer to this inbox, so the inbox must outlive the sessions that send to
  // it. Parsing here also means that a message must be valid JSON to be stored at all.
  BridgeSession::SendFn Sink() {
    return [this](std::string text) {
      std::lock_guard lock(mu_);
      messages_.push_back(Json::parse(text));
      cv_.notify_all();
    };
  }
  // The reply to call `id`, waiting for it.
  Json Reply(int id) {
    // There is no time limit, so a reply that never comes hangs the test. Messages are not
    // removed, so the same reply can be read again.
    std::unique_lock lock(mu_);
    Json found;
    cv_.wait(lock, [&] {
      for (const auto& m : messages_) {
        // The type is tested before the id, because events share the inbox and carry no id.
        if (m["t"] == "ret" && m["id"] == id) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Json> All() {
    std::lock_guard lock(mu_);
    return {messages_.begin(), messages_.end()};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> messages_;
};

// The arguments are passed on as they are, so a test can also send something that is not an array.
std::string callText(int id, std::string_view name, const Json& args) {
  return Json{{"t", "call"}, {"id", id}, {"n", name}, {"a", args}}.dump();
}
std::string callById(int id, uint32_t binding, const Json& args) {
  return Json{{"t", "call"}, {"id", id}, {"b", binding}, {"a", args}}.dump();
}

class BridgeCoreTest : public ::testing::Test {
 protected:
  // The core is built from service_, so service_ is declared before it. The session is made in the
  // body, once the core exists.
  BridgeCoreTest() : core_(testTable(service_)) { session_ = core_.Connect(inbox_.Sink(), SessionTrust::kAuthenticatedPage); }
  ~BridgeCoreTest() override {
    // The gate opens first because Shutdown waits for running calls, and a call still held at the
    // gate would keep it waiting for good.
    service_.gate.Open();
    core_.Shutdown();
  }
  // Receive does not hand back the reply, so this waits for it in the inbox. Use a new id for each
  // call in a test, or Reply finds the older answer.
  Json call(int id, std::string_view name, const Json& args) {
    core_.Receive(session_, callText(id, name, args));
    return inbox_.Reply(id);
  }

  TestService service_;
  Inbox inbox_;
  BridgeCore core_;
  std::shared_ptr<BridgeSession> session_;
};

TEST_F(BridgeCoreTest, NameAndIdReachTheSameMethodAndAnswerTheSame) {
  core_.Receive(session_, callText(1, "qorv.App.Add", Json::array({40, 2})));
  core_.Receive(session_, callById(2, Fnv1a32("qorv.App.Add"), Json::array({40, 2})));
  // The two calls may finish in either order. Reply picks by id, so the test does not depend on
  // which came first.
  EXPECT_EQ(inbox_.Reply(1)["v"], 42);
  EXPECT_EQ(inbox_.Reply(2)["v"], 42);
  EXPECT_EQ(inbox_.Reply(1)["ok"], true);
  EXPECT_EQ(core_.Table().FindByName("qorv.App.Add"), core_.Table().FindById(Fnv1a32("qorv.App.Add")));
}

TEST_F(BridgeCoreTest, ArgumentsDecodePerParameter) {
  struct Case {
    const char* method;
    Json args;
    Json want;
  };
  // The sum 2^40 - 3 is 1099511627773, which shows that 64-bit values survive both ways. The
  // nested null in Pass must come back unchanged.
  const Case cases[] = {
      {"qorv.App.Echo", Json::array({"文字"}), "文字"},
      {"qorv.App.Add", Json::array({int64_t{1} << 40, -3}), (int64_t{1} << 40) - 3},
      {"qorv.App.Not", Json::array({false}), true},
      {"qorv.App.Pass", Json::array({Json{{"any", Json::array({1, nullptr})}}}), Json{{"any", Json::array({1, nullptr})}}},
      {"qorv.App.ThreadCount", Json::array({Json{{"thread_count", 12}}}), 12},
      {"qorv.App.Count", Json::array({Json::array({"a", "b", "c"})}), 3},
      {"qorv.App.Count", Json::array({nullptr}), 0},  // a list from null is empty
  };
  // Ids run from 101 to 107 here, which leaves 200 free for the single call after the loop.
  int id = 100;
  for (const auto& c : cases) {
    Json reply = call(++id, c.method, c.args);
    EXPECT_EQ(reply["ok"], true) << c.method << " " << reply.dump();
    EXPECT_EQ(reply["v"], c.want) << c.method << " " << c.args.dump();
  }
  // A missing reference arrives as none, which this method refuses.
  Json none = call(200, "qorv.App.ThreadCount", Json::array({nullptr}));
  EXPECT_EQ(none["err"]["message"], "no config");
}

TEST_F(BridgeCoreTest, AWronglyTypedArgumentIsAnErrorNamingIt) {
  struct Case {
    const char* method;
    Json args;
    std::string message;
  };
  // 1 << 31 is 2147483648, one more than an int32 can hold. Arguments are counted from 1 but list
  // elements from 0, so the 5 in ["a", 5] is element 1 of argument 1.
  const Case cases[] = {
      {"qorv.App.Not", Json::array({"yes"}), "qorv.App.Not: argument 1 (flag): want bool, got string \"yes\""},
      {"qorv.App.Add", Json::array({1, 2.5}), "qorv.App.Add: argument 2 (b): want int, got number 2.5"},
      {"qorv.App.Add", Json::array({1, int64_t{1} << 31}), "qorv.App.Add: argument 2 (b): want int, got number 2147483648 (out of range)"},
      {"qorv.App.Add", Json::array({"1", 2}), "qorv.App.Add: argument 1 (a): want int64, got string \"1\""},
      {"qorv.App.Echo", Json::array({nullptr}), "qorv.App.Echo: argument 1 (text): want string, got null"},
      {"qorv.App.Count", Json::array({Json::array({"a", 5})}), "qorv.App.Count: argument 1 (ids): element 1: want string, got number 5"},
      {"qorv.App.Count", Json::array({"a"}), "qorv.App.Count: argument 1 (ids): want array, got string \"a\""},
      {"qorv.App.ThreadCount", Json::array({Json{{"thread_count", "many"}}}),
       "qorv.App.ThreadCount: argument 1 (options): json: cannot unmarshal string into field thread_count of type integer"},
      {"qorv.App.ThreadCount", Json::array({5}), "qorv.App.ThreadCount: argument 1 (options): want object, got number 5"},
      {"qorv.App.Add", Json::array({1}), "qorv.App.Add: want 2 arguments, got 1"},
      {"qorv.App.Add", Json::array({1, 2, 3}), "qorv.App.Add: want 2 arguments, got 3"},
      {"qorv.App.Add", Json{{"a", 1}}, "qorv.App.Add: the arguments must be an array, got object"},
  };
  int id = 300;
  for (const auto& c : cases) {
    Json reply = call(++id, c.method, c.args);
    EXPECT_EQ(reply["ok"], false) << c.method;
    EXPECT_EQ(reply["err"]["message"], c.message) << c.args.dump();
    // Argument errors still carry a cause, as an empty object, so the page can read it without
    // first testing for it.
    EXPECT_EQ(reply["err"]["cause"], Json::object());
  }
}

TEST_F(BridgeCoreTest, ErrorsCarryTheCodedRecordOrAnEmptyCause) {
  Json plain = call(1, "qorv.App.PlainFailure", Json::array());
  // Comparing the whole reply also shows that it has no "v" beside the error.
  EXPECT_EQ(plain, Json::parse(R"({"t":"ret","id":1,"ok":false,"err":{"message":"任务不存在: 42","cause":{}}})"));

  Json coded = call(2, "qorv.App.CodedFailure", Json::array());
  EXPECT_EQ(coded["ok"], false);
  const Json& cause = coded["err"]["cause"];
  EXPECT_EQ(cause["code"], "BT_ENGINE_ERROR");
  EXPECT_EQ(cause["operation"], "start_bt_task");
  EXPECT_EQ(cause["task_id"], "abc");
  EXPECT_EQ(cause["path"], "/data/x");
  EXPECT_EQ(cause["message"], "engine stopped");
  // The message names only the code, the operation and the text. The task id and the path are
  // found in the cause alone.
  EXPECT_EQ(coded["err"]["message"], "BT_ENGINE_ERROR (start_bt_task): engine stopped");
}

TEST_F(BridgeCoreTest, AThrowingMethodAnswersThePanicTextAndTheBridgeGoesOn) {
  Json reply = call(1, "qorv.App.Throws", Json::array());
  // The text of a std::exception follows "panic: "; other thrown types give "unknown exception".
  EXPECT_EQ(reply["err"]["message"], "qorv.App.Throws: panic: boom");
  EXPECT_EQ(reply["err"]["cause"], Json::object());
  Json other = call(2, "qorv.App.ThrowsOther", Json::array());
  EXPECT_EQ(other["err"]["message"], "qorv.App.ThrowsOther: panic: unknown exception");
  // The same session must still be served after two methods have thrown.
  EXPECT_EQ(call(3, "qorv.App.Echo", Json::array({"still here"}))["v"], "still here");
}

TEST_F(BridgeCoreTest, LongCallsDoNotHoldUpAShortOne) {
  constexpr int kLong = 32;
  for (int i = 0; i < kLong; ++i) core_.Receive(session_, callText(1000 + i, "qorv.App.Long", Json::array()));
  // Returns only when all 32 calls are inside their method at once, which needs as many threads.
  // Without this wait the short call could run before the long ones had begun.
  service_.gate.AwaitWaiting(kLong);
  // All 32 are blocked in their method; a short call still answers.
  EXPECT_EQ(call(1, "qorv.App.Echo", Json::array({"quick"}))["v"], "quick");
  for (const auto& m : inbox_.All()) EXPECT_NE(m["id"], 1000) << "a long call answered before its gate opened";
  service_.gate.Open();
  // The order in which the long calls finish is open, so each reply is awaited by its own id.
  for (int i = 0; i < kLong; ++i) EXPECT_EQ(inbox_.Reply(1000 + i)["ok"], true);
}

TEST_F(BridgeCoreTest, MalformedAndUnknownCallsAreAnsweredWhenTheyCarryAnId) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The ids follow the position in the list, from 1 to 5, as the loop expects. -1 and 4294967296,
  // which is 2^32, lie just outside the unsigned 32-bit range on either side.
  const Case cases[] = {
      {R"({"t":"call","id":1,"n":"qorv.App.Nope","a":[]})", "bridge: unknown method \"qorv.App.Nope\""},
      {R"({"t":"call","id":2,"b":12345,"a":[]})", "bridge: unknown binding id 12345"},
      {R"({"t":"call","id":3,"b":-1,"a":[]})", "bridge: binding id must be a 32-bit unsigned integer, got -1"},
      {R"({"t":"call","id":4,"b":4294967296,"a":[]})", "bridge: binding id must be a 32-bit unsigned integer, got 4294967296"},
      {R"({"t":"call","id":5,"a":[]})", "bridge: unknown no method"},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    core_.Receive(session_, cases[i].text);
    EXPECT_EQ(inbox_.Reply(i + 1)["err"]["message"], cases[i].message) << cases[i].text;
  }
  // Without an id, or not JSON at all, nothing can be answered.
  const size_t before = inbox_.All().size();
  // None of these four adds a message. The call with id 99 is sent after them and awaited, so the
  // count may grow by exactly one.
  core_.Receive(session_, R"({"t":"call","n":"qorv.App.Echo","a":["x"]})");
  core_.Receive(session_, "not json");
  core_.Receive(session_, R"({"t":"nonsense"})");
  core_.Receive(session_, "[1,2]");
  EXPECT_EQ(call(99, "qorv.App.Echo", Json::array({"after"}))["v"], "after");
  EXPECT_EQ(inbox_.All().size(), before + 1);
  // A call without "a" has no arguments.
  EXPECT_EQ(inbox_.Reply(99)["ok"], true);
  core_.Receive(session_, R"({"t":"call","id":"s-1","n":"qorv.App.PlainFailure"})");
  Json text_id;
  // The id is a string here and must come back as one. Reply takes only numbers, so the loop looks
  // through the inbox until the answer is there.
  for (;;) {
    for (const auto& m : inbox_.All()) {
      if (m["id"] == "s-1") text_id = m;
    }
    if (!text_id.is_null()) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(text_id["err"]["message"], "任务不存在: 42");
}

TEST_F(BridgeCoreTest, PrivilegedMethodsAnswerOnlyAnAuthenticatedPage) {
  // A second inbox keeps the two sessions apart, so the replies of one cannot be taken for those
  // of the other.
  Inbox other;
  auto untrusted = core_.Connect(other.Sink(), SessionTrust::kUnauthenticated);
  core_.Receive(untrusted, callText(1, "qorv.App.Touch", Json::array()));
  EXPECT_EQ(other.Reply(1)["err"]["message"], "qorv.App.Touch: refused: the page is not authenticated");
  // A session without trust loses only the privileged methods; the others still answer it.
  core_.Receive(untrusted, callText(2, "qorv.App.Echo", Json::array({"x"})));
  EXPECT_EQ(other.Reply(2)["v"], "x");
  EXPECT_EQ(call(3, "qorv.App.Touch", Json::array())["ok"], true);
}

TEST(BridgeCorePool, CallsBeyondTheBoundAreRefusedAtOnce) {
  TestService service;
  Inbox inbox;
  // The service and the inbox are declared before the core, so they are still there while it is
  // destroyed. The small bound lets four blocked calls fill it.
  BridgeCore core(testTable(service), BridgeOptions{.max_in_flight = 4});
  auto session = core.Connect(inbox.Sink(), SessionTrust::kAuthenticatedPage);
  for (int i = 1; i <= 4; ++i) core.Receive(session, callText(i, "qorv.App.Long", Json::array()));
  // All four places must be taken before the fifth call goes out, or Echo could still find one
  // free.
  service.gate.AwaitWaiting(4);
  core.Receive(session, callText(5, "qorv.App.Echo", Json::array({"x"})));
  // The call is refused, not queued: this reply arrives while the gate is still closed.
  EXPECT_EQ(inbox.Reply(5)["err"]["message"], "qorv.App.Echo: refused: 4 calls are already in flight");
  service.gate.Open();
  // The sixth call is sent only after the four replies are in, when the long calls have left the
  // gate.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(inbox.Reply(i)["ok"], true);
  // Once they are done the threads serve new calls; the pool did not grow.
  core.Receive(session, callText(6, "qorv.App.Echo", Json::array({"y"})));
  EXPECT_EQ(inbox.Reply(6)["v"], "y");
}

TEST(BridgeCorePool, ShutdownWaitsForRunningCallsAndRefusesNewOnes) {
  TestService service;
  Inbox inbox;
  auto core = std::make_unique<BridgeCore>(testTable(service));
  auto session = core->Connect(inbox.Sink(), SessionTrust::kAuthenticatedPage);
  core->Receive(session, callText(1, "qorv.App.Long", Json::array()));
  service.gate.AwaitWaiting(1);
  // Shutdown blocks this thread until the long call ends, so another thread has to open the gate.
  std::thread opener([&] { service.gate.Open(); });
  core->Shutdown();  // returns only once the long call has answered
  opener.join();
  EXPECT_EQ(inbox.Reply(1)["ok"], true);
  core->Receive(session, callText(2, "qorv.App.Echo", Json::array({"late"})));
  // A call after Shutdown is refused with the text of a full pool. It names the default bound of
  // 256, although no call is running any more.
  EXPECT_EQ(inbox.Reply(2)["err"]["message"], "qorv.App.Echo: refused: 256 calls are already in flight");
}

TEST_F(BridgeCoreTest, EventsGoToTheCurrentWindowOrAreDropped) {
  // Connecting alone does not make a session the window that gets events; SetWindow does. Until
  // then Emit returns false and keeps nothing for later.
  EXPECT_FALSE(core_.Emit("task_updated", Json{{"id", "1"}}));  // no window yet
  core_.SetWindow(session_);
  auto emitter = core_.EventEmitter();
  emitter("app_log", "一行");
  EXPECT_TRUE(core_.Emit("tasks_updated", Json::array()));
  // Read without waiting, so both events must have reached the sink before the emitting calls
  // returned.
  auto all = inbox_.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], Json::parse(R"({"t":"ev","name":"app_log","data":"一行"})"));
  EXPECT_EQ(all[1]["name"], "tasks_updated");

  // Disconnecting the window's session clears the window too, so later events are dropped and a
  // direct Send on the session reports false.
  core_.Disconnect(session_);
  EXPECT_FALSE(core_.HasWindow());
  EXPECT_FALSE(core_.Emit("task_updated", Json::object()));
  EXPECT_FALSE(session_->Send("{}"));
  EXPECT_EQ(inbox_.All().size(), 2u);
}

TEST_F(BridgeCoreTest, RepliesToADisconnectedPageAreDropped) {
  core_.Receive(session_, callText(1, "qorv.App.Long", Json::array()));
  service_.gate.AwaitWaiting(1);
  // The page leaves while its call is still held at the gate, so the reply can only be made after
  // the disconnect.
  core_.Disconnect(session_);
  service_.gate.Open();
  // Waits until the call has finished. Without it the inbox could look empty just because the
  // reply was not ready. The fixture's destructor opens the gate and shuts down again, so both
  // must bear being repeated.
  core_.Shutdown();
  EXPECT_TRUE(inbox_.All().empty());
}

TEST(BridgeCorePageEvents, ReachTheirListenerWithTheirData) {
  TestService service;
  BridgeCore core(testTable(service));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> consumed;
  core.OnPageEvent("bt_external_source_consumed", [&](const Json& data) {
    std::lock_guard lock(mu);
    consumed.push_back(data);
    cv.notify_all();
  });
  // This listener fails first, and the events sent after it must still reach theirs.
  core.OnPageEvent("bt_external_source_ready", [](const Json&) { throw std::runtime_error("listener failed"); });
  Inbox inbox;
  auto session = core.Connect(inbox.Sink(), SessionTrust::kAuthenticatedPage);
  core.Receive(session, R"({"t":"emit","name":"bt_external_source_ready"})");
  core.Receive(session, R"({"t":"emit","name":"not_listened_to","data":1})");
  core.Receive(session, R"({"t":"emit","name":"bt_external_source_consumed","data":"3"})");
  // An event without "data" reaches its listener as null.
  core.Receive(session, R"({"t":"emit","name":"bt_external_source_consumed"})");
  {
    std::unique_lock lock(mu);
    // Listeners may run on another thread, so the test waits for both deliveries. The event nobody
    // listens to adds nothing to the count.
    cv.wait(lock, [&] { return consumed.size() == 2; });
  }
  // The two events may arrive in either order. Sorted by their JSON text, "3" with its opening
  // quote comes before null, which fixes the positions checked below.
  std::sort(consumed.begin(), consumed.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  EXPECT_EQ(consumed[0], "3");
  EXPECT_TRUE(consumed[1].is_null());
  // Events are not answered.
  core.Shutdown();
  EXPECT_TRUE(inbox.All().empty());
}

TEST(BridgeReplies, TextThatIsNotUTF8IsReplacedRatherThanLost) {
  // The byte 0xFF never occurs in valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and
  // the text around it is kept, so the page still gets a reply it can parse.
  const std::string reply = ReplyOk(Json(1), Json(std::string("bad \xff byte")));
  EXPECT_EQ(Json::parse(reply)["v"], "bad \xEF\xBF\xBD byte");
  // Error texts need the same care, for instance when they quote a path whose bytes are not UTF-8.
  const std::string err = ReplyError(Json(2), Error::New("path \xfe"));
  EXPECT_EQ(Json::parse(err)["err"]["message"], "path \xEF\xBF\xBD");
}

}  // namespace
}  // namespace qorv::ui
