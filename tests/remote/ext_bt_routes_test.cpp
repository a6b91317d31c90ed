// The extension API's BitTorrent routes over loopback sockets, against a
// scripted backend: upload and body limits, the wait's time limits, the
// path routes, the error-code status table and the task summary.
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manager/screenshot_client.h"
#include "remote/ext_api_server.h"
#include "remote/ext_bt_errors.h"
#include "remote/ext_bt_records.h"
#include "remote/ext_fake_backend.h"
#include "remote/ext_test_util.h"
#include "support/subprocess.h"
#include "torrent/core/error.h"

namespace qorv::remote {
namespace {

using namespace std::chrono_literals;
using testing::ExtReply;
using testing::FakeExtBackend;

// Equals 20 * 1024 * 1024. The tests below hold the limit to the byte: a file of this size is
// accepted, one of 20971521 bytes is refused, and the number appears in the expected error text.
constexpr size_t kMaxTorrent = 20971520;

// Meta.Files stays empty, so a create request that names no files passes the coverage check
// against this preview. The expiry is a constant, which keeps the record the same on every run.
ExtBTPreview samplePreview(std::string token = "pv-1") {
  ExtBTPreview p;
  p.Token = std::move(token);
  p.ExpiresAt = WallTime(std::chrono::seconds(1'800'000'000));
  p.Meta.Name = "sample";
  p.Meta.SourceType = "torrent";
  return p;
}

// Name is copied from t.ID and not from id, because id has already been moved from by then.
torrent::Task btTask(std::string id, std::string status) {
  torrent::Task t;
  t.ID = std::move(id);
  t.TaskType = "bt";
  t.SourceType = "torrent";
  t.DiscoveryMode = "bt";
  t.Name = t.ID;
  t.Status = std::move(status);
  return t;
}

// Each test gets a fresh server on a free loopback port and scripts the backend by assigning its
// hooks before the request that needs them. The hooks capture test locals by reference, so a
// request must be finished before the test body returns; call() sees to that by blocking until the
// reply.
class ExtBTRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeExtBackend>();
    port_ = qorv::testing::FreePort();
    server_ = std::make_unique<ExtensionAPIServer>(backend_);
    ASSERT_TRUE(server_->Start("127.0.0.1", port_));
  }
  void TearDown() override { EXPECT_TRUE(server_->Stop()); }

  // Overwrites any Authorization header the caller passed, so these tests can't probe
  // authentication through it. The 30 s limit lies above the 25 s to which the wait route clamps
  // its own limit, so a full-length wait would still get its answer.
  ExtReply call(http::verb method, const std::string& path, std::string body = {},
                std::map<std::string, std::string> headers = {}) {
    headers["Authorization"] = "Bearer fake-token";
    return testing::extRequest(port_, method, "/ext/v1" + path, std::move(body), headers, 30s);
  }

  // The boundary must match the delimiters inside form. part() always writes "XyZ", so pass
  // another one just for a form built by hand.
  ExtReply upload(const std::string& form, const std::string& boundary = "XyZ") {
    return call(http::verb::post, "/bt/inspections/torrent", form,
                {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }

  // Builds one form part without the closing delimiter. Callers append "--XyZ--\r\n" after the
  // last part; leaving it out gives the cut-off form. An empty filename drops that attribute,
  // which turns the part into a plain text field, even though the Content-Type line stays.
  static std::string part(const std::string& name, const std::string& data, const std::string& filename = "a.torrent") {
    std::string s = "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) s += "; filename=\"" + filename + "\"";
    s += "\r\nContent-Type: application/x-bittorrent\r\n\r\n" + data + "\r\n";
    return s;
  }

  std::shared_ptr<FakeExtBackend> backend_;
  std::unique_ptr<ExtensionAPIServer> server_;
  int port_ = 0;
};

TEST_F(ExtBTRoutesTest, TorrentUploadLimitsAndFormRules) {
  // Atomic because the hook runs on the server's side of the connection while the test thread
  // resets and reads the value.
  std::atomic<size_t> inspected = 0;
  backend_->inspect_bytes = [&](std::string_view bytes) -> Result<ExtBTPreview> {
    inspected = bytes.size();
    return samplePreview();
  };
  // The form's delimiters and headers come on top of the 20971520 file bytes, so this passes just
  // when the limit counts the file's own bytes and the whole body is allowed to be somewhat
  // larger.
  ExtReply exact = upload(part("torrent", std::string(kMaxTorrent, 'd')) + "--XyZ--\r\n");
  ASSERT_EQ(exact.status, 201) << exact.body.substr(0, 300);
  EXPECT_EQ(inspected.load(), kMaxTorrent);
  EXPECT_EQ(exact.json["preview"]["token"], "pv-1");

  struct Case {
    const char* name;
    std::string form;
    std::string content_type;
    int status;
    std::string code;
    std::string error_prefix;
  };
  const std::string mp = "multipart/form-data; boundary=XyZ";
  // Two rows exceed a size in different ways. The first is a complete form whose file is one byte
  // too long. The second carries 20971520 + 1048576 + 10 data bytes and has no closing delimiter,
  // yet must answer 413 and not the 400 of a cut-off form. Its empty prefix leaves the error text
  // unchecked. An empty file counts as a missing one.
  const std::vector<Case> cases = {
      {"one byte more", part("torrent", std::string(kMaxTorrent + 1, 'd')) + "--XyZ--\r\n", mp, 413,
       "BT_METAINFO_TOO_LARGE", "torrent 文件超过 20971520 字节"},
      {"body over the route limit", part("torrent", std::string(kMaxTorrent + (1 << 20) + 10, 'd')), mp, 413,
       "BT_METAINFO_TOO_LARGE", ""},
      {"extra text field", part("torrent", "d4:infoe") + part("note", "hi", "") + "--XyZ--\r\n", mp, 400,
       "BT_INVALID_METAINFO", "只允许一个 torrent 文件字段"},
      {"field before the file", part("name", "x", "") + part("torrent", "d4:infoe") + "--XyZ--\r\n", mp, 400,
       "BT_INVALID_METAINFO", "只允许一个 torrent 文件字段"},
      {"no file", "--XyZ--\r\n", mp, 400, "BT_INVALID_METAINFO", "缺少 torrent 文件字段"},
      {"empty file", part("torrent", "") + "--XyZ--\r\n", mp, 400, "BT_INVALID_METAINFO", "缺少 torrent 文件字段"},
      {"not multipart", "d4:infoe", "application/x-bittorrent", 400, "BT_INVALID_METAINFO", "multipart 请求无效: "},
      {"cut off", part("torrent", "d4:infoe"), mp, 400, "BT_INVALID_METAINFO", "multipart: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, since the accepted upload above left its size here and the check at
    // the end of the loop expects 0.
    inspected = 0;
    ExtReply r = call(http::verb::post, "/bt/inspections/torrent", c.form, {{"Content-Type", c.content_type}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json.value("code", ""), c.code);
    EXPECT_THAT(r.json.value("error", ""), ::testing::StartsWith(c.error_prefix));
    // The two defaults differ on purpose: if both fields were absent, "?" would not equal "" and
    // the check would still fail.
    EXPECT_EQ(r.json.value("message", "?"), r.json.value("error", ""));
    EXPECT_EQ(r.json.value("operation", ""), "inspect_extension_torrent");
    // A refused form must not reach the backend, not even with part of its bytes.
    EXPECT_EQ(inspected.load(), 0u);
  }
  // This path also has the shape of an inspection id, but it must answer as the upload route, with
  // its own method message and not the "invalid inspection path" one.
  EXPECT_EQ(call(http::verb::get, "/bt/inspections/torrent").json["error"], "仅支持 POST");
}

// Covers the magnet route's body decoding. Unknown fields such as "extra" are ignored, while a
// second value, a wrong type or an oversized body is refused.
TEST_F(ExtBTRoutesTest, JSONBodiesHoldExactlyOneValueWithinTheirLimit) {
  std::string seen_uri;
  bool seen_allow = false;
  backend_->start_magnet = [&](const std::string& uri, bool allow) -> Result<std::string> {
    seen_uri = uri;
    seen_allow = allow;
    return std::string("op-1");
  };
  ExtReply ok = call(http::verb::post, "/bt/inspections/magnet",
                     R"({"magnet_uri":"magnet:?xt=urn:btih:abc","allow_public_discovery":true,"extra":1})");
  ASSERT_EQ(ok.status, 202) << ok.body;
  // Compared as raw text, so the key order and the trailing newline are part of what clients
  // receive.
  EXPECT_EQ(ok.body, "{\"operation_id\":\"op-1\",\"status\":\"pending\"}\n");
  EXPECT_EQ(seen_uri, "magnet:?xt=urn:btih:abc");
  EXPECT_TRUE(seen_allow);

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error_prefix;
  };
  // The first row is 200,017 bytes with its JSON wrapper. What follows the first value decides the
  // message: another well-formed value gives the "one JSON object only" text, while garbage gives
  // a parse failure. The oversized body changes the status to 413 but keeps the code
  // BT_INVALID_MAGNET, as the shared checks in the loop show.
  const std::vector<Case> cases = {
      {"200,000 bytes", R"({"magnet_uri":")" + std::string(200000, 'a') + "\"}", 413, "请求体解析失败: "},
      {"two values", R"({"magnet_uri":"m"} {"magnet_uri":"n"})", 400, "请求体只能包含一个 JSON 对象"},
      {"value then garbage", R"({"magnet_uri":"m"} ]x)", 400, "请求体解析失败: "},
      {"empty body", "", 400, "请求体解析失败: "},
      {"wrong field kind", R"({"magnet_uri":7})", 400, "请求体解析失败: "},
      {"not an object", R"(["magnet"])", 400, "请求体解析失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtReply r = call(http::verb::post, "/bt/inspections/magnet", c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(r.json.value("code", ""), "BT_INVALID_MAGNET");
    EXPECT_EQ(r.json.value("operation", ""), "start_extension_magnet_inspection");
    EXPECT_THAT(r.json.value("error", ""), ::testing::StartsWith(c.error_prefix));
  }
}

TEST_F(ExtBTRoutesTest, WaitLimitIsClampedAndARunOutWaitAnswersPending) {
  std::mutex mu;
  std::chrono::milliseconds limit{0};
  bool block = false;
  // Records how much time the route left on the context, then either answers at once or blocks.
  // Deadline() is dereferenced unchecked, so the route has to set a deadline on the context it
  // passes. The id is echoed in the token, which proves that it was taken from the path.
  backend_->wait_magnet = [&](const ContextPtr& ctx, const std::string& id) -> Result<ExtBTPreview> {
    {
      std::lock_guard lock(mu);
      limit = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->Deadline() - std::chrono::steady_clock::now());
      if (!block) return samplePreview("for-" + id);
    }
    // Returns once the context ends, here by its deadline. It runs outside the lock's scope, so mu
    // is not held for the length of the wait. The error then returned is coded as cancelled, which
    // maps to 409 elsewhere; the route must turn a wait that ran out into a 202 instead.
    ctx->Wait();
    return Fail(torrent::NewError(torrent::kErrInspectionCancelled, "wait", "", "", ctx->Err()));
  };
  struct Case {
    std::string query;
    int status;
    std::chrono::milliseconds want;
  };
  // The limit is clamped to 1000..25000 ms, and 25000 is also the default. So 0 and -5 become
  // 1000, 60000 becomes 25000 and 2500 stays. "%20300%20" decodes to " 300 ", is trimmed to 300
  // and then raised to 1000. Text that is not an integer, such as 1.5, is refused and not rounded.
  const std::vector<Case> cases = {
      {"", 200, 25000ms},        {"?timeout_ms=0", 200, 1000ms},    {"?timeout_ms=60000", 200, 25000ms},
      {"?timeout_ms=2500", 200, 2500ms}, {"?timeout_ms=%20300%20", 200, 1000ms}, {"?timeout_ms=-5", 200, 1000ms},
      {"?timeout_ms=1.5", 400, 0ms},     {"?timeout_ms=abc", 400, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    {
      // The reset makes a hook that was never called visible: even for the smallest limit, the
      // check below needs a value above 1000 - 1000 = 0.
      std::lock_guard lock(mu);
      limit = 0ms;
    }
    ExtReply r = call(http::verb::get, "/bt/inspections/op-7/wait" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.json["code"], "BT_INVALID_TASK");
      EXPECT_EQ(r.json["error"], "timeout_ms 必须是整数");
      continue;
    }
    EXPECT_EQ(r.json["preview"]["token"], "for-op-7");
    std::lock_guard lock(mu);
    // Some time passes between setting the deadline and measuring it, so the value may fall short
    // by less than a second. For 2500 ms, anything above 1500 and up to 2500 passes.
    EXPECT_LE(limit, c.want);
    EXPECT_GT(limit, c.want - 1000ms);
  }
  {
    std::lock_guard lock(mu);
    block = true;
  }
  // Uses the smallest limit the clamp allows, so the blocked wait costs the test about one second.
  ExtReply pending = call(http::verb::get, "/bt/inspections/op-7/wait?timeout_ms=1000");
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(pending.json, Json({{"operation_id", "op-7"}, {"status", "pending"}}));
}

TEST_F(ExtBTRoutesTest, PathRoutes) {
  // One task for each status the filters below have to tell apart, with one-letter ids that can be
  // joined into a short string.
  backend_->bt_tasks = [] {
    return std::vector<torrent::Task>{btTask("a", "downloading"), btTask("b", "seeding"), btTask("c", "completed"),
                                      btTask("d", "failed"), btTask("e", "delete_failed"), btTask("f", "paused")};
  };
  std::vector<std::string> cancelled;
  backend_->cancel_magnet = [&](const std::string& id) {
    cancelled.push_back(id);
    return Ok();
  };
  struct Case {
    http::verb method;
    std::string path;
    int status;
    std::string error;
  };
  // The rows fix which check wins. A known action with the wrong method gives 405, an unknown
  // action gives 404, and a path with too few or too many segments gives 404 with the general
  // text. GET on a bare inspection id is a 404 although DELETE on the same shape of path works.
  const std::vector<Case> cases = {
      {http::verb::delete_, "/bt/tasks/a", 404, "无效的 BT 任务操作路径"},
      {http::verb::post, "/bt/tasks/a", 404, "无效的 BT 任务操作路径"},
      {http::verb::post, "/bt/tasks/a/start/now", 404, "无效的 BT 任务操作路径"},
      {http::verb::post, "/bt/tasks/a/recheck", 404, "不支持的 BT 任务操作"},
      {http::verb::get, "/bt/tasks/a/pause", 405, "仅支持 POST"},
      {http::verb::put, "/bt/tasks", 405, "仅支持 GET 或 POST"},
      {http::verb::get, "/bt/tasks/zz", 404, "BT 任务不存在"},
      {http::verb::get, "/bt/inspections/op-1", 404, "无效的 BT inspection 路径"},
      {http::verb::post, "/bt/inspections/op-1/wait", 405, "仅支持 GET"},
      {http::verb::delete_, "/bt/inspections/op-1/wait", 405, "仅支持 GET"},
      {http::verb::get, "/bt/inspections/", 404, "无效的 BT inspection 路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ExtReply r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json.value("error", ""), c.error);
  }
  EXPECT_EQ(call(http::verb::delete_, "/bt/inspections/op-9").status, 204);
  EXPECT_EQ(cancelled, std::vector<std::string>{"op-9"});

  // Joins the ids in reply order, so one string comparison checks both which tasks were kept and
  // that the backend's order survived the filter.
  auto ids = [&](const std::string& query) {
    std::string out;
    const ExtReply r = call(http::verb::get, "/bt/tasks" + query);
    for (const auto& t : r.json["tasks"]) out += t.value("id", "?");
    return out;
  };
  EXPECT_EQ(ids(""), "abcdef");
  // "incomplete" keeps a seeding task along with the downloading and paused ones, and leaves out
  // completed, failed and delete_failed.
  EXPECT_EQ(ids("?state=incomplete"), "abf");
  EXPECT_EQ(ids("?states=completed,failed"), "cd");

  ExtReply one = call(http::verb::post, "/bt/tasks/b/pause");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json["task"]["id"], "b");
  // The reply shows the task as the backend lists it after the action. The scripted list never
  // changes, so the status is still "seeding"; the route must not make up a paused one.
  EXPECT_EQ(one.json["task"]["status"], "seeding");
}

TEST_F(ExtBTRoutesTest, CreateChecksCoverageAndKeepsTheCreatedTaskOnAFailedStart) {
  // Index 1 is padding, so a valid request has to name 0 and 2 and may leave out 1.
  ExtBTPreview preview = samplePreview("tok");
  for (int i = 0; i < 3; ++i) {
    torrent::File f;
    f.Index = i;
    f.Size = 10;
    f.Padding = i == 1;
    preview.Meta.Files.push_back(f);
  }
  // Matches the exact token, so the request below that sends " tok " succeeds just if the route
  // trims it before the lookup.
  backend_->get_preview = [&](const std::string& token) -> Result<ExtBTPreview> {
    if (token != "tok") {
      return Fail(torrent::NewErrorText(torrent::kErrPreviewNotFound, "get_metadata_preview", "", "", "preview 不存在"));
    }
    return preview;
  };
  torrent::AddTaskRequest seen;
  // Plays a backend that creates the task and then fails to start it. The error carries the new
  // task's id and a task_created detail, which the client needs to find the task that stays
  // behind.
  backend_->create_bt = [&](const torrent::AddTaskRequest& req) -> Result<torrent::Task> {
    seen = req;
    if (req.Start) {
      return Fail(torrent::NewError(torrent::kErrInvalidTransition, "start_bt_task", "new-1", "",
                                    Error::New("无法启动"), {{"task_created", "true"}}));
    }
    return btTask("new-1", "paused");
  };
  // A BT folder of blanks counts as unset, so the general folder is used, and it is trimmed too: "
  // /downloads " must arrive as "/downloads".
  backend_->SetSettings([](config::AppSettings& s) {
    s.BT.DefaultSavePath = "  ";
    s.DefaultSavePath = " /downloads ";
  });
  // Without a "start" field the task is created but not started. A file with priority "skip" still
  // counts as submitted.
  ExtReply made = call(http::verb::post, "/bt/tasks",
                       R"({"preview_token":" tok ","files":[{"index":0,"priority":"normal"},{"index":2,"priority":"skip"}]})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json["task"]["id"], "new-1");
  EXPECT_EQ(made.json["started"], false);
  EXPECT_EQ(seen.SaveRoot, "/downloads");
  EXPECT_EQ(seen.PreviewToken, "tok");

  // The invalid-transition code gives the 409. The reply must keep task_id and details, or the
  // client could take the failure to mean that no task exists and create it again. Files without a
  // priority are accepted here.
  ExtReply failed_start = call(http::verb::post, "/bt/tasks",
                               R"({"preview_token":"tok","start":true,"files":[{"index":0},{"index":2}]})");
  EXPECT_EQ(failed_start.status, 409);
  EXPECT_EQ(failed_start.json["task_id"], "new-1");
  EXPECT_EQ(failed_start.json["details"], Json({{"task_created", "true"}}));
  EXPECT_EQ(failed_start.json["error"], "无法启动");

  ExtReply missing = call(http::verb::post, "/bt/tasks", R"({"preview_token":"tok","files":[{"index":2}]})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json["code"], "BT_INVALID_TASK");
  EXPECT_EQ(missing.json["error"], "非 padding 文件索引 0 未提交");
  // The unknown token answers 404 before the file list matters, since coverage can't be checked
  // without the preview's metadata.
  EXPECT_EQ(call(http::verb::post, "/bt/tasks", R"({"preview_token":"other"})").status, 404);
  ExtReply bad = call(http::verb::post, "/bt/tasks", R"({"preview_token":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["operation"], "create_extension_bt_task");
}

// Checks the coverage rule by itself, without a server: each non-padding file must be named
// exactly once, and each index must exist in the metadata.
TEST(ExtBTCoverageTest, Rules) {
  torrent::Metadata meta;
  for (int i : {0, 1, 2}) {
    torrent::File f;
    f.Index = i;
    f.Padding = i == 1;
    meta.Files.push_back(f);
  }
  // Gives every entry the priority "skip", which shows that coverage asks whether a file was named
  // and not whether it will be downloaded.
  auto sel = [](std::vector<int> indices) {
    torrent::NullableList<torrent::FileSelection> out;
    for (int i : indices) out.push_back({i, "skip"});
    return out;
  };
  struct Case {
    std::vector<int> selection;
    std::string code;
    std::string error;
  };
  // With three files the valid indices are 0 to 2. {2, 1, 0} passes, so order is free and the
  // padding file may be named. An empty selection reports 0, the first missing file, and {0}
  // reports 2 because the padding index 1 is passed over.
  const std::vector<Case> cases = {
      {{0, 2}, "", ""},
      {{2, 1, 0}, "", ""},
      {{0}, "BT_INVALID_TASK", "非 padding 文件索引 2 未提交"},
      {{0, 2, 3}, "BT_INVALID_TASK", "文件索引 3 越界"},
      {{0, 2, -1}, "BT_INVALID_TASK", "文件索引 -1 越界"},
      {{0, 2, 0}, "BT_INVALID_TASK", "文件索引 0 重复"},
      {{}, "BT_INVALID_TASK", "非 padding 文件索引 0 未提交"},
  };
  for (const auto& c : cases) {
    auto st = ValidateExtensionBTFileCoverage(sel(c.selection), meta);
    EXPECT_EQ(torrent::ErrorCodeOf(st ? Error() : st.error()), c.code);
    if (!st) {
      EXPECT_EQ(torrent::CodedErrorOf(st.error())->Message(), c.error);
    }
  }
  // Now the metadata itself holds index 0 twice. The selection is the one that passed above, so
  // the error must blame the metainfo and not the task request.
  meta.Files.push_back(meta.Files[0]);
  auto dup = ValidateExtensionBTFileCoverage(sel({0, 2}), meta);
  ASSERT_FALSE(dup);
  EXPECT_EQ(torrent::ErrorCodeOf(dup.error()), "BT_INVALID_METAINFO");
}

// With BitTorrent off, the refusals come from the backend hooks and the routes pass them on as
// 503. Listing tasks and releasing a preview must go on working, so that a client can still see
// and clean up what it has.
TEST_F(ExtBTRoutesTest, BitTorrentOffRefusesNewWorkWhileReadsAndReleaseAnswer) {
  auto disabled = [](std::string_view op) {
    return torrent::NewErrorText(torrent::kErrDisabled, op, "", "", "BT 功能已关闭");
  };
  backend_->inspect_bytes = [&](std::string_view) -> Result<ExtBTPreview> { return Fail(disabled("inspect")); };
  backend_->start_magnet = [&](const std::string&, bool) -> Result<std::string> { return Fail(disabled("magnet")); };
  // The preview lookup has to succeed and its file list has to be empty; otherwise the create
  // request, which names no files, would be refused before it reached the disabled create hook.
  backend_->get_preview = [](const std::string&) -> Result<ExtBTPreview> { return samplePreview("tok"); };
  backend_->create_bt = [&](const torrent::AddTaskRequest&) -> Result<torrent::Task> { return Fail(disabled("create")); };
  backend_->bt_action = [&](const std::string& action, const std::string&) -> Status {
    if (action == "start") return Fail(disabled("start"));
    return Ok();
  };
  backend_->bt_tasks = [] { return std::vector<torrent::Task>{btTask("a", "paused")}; };

  EXPECT_EQ(upload(part("torrent", "d4:infoe") + "--XyZ--\r\n").json.value("code", ""), "BT_DISABLED");
  struct Case {
    http::verb method;
    std::string path;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {http::verb::post, "/bt/inspections/magnet", R"({"magnet_uri":"magnet:?xt=urn:btih:abc"})", 503},
      {http::verb::post, "/bt/tasks", R"({"preview_token":"tok"})", 503},
      {http::verb::post, "/bt/tasks/a/start", "", 503},
      {http::verb::get, "/bt/tasks", "", 200},
      {http::verb::get, "/bt/tasks/a", "", 200},
      {http::verb::post, "/bt/previews/release", R"({"preview_token":"tok"})", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ExtReply r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 503) {
      EXPECT_EQ(r.json["code"], "BT_DISABLED");
    }
  }
  // The 204 alone would not show that the release reached the backend; this does, with the token
  // it was given and no second call.
  EXPECT_EQ(backend_->RemovedPreviews(), std::vector<std::string>{"tok"});
}

TEST_F(ExtBTRoutesTest, PreviewAndScreenshotReplies) {
  // Echoes the token it receives, so the "abc" in the reply shows that the route trimmed "  abc "
  // before asking.
  backend_->get_preview = [](const std::string& token) -> Result<ExtBTPreview> { return samplePreview(token); };
  ExtReply got = call(http::verb::post, "/bt/previews/get", R"({"preview_token":"  abc "})");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json["preview"]["token"], "abc");
  EXPECT_EQ(got.json["preview"]["metadata"]["name"], "sample");
  // Blanks are trimmed to an empty token, which the route refuses with 400 instead of treating it
  // as a release with nothing to do.
  ExtReply blank = call(http::verb::post, "/bt/previews/release", R"({"preview_token":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json["error"], "preview token 不能为空");
  EXPECT_EQ(blank.json["operation"], "release_extension_bt_preview");

  // The hash picks the outcome: ten characters give the sentinel for a missing info hash, "closed"
  // a coded error, "down" a plain one, and the rest one picture. The sentinel comes wrapped, so
  // the route has to look for it through the error chain and not compare the outer error.
  backend_->screenshots = [](const std::string& hash) -> Result<std::vector<std::string>> {
    if (hash.size() == 10) return Fail(Wrapf("{}", manager::ErrScreenshotInfoHashRequired));
    if (hash == "closed") return Fail(torrent::NewErrorText(torrent::kErrManagerClosed, "shot", "", "", "已关闭"));
    if (hash == "down") return Fail(Error::New("dial tcp: connection refused"));
    return std::vector<std::string>{"https://img.example/1.jpg"};
  };
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A plain error from the screenshot lookup answers 502 with its own text, where the general
  // status table would give 500. The body of 9000 blanks is refused with 400, and its message is
  // left unchecked.
  const std::vector<Case> cases = {
      {R"({"info_hash":"0123456789"})", 400, "请先输入磁力链，或读取 Torrent 元数据后再获取内容封面"},
      {R"({"info_hash":"closed"})", 503, "已关闭"},
      {R"({"info_hash":"down"})", 502, "dial tcp: connection refused"},
      {std::string(9000, ' '), 400, ""},
  };
  for (const auto& c : cases) {
    ExtReply r = call(http::verb::post, "/bt/whatslink/screenshots", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json["error"], c.error);
    }
  }
  ExtReply ok = call(http::verb::post, "/bt/whatslink/screenshots", R"({"info_hash":"abcdef"})");
  EXPECT_EQ(ok.json, Json({{"screenshots", {"https://img.example/1.jpg"}}}));
}

// An exception that escaped a handler's thread would end the process. The ping and IsRunning()
// show that it cost just the one request.
TEST_F(ExtBTRoutesTest, AHandlerExceptionAnswers500AndTheServerGoesOn) {
  backend_->bt_tasks = []() -> Result<std::vector<torrent::Task>> { throw std::runtime_error("boom"); };
  EXPECT_EQ(call(http::verb::get, "/bt/tasks").status, 500);
  EXPECT_EQ(call(http::verb::get, "/ping").status, 200);
  EXPECT_TRUE(server_->IsRunning());
}

TEST(ExtBTErrorStatusTest, EveryCodeAndTheChainRules) {
  // Lists the codes whose status is not 400. The loop below goes through kAllErrorCodes and
  // expects 400 for a code missing here, so a new code that maps to another status fails until it
  // is added.
  const std::map<std::string_view, int> want = {
      {torrent::kErrDisabled, 503},          {torrent::kErrManagerClosed, 503},
      {torrent::kErrMetadataServiceClosed, 503}, {torrent::kErrEngine, 500},
      {torrent::kErrDeleteFailed, 500},      {torrent::kErrStorage, 500},
      {torrent::kErrPersistence, 500},       {torrent::kErrIPBlocklist, 500},
      {torrent::kErrPathConflict, 409},      {torrent::kErrDuplicateInfoHash, 409},
      {torrent::kErrInvalidTransition, 409}, {torrent::kErrInspectionCancelled, 409},
      {torrent::kErrPublicDiscoveryRequired, 409}, {torrent::kErrMetadataLimit, 413},
      {torrent::kErrMetainfoTooLarge, 413},  {torrent::kErrTaskNotFound, 404},
      {torrent::kErrPreviewNotFound, 404},   {torrent::kErrInspectionNotFound, 404},
      {torrent::kErrInspectionBusy, 429},    {torrent::kErrPreviewExpired, 410},
      {torrent::kErrMetadataTimeout, 504},
  };
  for (std::string_view code : torrent::kAllErrorCodes) {
    auto it = want.find(code);
    const int expected = it == want.end() ? 400 : it->second;
    EXPECT_EQ(static_cast<int>(ExtBTErrorStatus(torrent::NewErrorText(code, "op", "", "", "x"))), expected) << code;
  }
  // A coded error that the table doesn't know counts as a bad request, while an error with no code
  // at all, checked further down, is a 500.
  EXPECT_EQ(static_cast<int>(ExtBTErrorStatus(torrent::NewErrorText("BT_SOMETHING_NEW", "op", "", "", "x"))), 400);
  // A body-size error anywhere in the chain wins over the code.
  Error big = torrent::NewError(torrent::kErrInvalidTask, "op", "", "", Wrapf("请求体解析失败: {}", ErrRequestBodyTooLarge));
  // By its code, kErrInvalidTask, this error would give 400; the wrapped body-size error makes it
  // 413.
  EXPECT_EQ(static_cast<int>(ExtBTErrorStatus(big)), 413);
  EXPECT_EQ(static_cast<int>(ExtBTErrorStatus(Error::New("plain"))), 500);
  // A coded error wrapped by another keeps its code.
  EXPECT_EQ(static_cast<int>(ExtBTErrorStatus(Wrapf("outer: {}", torrent::NewErrorText(torrent::kErrTaskNotFound, "o", "", "", "x")))), 404);

  // An empty error still yields a readable text, and without a code the record has just the two
  // text fields.
  EXPECT_EQ(ExtBTErrorRecord(Error()), Json({{"error", "BT 操作失败"}, {"message", "BT 操作失败"}}));
  EXPECT_EQ(ExtBTErrorRecord(Error::New("plain")), Json({{"error", "plain"}, {"message", "plain"}}));
  // This error has a code but no cause, so the text falls back to the general one. The dump is
  // compared as a string, which fixes the field order as well as the values.
  Json full = ExtBTErrorRecord(torrent::NewError(torrent::kErrDuplicateInfoHash, "create", "t1", "/p", Error(),
                                                 {{"existing_task_id", "t0"}}));
  EXPECT_EQ(full.dump(), R"({"error":"BT 操作失败","code":"BT_DUPLICATE_INFOHASH","operation":"create","task_id":"t1",)"
                         R"("path":"/p","message":"BT 操作失败","details":{"existing_task_id":"t0"}})");
}

TEST(ExtBTSummaryTest, ClampsAndProgress) {
  struct Case {
    int64_t completed, size;
    int checking;
    double down, up;
    double progress;
    int64_t want_completed;
    int want_checking;
    double want_down, want_up;
  };
  // JSON has no way to write NaN or infinity as a number, so the summary must replace such speeds
  // with 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Row by row: a size of 0 gives progress 0 without dividing; 1200 of 1000 is capped at 100 while
  // the completed count stays 1200, and checking 150 becomes 100; 250 of 1000 is 25, and an
  // infinite speed becomes 0; two values of -5 give 0, not the 100 that their ratio would suggest.
  const std::vector<Case> cases = {
      {500, 0, 0, 1, 2, 0, 500, 0, 1, 2},
      {1200, 1000, 150, -1, nan, 100, 1200, 100, 0, 0},
      {250, 1000, -3, inf, 5.5, 25, 250, 0, 0, 5.5},
      {-5, -5, 50, 0, 0, 0, 0, 50, 0, 0},
  };
  for (const auto& c : cases) {
    torrent::Task t = btTask("x", "downloading");
    t.SelectedCompleted = c.completed;
    t.SelectedSize = c.size;
    t.CheckingProgress = c.checking;
    t.DownloadSpeed = c.down;
    t.UploadSpeed = c.up;
    t.PeerCount = -2;
    Json j = ExtBTTaskSummary(t);
    EXPECT_EQ(j["selected_completed"], c.want_completed);
    EXPECT_DOUBLE_EQ(j["progress"].get<double>(), c.progress);
    EXPECT_EQ(j["checking_progress"], c.want_checking);
    EXPECT_DOUBLE_EQ(j["download_speed"].get<double>(), c.want_down);
    EXPECT_DOUBLE_EQ(j["upload_speed"].get<double>(), c.want_up);
    EXPECT_EQ(j["peer_count"], 0);
    // The task was built without an error, and then the key must be absent altogether, not present
    // with an empty value.
    EXPECT_FALSE(j.contains("error_code"));
  }
}

}  // namespace
}  // namespace qorv::remote
