// The task methods of the aria2 server, driven over HTTP against an
// in-memory backend: status records, paging, control and task creation.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logger.h"
#include "remote/aria2_add.h"
#include "remote/aria2_fake_backend.h"
#include "remote/aria2_rpc_server.h"
#include "remote/aria2_rpc_test_util.h"
#include "remote/aria2_status.h"
#include "remote/compact_json.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;
using downloader::TaskStatus;
using ::testing::HasSubstr;
using testing::FakeAria2Backend;

// Each test gets a fresh backend and a server on a free port. Requests travel over real HTTP, so
// parameter parsing and the token check are covered too, while results are read straight from the
// backend.
class Aria2MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeAria2Backend>();
    server_ = std::make_unique<Aria2RPCServer>(backend_);
    ASSERT_TRUE(server_->Start(0));
    port_ = testing::portOf(server_->ListenAddress());
  }

  // The creation time is given in seconds because listings sort by it. The returned pointer is the
  // one kept in the map, so a test can still change the task afterwards.
  downloader::TaskPtr addTask(const std::string& id, TaskStatus status, int64_t created_seconds) {
    auto t = downloader::NewDownloadTask(id, "http://h/" + id, "/d/sub/" + id + ".bin",
                                         WallTime(std::chrono::seconds(created_seconds)));
    t->Status = status;
    std::lock_guard lock(backend_->mu);
    backend_->tasks[id] = t;
    return t;
  }

  // The token must be the first parameter and match the one that the fake backend sets in its
  // constructor.
  Json call(const std::string& method, Json params) {
    params.insert(params.begin(), "token:secret");
    return testing::rpcCall(port_, method, std::move(params));
  }

  // Works on lists of records. The order is kept because the paging cases compare it.
  std::vector<std::string> gids(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& r : reply["result"]) out.push_back(r.value("gid", ""));
    return out;
  }

  std::shared_ptr<FakeAria2Backend> backend_;
  std::unique_ptr<Aria2RPCServer> server_;
  int port_ = 0;
};

// Speeds are cut to whole bytes, so 0.5 becomes "0". Negative values and NaN also give "0". The
// value 9223372036854775808.0 is one above the largest 64-bit integer and would overflow if
// converted, so it is held at the maximum, as is infinity.
TEST(Aria2StatusTest, SpeedTexts) {
  const std::pair<double, const char*> cases[] = {
      {1234.9, "1234"}, {0, "0"}, {-5, "0"}, {std::nan(""), "0"},
      {9223372036854775808.0, "9223372036854775807"}, {INFINITY, "9223372036854775807"}, {0.5, "0"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(aria2Speed(v), want) << v;
}

TEST(Aria2StatusTest, RecordsAreTextsInKeyOrder) {
  auto t = downloader::NewDownloadTask("42", "http://h/a?x=<y>", "/d/sub/../a.bin");
  t->Status = TaskStatus::kFailed;
  t->TotalSize = 100;
  t->Downloaded = 150;
  t->Speed = 2048.7;
  t->ErrorMessage = "boom";
  EXPECT_EQ(CompactJsonEncode(aria2DownloadStatus(*t)),
            R"({"completedLength":"100","dir":"/d","downloadSpeed":"2048","errorCode":"1","errorMessage":"boom",)"
            R"("files":[{"completedLength":"100","index":"1","length":"100","path":"/d/sub/../a.bin",)"
            R"("selected":"true","uris":[{"status":"used","uri":"http://h/a?x=\u003cy\u003e"}]}],)"
            R"("gid":"42","status":"error","totalLength":"100","uploadLength":"0","uploadSpeed":"0"})");

  // The error text "boom" is still set, so the missing error keys below must follow from the
  // status.
  t->Status = TaskStatus::kCompleted;
  // An unknown total is shown as 0. The cap must not apply then, or the 77 bytes already received
  // would be reported as 0 too.
  t->TotalSize = -1;
  t->Downloaded = 77;
  // An empty path gives the folder "." and not an empty text.
  t->Path = "";
  Json rec = aria2DownloadStatus(*t);
  EXPECT_FALSE(rec.contains("errorCode"));
  EXPECT_FALSE(rec.contains("errorMessage"));
  EXPECT_EQ(rec["totalLength"], "0");
  EXPECT_EQ(rec["completedLength"], "77");
  EXPECT_EQ(rec["dir"], ".");
  EXPECT_EQ(rec["status"], "complete");

  const std::pair<TaskStatus, const char*> statuses[] = {
      {TaskStatus::kDownloading, "active"}, {TaskStatus::kProbing, "active"}, {TaskStatus::kMerging, "active"},
      {TaskStatus::kQueued, "waiting"},     {TaskStatus::kPaused, "paused"},  {TaskStatus::kCompleted, "complete"},
      {TaskStatus::kFailed, "error"},
  };
  for (const auto& [s, want] : statuses) EXPECT_EQ(aria2DownloadStatusName(s), want);
}

// The overload that takes keys builds only what was asked for. Filtering the whole record is the
// reference it must match byte for byte, so a new key has to be added to both ways. An empty key
// list means the whole record, whereas a list of unknown keys gives an empty one.
TEST(Aria2StatusTest, RecordsOfTheAskedKeysAreTheFilteredWholeRecords) {
  auto t = downloader::NewDownloadTask("42", "http://h/a", "/d/a.bin");
  t->TotalSize = 100;
  t->Downloaded = 40;
  t->ErrorMessage = "boom";
  using Keys = std::vector<std::string>;
  const Keys cases[] = {
      {},
      {"gid"},
      {"status", "gid", "totalLength"},  // asked out of order: the record's order stays
      {"files", "dir", "completedLength"},
      {"errorCode", "errorMessage", "uploadSpeed", "uploadLength", "downloadSpeed"},
      {"gid", "gid"},                    // once
      {"bittorrent", "nonsense"},        // no such keys: an empty record
  };
  // Both statuses are needed because the error keys exist only in a failed task's record: asking
  // for errorCode on the paused one must yield nothing.
  for (TaskStatus status : {TaskStatus::kPaused, TaskStatus::kFailed}) {
    t->Status = status;
    for (const auto& keys : cases) {
      SCOPED_TRACE(::testing::Message() << ToString(status) << " " << ::testing::PrintToString(keys));
      EXPECT_EQ(CompactJsonEncode(aria2DownloadStatus(*t, keys)),
                CompactJsonEncode(aria2FilterKeys(aria2DownloadStatus(*t), keys)));
    }
  }
}

// The GID is trimmed, so " 5 " finds task 5. Unknown, empty and non-text keys are passed over
// without an error.
TEST_F(Aria2MethodsTest, TellStatusFiltersKeys) {
  addTask("5", TaskStatus::kPaused, 10);
  EXPECT_EQ(call("aria2.tellStatus", Json::array({" 5 ", {"status", "gid", "nosuch", "", 3}}))["result"],
            Json::parse(R"({"gid":"5","status":"paused"})"));
  // A list with only unknown keys gives an empty record, not the whole one.
  EXPECT_EQ(call("aria2.tellStatus", Json::array({"5", {"nosuch"}}))["result"], Json::object());
  // A key list that is not an array is ignored, so the full record comes back. It has nine keys,
  // because a paused task has no error keys.
  EXPECT_EQ(call("aria2.tellStatus", Json::array({"5", "gid"}))["result"].size(), 9u);
}

// The waiting tasks are a, b, d and g. Offset -1 counts from the end and gives g, while -10
// reaches before the start and is held at 0, so a count of 2 gives a and b. Offsets may be texts,
// a missing count means all the rest, and an offset at or past the end gives an empty list.
TEST_F(Aria2MethodsTest, ListingsPageOldestFirst) {
  addTask("a", TaskStatus::kQueued, 10);
  addTask("b", TaskStatus::kPaused, 20);
  addTask("c", TaskStatus::kDownloading, 30);
  addTask("d", TaskStatus::kQueued, 40);
  addTask("f", TaskStatus::kCompleted, 50);
  // Added after f though it must be listed first, so the result cannot come from the order of
  // insertion.
  addTask("e", TaskStatus::kFailed, 50);  // same time: byte order of the GIDs
  addTask("g", TaskStatus::kPaused, 60);
  struct Case {
    std::string method;
    Json params;
    std::vector<std::string> want;
  } cases[] = {
      {"aria2.tellActive", Json::array(), {"c"}},
      {"aria2.tellWaiting", Json::array(), {"a", "b", "d", "g"}},
      {"aria2.tellWaiting", Json::array({-1, 1}), {"g"}},
      {"aria2.tellWaiting", Json::array({-10, 2}), {"a", "b"}},
      {"aria2.tellWaiting", Json::array({0, 0}), {}},
      {"aria2.tellWaiting", Json::array({"2"}), {"d", "g"}},
      {"aria2.tellWaiting", Json::array({4, 10}), {}},
      {"aria2.tellWaiting", Json::array({1, 2, {"gid"}}), {"b", "d"}},
      {"aria2.tellStopped", Json::array({0, 1000}), {"e", "f"}},
      {"aria2.tellStopped", Json::array({1}), {"f"}},
  };
  for (const auto& c : cases) {
    Json reply = call(c.method, c.params);
    ASSERT_TRUE(reply["result"].is_array()) << reply.dump();
    EXPECT_EQ(gids(reply), c.want) << c.method << " " << c.params.dump();
  }
  // With offset 1 and count 1 only b remains, and the comparison of the whole reply shows that the
  // key filter applies inside lists too.
  Json only = call("aria2.tellWaiting", Json::array({1, 1, {"gid", "status"}}))["result"];
  EXPECT_EQ(only, Json::parse(R"([{"gid":"b","status":"paused"}])"));
}

// Each method answers with the GID it was given. The status reads "active" straight after unpause
// because the fake changes it within the call.
TEST_F(Aria2MethodsTest, ControlMethodsAnswerTheGID) {
  addTask("9", TaskStatus::kPaused, 1);
  addTask("10", TaskStatus::kPaused, 2);
  EXPECT_EQ(call("aria2.pause", Json::array({"9"}))["result"], "9");
  EXPECT_EQ(call("aria2.unpause", Json::array({"9"}))["result"], "9");
  EXPECT_EQ(call("aria2.tellStatus", Json::array({"9", {"status"}}))["result"]["status"], "active");
  EXPECT_EQ(call("aria2.remove", Json::array({"9"}))["result"], "9");
  EXPECT_EQ(call("aria2.forceRemove", Json::array({"10"}))["result"], "10");
  EXPECT_EQ(call("aria2.tellStatus", Json::array({"9"}))["error"]["message"], "GID 不存在: 9");
  std::lock_guard lock(backend_->mu);
  // Both remove and forceRemove pass false, so the files stay on disk. The failed tellStatus
  // leaves no trace, as reads are not recorded.
  EXPECT_EQ(backend_->calls,
            (std::vector<std::string>{"pause 9", "start 9", "delete 9 false", "delete 10 false"}));
}

// The manager's message reaches the caller unchanged, without the prefix that a failed creation
// gets.
TEST_F(Aria2MethodsTest, UnpauseFailureIsCodeOne) {
  addTask("9", TaskStatus::kPaused, 1);
  backend_->start_error = Error::New("下载上下文未初始化，请先完成应用启动");
  Json reply = call("aria2.unpause", Json::array({"9"}));
  EXPECT_EQ(reply["error"]["code"], 1);
  EXPECT_EQ(reply["error"]["message"], "下载上下文未初始化，请先完成应用启动");
}

// Of the two URLs only the first is used, trimmed. Header lines are split at the first colon,
// which keeps "12:30:00" whole. Referer, User-Agent and Cookie go to fields of their own, whatever
// their case, and must not appear again in Headers.
TEST_F(Aria2MethodsTest, AddUriBuildsTheRequestOptions) {
  backend_->settings.DefaultThreads = 12;
  backend_->settings.DefaultSmartChunking = true;
  backend_->settings.Aria2AutoStart = false;
  Json options = {{"out", " report.pdf "}, {"dir", "/data/in"}, {"split", "16"},
                  {"header", {"referer: http://r/", "User-Agent: UA/2", "Cookie: a=b; c=d",
                              "X-Time: 12:30:00", "X-Empty:"}}};
  Json reply = call("aria2.addUri", Json::array({{" http://h/a.pdf ", "http://mirror/a.pdf"}, options}));
  ASSERT_EQ(reply["result"], "1000") << reply.dump();
  std::lock_guard lock(backend_->mu);
  ASSERT_EQ(backend_->created.size(), 1u);
  const auto& c = backend_->created[0];
  EXPECT_EQ(c.url, "http://h/a.pdf");
  EXPECT_EQ(c.save_path, "/data/in");
  EXPECT_EQ(c.config.FileName, "report.pdf");
  EXPECT_EQ(c.config.Referer, "http://r/");
  EXPECT_EQ(c.config.UserAgent, "UA/2");
  EXPECT_EQ(c.config.Cookie, "a=b; c=d");
  // A header with nothing after its colon is kept with an empty value.
  EXPECT_EQ(c.config.Headers, (std::map<std::string, std::string>{{"X-Empty", ""}, {"X-Time", "12:30:00"}}));
  // The split option asks for 16, but the thread count follows the setting of 12.
  EXPECT_EQ(c.config.ThreadCount, 12);
  EXPECT_TRUE(c.config.SmartChunking);
  EXPECT_TRUE(c.config.HedgedRequestEnabled);
  EXPECT_EQ(c.config.ConnectionTimeout, 10s);
  EXPECT_EQ(c.config.ReadTimeout, 30s);
  EXPECT_EQ(c.config.BufferSize, 65536);
  EXPECT_EQ(c.config.TLSFingerprint, "chrome");
  EXPECT_TRUE(c.config.ValidateCertificate);
  EXPECT_TRUE(c.config.FTPPassiveMode);
  EXPECT_EQ(c.config.NetworkProtocol, "auto");
  EXPECT_EQ(c.config.SpeedLimit, 0);
  // Auto start off: never started, but the window comes forward.
  EXPECT_EQ(backend_->calls, std::vector<std::string>{"activate"});
}

// Every case must fail before the manager is asked for anything. The texts with a NUL are built
// with an explicit length, since a plain literal would end at the NUL. The literal "a\x01" "b" is
// in two parts because a hex escape would otherwise take the b as a further digit.
TEST_F(Aria2MethodsTest, AddUriRefusesBadParametersAndOptions) {
  struct Case {
    const char* name;
    Json params;
    std::string message;
  } cases[] = {
      {"no uris", Json::array(), "未提供下载链接"},
      {"empty list", Json::array({Json::array()}), "未提供下载链接"},
      {"not a list", Json::array({"http://h/a"}), "下载链接参数必须是数组"},
      {"null list", Json::array({nullptr}), "下载链接参数必须是数组"},
      {"blank second", Json::array({{"http://h/a", " "}}), "下载链接必须是非空字符串"},
      {"options not object", Json::array({{"http://h/a"}, "x"}), "options 参数必须是对象"},
      {"header without colon", Json::array({{"http://h/a"}, {{"header", "Bad Line"}}}),
       "请求头格式无效: \"Bad Line\""},
      {"empty header name", Json::array({{"http://h/a"}, {{"header", " : v"}}}), "请求头名不能为空"},
      {"header number", Json::array({{"http://h/a"}, {{"header", 5}}}), "header 选项必须是字符串或字符串数组"},
      {"header array of numbers", Json::array({{"http://h/a"}, {{"header", {1}}}}), "header 数组只能包含字符串"},
      {"header with CRLF", Json::array({{"http://h/a"}, {{"header", "X-A: 1\r\nHost: evil"}}}),
       "请求头不能包含换行符"},
      {"header with LF", Json::array({{"http://h/a"}, {{"header", {"X-A: 1\nX-B: 2"}}}}), "请求头不能包含换行符"},
      {"out with NUL", Json::array({{"http://h/a"}, {{"out", std::string("a\0/b", 4)}}}),
       "out 不能包含 NUL 字符: \"a\\x00/b\""},
      {"dir with NUL", Json::array({{"http://h/a"}, {{"dir", std::string("/d\0x", 4)}}}),
       "dir 不能包含 NUL 字符: \"/d\\x00x\""},
      {"out with a control character", Json::array({{"http://h/a"}, {{"out", "a\x01" "b"}}}),
       "out 不能包含控制字符: \"a\\x01b\""},
      {"dir with a line break", Json::array({{"http://h/a"}, {{"dir", "/d\nx"}}}), "dir 不能包含控制字符: \"/d\\nx\""},
      {"pause number", Json::array({{"http://h/a"}, {{"pause", 2}}}), "pause 必须是 true 或 false"},
      {"pause null", Json::array({{"http://h/a"}, {{"pause", nullptr}}}), "pause 必须是 true 或 false"},
  };
  for (const auto& c : cases) {
    Json reply = call("aria2.addUri", c.params);
    EXPECT_EQ(reply["error"]["code"], 1) << c.name;
    EXPECT_EQ(reply["error"]["message"], c.message) << c.name;
  }
  std::lock_guard lock(backend_->mu);
  // Nothing was created and no event was sent: a malformed request is answered only to its caller
  // and not shown in the UI.
  EXPECT_TRUE(backend_->created.empty());
  EXPECT_TRUE(backend_->events.empty());
}

// The surrounding blanks are the one thing removed.
TEST_F(Aria2MethodsTest, OutAndDirReachTheManagerAsWritten) {
  // The manager keeps the last element of a file name and refuses a
  // relative folder itself; nothing is rewritten or refused on the way.
  Json reply = call("aria2.addUri", Json::array({{"http://h/a"}, {{"out", " ../../etc/passwd "}, {"dir", "downloads"}}}));
  ASSERT_TRUE(reply["result"].is_string()) << reply.dump();
  std::lock_guard lock(backend_->mu);
  ASSERT_EQ(backend_->created.size(), 1u);
  EXPECT_EQ(backend_->created[0].config.FileName, "../../etc/passwd");
  EXPECT_EQ(backend_->created[0].save_path, "downloads");
}

// The start happens only if the setting allows it and pause is not true. A pause of false does not
// override a setting that is off. The texts "yes", "1" and " TRUE " count as true and the number 0
// as false.
TEST_F(Aria2MethodsTest, AutoStartFollowsSettingsAndPause) {
  struct Case {
    bool auto_start;
    Json pause;  // null: option absent
    bool started;
  } cases[] = {
      {true, nullptr, true}, {false, nullptr, false}, {true, true, false}, {true, "yes", false},
      {true, "1", false},    {true, " TRUE ", false}, {true, false, true}, {true, "no", true},
      {false, false, false}, {true, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    backend_->settings.Aria2AutoStart = c.auto_start;
    Json options = Json::object();
    // A null in the table stands for "not sent". Sent as a value it would be refused.
    if (!c.pause.is_null()) options["pause"] = c.pause;
    // The counter gives each case a new URL, since a repeated one would be answered as a
    // duplicate.
    Json reply = call("aria2.addUri", Json::array({{"http://h/" + std::to_string(n++)}, options}));
    ASSERT_TRUE(reply["result"].is_string()) << reply.dump();
    std::string gid = reply["result"];
    // The start runs as background work of the backend, handed over before
    // the reply: once that work has ended, a start that never came is
    // known not to come.
    backend_->JoinBackground();
    std::lock_guard lock(backend_->mu);
    const bool started =
        std::find(backend_->calls.begin(), backend_->calls.end(), "start " + gid) != backend_->calls.end();
    EXPECT_EQ(started, c.started) << c.auto_start << " " << c.pause.dump();
  }
}

// Three ways to fail are sent in turn and their events compared in the same order: a duplicate, a
// creation error, and a magnet without a metadata service.
TEST_F(Aria2MethodsTest, DuplicatesAndCreationFailuresReachTheUI) {
  addTask("1", TaskStatus::kCompleted, 1);  // url http://h/1
  LogCapture logs;
  // The blanks around the URL must go before the duplicate check, which compares exact texts. The
  // event then carries the trimmed URL.
  Json dup = call("aria2.addUri", Json::array({{" http://h/1 "}}));
  EXPECT_EQ(dup["error"]["message"], "任务已存在");
  EXPECT_TRUE(logs.Contains("[Aria2RPC] 发现重复任务，跳过添加: http://h/1"));

  backend_->create_error = Error::New("探测失败");
  Json failed = call("aria2.addUri", Json::array({{"http://h/new"}}));
  EXPECT_EQ(failed["error"]["message"], "创建任务失败: 探测失败");

  // The scheme is recognised in any case. With bt_facade off the magnet fails at its first step,
  // and that failure is reported as an event as well.
  Json magnet = call("aria2.addUri", Json::array({{"MAGNET:?xt=urn:btih:abc"}}));
  EXPECT_EQ(magnet["error"]["message"], "BT_METADATA_SERVICE_CLOSED (start_magnet_inspection): BT 元数据服务未初始化");

  std::lock_guard lock(backend_->mu);
  ASSERT_EQ(backend_->events.size(), 3u);
  EXPECT_EQ(backend_->events[0].first, "aria2_task_exists");
  EXPECT_EQ(backend_->events[0].second, "http://h/1");
  EXPECT_EQ(backend_->events[1].first, "aria2_task_error");
  EXPECT_EQ(CompactJsonEncode(backend_->events[1].second), R"({"error":"探测失败","url":"http://h/new"})");
  EXPECT_EQ(backend_->events[2].second["url"], "MAGNET:?xt=urn:btih:abc");
  // The window comes forward only for a task that was added, so none of these failures may raise
  // it.
  EXPECT_EQ(std::count(backend_->calls.begin(), backend_->calls.end(), "activate"), 0);
}

TEST_F(Aria2MethodsTest, TheUIEventsShowNoURLPassword) {
  // The page shows these URLs in toasts that can be copied, like log lines.
  addTask("1", TaskStatus::kCompleted, 1)->URL = "ftp://user:secret@h/1";
  call("aria2.addUri", Json::array({{"ftp://user:secret@h/1"}}));
  backend_->create_error = Error::New("探测失败");
  call("aria2.addUri", Json::array({{"http://a:b@h/new?next=http%3A%2F%2Fc%3Ad%40h2"}}));

  std::lock_guard lock(backend_->mu);
  ASSERT_EQ(backend_->events.size(), 2u);
  EXPECT_EQ(backend_->events[0].first, "aria2_task_exists");
  EXPECT_EQ(backend_->events[0].second, "ftp://user:xxxxx@h/1");
  EXPECT_EQ(backend_->events[1].first, "aria2_task_error");
  // The password inside the percent-encoded URL in the query is masked too, and the rest of that
  // query keeps its encoding.
  EXPECT_EQ(backend_->events[1].second["url"], "http://a:xxxxx@h/new?next=http%3A%2F%2Fc%3Axxxxx%40h2");
}

// The cases run from a missing parameter to a text that decodes properly and reaches the backend.
// Line breaks inside the base64 are skipped, while other bad characters are reported with their
// 0-based position: the $ in "ab$d" is byte 2.
TEST_F(Aria2MethodsTest, AddTorrentChecksTheMetainfoText) {
  // The limit of 20971520 bytes gives 27962028 + 4 characters here, one group of four more than
  // the longest text that a file within the limit can need.
  std::string big((kAria2MaxTorrentBytes + 3) / 3 * 4 + 4, 'A');
  struct Case {
    const char* name;
    Json params;
    std::string message;
  } cases[] = {
      {"absent", Json::array(), "缺少torrent metainfo参数"},
      {"blank", Json::array({" "}), "torrent metainfo参数必须是非空字符串"},
      {"bad base64", Json::array({"ab$d"}), "torrent metainfo base64 无效: illegal base64 data at input byte 2"},
      {"bad padding", Json::array({"a==="}), "torrent metainfo base64 无效: illegal base64 data at input byte 1"},
      {"options not object", Json::array({"ZDQ6aW5mb2Vl", Json::array(), 5}), "options 参数必须是对象"},
      {"valid reaches the facade", Json::array({"ZDQ6\r\naW5mb2Vl", {{"pause", true}}}),
       "BT_METADATA_SERVICE_CLOSED (inspect_torrent_bytes): BT 元数据服务未初始化"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("aria2.addTorrent", c.params)["error"]["message"], c.message) << c.name;
  }
  // Read directly: a 27 MB request body is slow to send and parse under
  // the sanitizers, and the limit is the reader's, not the transport's.
  auto too_large = handleAddTorrent(backend_, {Json(big)});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().Message(), "torrent metainfo 超过 20971520 字节");
  // Just over the limit only once decoded: 27962028 characters, 20971521 bytes.
  std::string decoded_over((kAria2MaxTorrentBytes + 1) / 3 * 4, 'A');
  auto over = handleAddTorrent(backend_, {Json(decoded_over)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "torrent metainfo 超过 20971520 字节");
  std::lock_guard lock(backend_->mu);
  // Only the torrent that reached the backend and failed there is reported. Bad base64 and
  // oversized input are answered to the caller alone.
  ASSERT_EQ(backend_->events.size(), 1u);
  EXPECT_EQ(backend_->events[0].second["url"], "torrent");
}

// Line breaks are skipped wherever they fall and an empty text decodes to an empty one. The length
// must be completed with padding, so "aGk" is refused although "aGk=" gives "hi", and two padded
// texts cannot be joined into one.
TEST(Aria2Base64Test, DecodesStandardPaddedText) {
  EXPECT_EQ(decodeAria2Base64("aGVsbG8=").value(), "hello");
  EXPECT_EQ(decodeAria2Base64("aGVs\nbG8h").value(), "hell" "o!");
  EXPECT_EQ(decodeAria2Base64("aGk=").value(), "hi");
  EXPECT_EQ(decodeAria2Base64("").value(), "");
  EXPECT_FALSE(decodeAria2Base64("aGk"));      // padding required
  EXPECT_FALSE(decodeAria2Base64("aGk=aGk=")); // nothing after padding
}

}  // namespace
}  // namespace qorv::remote
