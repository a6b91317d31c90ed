// The extension API's BitTorrent routes: .torrent upload and magnet
// inspection, previews, screenshots, and BitTorrent task list, creation,
// reading and control. Failures are BitTorrent error replies
// (ext_bt_errors.h) except the path, method and screenshot-lookup ones.

#include <charconv>
#include <set>
#include <utility>

#include "base/quote.h"
#include "manager/screenshot_client.h"
#include "remote/ext_api_server.h"
#include "remote/ext_bt_errors.h"
#include "remote/ext_bt_records.h"
#include "remote/ext_multipart.h"
#include "remote/ext_task_records.h"
#include "remote/json_reader.h"
#include "torrent/core/error.h"
#include "torrent/core/metainfo_limits.h"

namespace qorv::remote {
namespace {

using namespace torrent;

// Written out in full for ExtPathParts, while addBTRoutes builds the registered path from kPrefix;
// the two must stay the same, and so must kTasksPrefix and its route.
constexpr std::string_view kInspectionsPrefix = "/ext/v1/bt/inspections/";
constexpr std::string_view kTasksPrefix = "/ext/v1/bt/tasks/";
constexpr std::string_view kTorrentField = "torrent";
// Equal to kMaxWait, so a request without timeout_ms gets the longest wait and the parameter can
// only shorten it.
constexpr std::chrono::milliseconds kDefaultWait{25000};
// A timeout_ms of 0 or below still waits this long, which keeps a polling client from spinning.
constexpr std::chrono::milliseconds kMinWait{1000};
constexpr std::chrono::milliseconds kMaxWait{25000};
// How much of a buffered upload the multipart reader takes at a time; the
// client's leaving is checked between pieces.
constexpr std::size_t kUploadPiece = 64 * 1024;

// Body limits of the BitTorrent routes.
constexpr std::uint64_t kMagnetBodyLimit = 131072;
// 8 KiB, shared by preview get, preview release and screenshots, whose bodies carry one short
// string each.
constexpr std::uint64_t kPreviewBodyLimit = 8192;
// 16 MiB, because a creation request lists an entry for each file that is not padding.
constexpr std::uint64_t kCreateBodyLimit = 16777216;

// Read from the torrent core's limits, so the route's body limit and the check inside the upload
// handler follow the same number.
std::uint64_t maxMetainfoBytes() { return static_cast<std::uint64_t>(DefaultMetadataLimits().MaxMetainfoBytes); }
// The extra 1 MiB is room for the multipart framing around the file. Without it a torrent of
// exactly the allowed size would be refused as an oversized body before the handler could measure
// the file itself.
std::uint64_t uploadBodyLimit() { return maxMetainfoBytes() + (1ull << 20); }

// Accepts each event and keeps nothing: ScanJson is run here only for its result, the offset where
// the first value ends or the syntax error.
class NoJsonEvents final : public JsonEvents {
 public:
  bool OnNull(std::size_t) override { return true; }
  bool OnBool(bool, std::size_t) override { return true; }
  bool OnNumber(std::string_view, double, std::size_t) override { return true; }
  bool OnString(const JsonString&, std::size_t) override { return true; }
  bool OnKey(const JsonString&, std::size_t) override { return true; }
  bool OnStartArray(std::size_t) override { return true; }
  bool OnEndArray(std::size_t) override { return true; }
  bool OnStartObject(std::size_t) override { return true; }
  bool OnEndObject(std::size_t) override { return true; }
  Error Stopped() const override { return Error::New("stopped"); }
};

// Exactly one JSON value (an object or null) in the body. A body over the
// route's limit fails with the server's body-size error in the chain.
Result<Json> decodeExtensionAPIBTJSON(const Request& req) {
  // Checked before the body is read, so a body that did not arrive whole is not reported as a JSON
  // syntax error.
  if (req.body_error) return Fail(Wrapf("请求体解析失败: {}", req.body_error));
  const std::string_view text = req.Body();
  NoJsonEvents none;
  // The scan finds where the first value ends, so that ParseBoundedJson gets exactly that value
  // and the text behind it can be judged separately.
  auto end = ScanJson(text, none);
  if (!end) return Fail(Wrapf("请求体解析失败: {}", end.error()));
  auto value = ParseBoundedJson(text.substr(0, *end));
  if (!value) return Fail(Wrapf("请求体解析失败: {}", value.error()));
  const std::string_view rest = text.substr(*end);
  if (!TrimSpace(rest).empty()) {
    // The second scan only picks the error text: "{} {}" is told that one object is allowed, "{}
    // x" gets the scanner's syntax error. Trailing white space alone is accepted.
    auto second = ScanJson(rest, none);
    if (second) return Fail(Error::New("请求体只能包含一个 JSON 对象"));
    return Fail(Wrapf("请求体解析失败: {}", second.error()));
  }
  // A null passes and decodeFields then leaves the fields at their defaults; an array, string,
  // number or boolean is refused here.
  if (!value->is_object() && !value->is_null()) {
    return Fail(Errorf("请求体解析失败: json: cannot unmarshal {} into a request object", JsonKindName(*value)));
  }
  return value;
}

// Decodes the body's fields with `read`; a field of the wrong kind fails
// like a malformed body.
template <class Read>
Status decodeFields(const Request& req, Read read) {
  // Both kinds of failure come back as one plain error without a code; the calling handler adds
  // the code and operation of its route. On a null body `read` is not called, so the caller's
  // variables keep the values they were given before the call.
  auto body = decodeExtensionAPIBTJSON(req);
  if (!body) return Fail(body.error());
  DecodeErrors errs;
  if (body->is_object()) read(*body, errs);
  if (!errs.Ok()) return Fail(Wrapf("请求体解析失败: {}", errs.First()));
  return Ok();
}

// Gives an uncoded failure the code and operation a BitTorrent error reply carries, with the
// original error kept as its cause.
Error coded(std::string_view code, std::string_view operation, Error cause) {
  return NewError(code, operation, "", "", std::move(cause));
}

// The 202 answer both to a started magnet inspection and to a wait that ran out of time. The
// client uses operation_id in the path of its next wait or of the DELETE that cancels.
Response pendingReply(const std::string& id) {
  Json body = Json::object();
  body["operation_id"] = id;
  body["status"] = "pending";
  return ExtJSON(http::status::accepted, body);
}

// Shared by preview get and release, which pass their own operation name for the error. A missing
// field, a null body and a blank token all end as the same "empty token" error, since the token
// starts out empty and is trimmed before the check.
Result<std::string> readBTPreviewRequest(const Request& req, std::string_view operation) {
  std::string token;
  if (auto st = decodeFields(req, [&](const Json& j, DecodeErrors& e) { ReadField(j, "preview_token", token, e); });
      !st) {
    return Fail(coded(kErrInvalidTask, operation, st.error()));
  }
  std::string trimmed(TrimSpace(token));
  if (trimmed.empty()) return Fail(NewErrorText(kErrInvalidTask, operation, "", "", "preview token 不能为空"));
  return trimmed;
}

// No filter and an empty filter both let each status through; otherwise a task is kept only if its
// status is in the set. Tasks without an ID are dropped, as a client could not address them in a
// later request.
Json summaries(const std::vector<torrent::Task>& tasks, const std::optional<std::set<std::string>>& filter) {
  Json list = Json::array();
  for (const auto& t : tasks) {
    if (t.ID.empty()) continue;
    if (filter && !filter->empty() && !filter->contains(t.Status)) continue;
    list.push_back(ExtBTTaskSummary(t));
  }
  return list;
}

// The reply shape shared by reading a task and by pause and start.
Response taskReply(http::status status, const torrent::Task& task) {
  Json body = Json::object();
  body["task"] = ExtBTTaskSummary(task);
  return ExtJSON(status, body);
}

}  // namespace

// Works with three sets: the preview's indexes, those that must be chosen, and those chosen so
// far. With files 0 and 1 and padding file 2, the selections {0,1} and {0,1,2} pass; {0} fails
// because 1 is missing, {0,0,1} as a duplicate and {0,3} as out of range. An empty selection
// passes only if the preview has nothing but padding.
Status ValidateExtensionBTFileCoverage(const NullableList<FileSelection>& selection, const Metadata& meta) {
  constexpr std::string_view kOp = "validate_extension_bt_files";
  std::set<int> all, required;
  for (const auto& f : meta.Files) {
    // A repeated index here is the preview's fault and not the request's, hence the metainfo code
    // in place of the task code used below.
    if (!all.insert(f.Index).second) {
      return Fail(NewErrorText(kErrInvalidMetainfo, kOp, "", "", fmt::format("preview 包含重复文件索引 {}", f.Index)));
    }
    if (!f.Padding) required.insert(f.Index);
  }
  std::set<int> seen;
  for (const auto& s : selection) {
    if (!all.contains(s.Index)) {
      return Fail(NewErrorText(kErrInvalidTask, kOp, "", "", fmt::format("文件索引 {} 越界", s.Index)));
    }
    if (!seen.insert(s.Index).second) {
      return Fail(NewErrorText(kErrInvalidTask, kOp, "", "", fmt::format("文件索引 {} 重复", s.Index)));
    }
  }
  // The set is ordered, so the lowest missing index is the one named.
  for (int index : required) {
    if (!seen.contains(index)) {
      return Fail(NewErrorText(kErrInvalidTask, kOp, "", "", fmt::format("非 padding 文件索引 {} 未提交", index)));
    }
  }
  return Ok();
}

// Ties each path to its handler and body limit. The two paths ending in a slash lead to handlers
// that split the rest of the path themselves and pick the operation from it.
void ExtensionAPIServer::addBTRoutes(Router& router) {
  auto route = [&](std::string path, Response (ExtensionAPIServer::*fn)(Request&), std::uint64_t limit) {
    addRoute(router, std::move(path), fn, limit);
  };
  const std::string p = std::string(kPrefix) + "/bt";
  // For the two path-driven routes, whose handlers do not read a body.
  constexpr std::uint64_t kNoBody = 64 * 1024;
  route(p + "/inspections/torrent", &ExtensionAPIServer::handleBTTorrentInspection, uploadBodyLimit());
  route(p + "/inspections/magnet", &ExtensionAPIServer::handleBTMagnetInspection, kMagnetBodyLimit);
  route(p + "/inspections/", &ExtensionAPIServer::handleBTInspectionOperation, kNoBody);
  route(p + "/previews/get", &ExtensionAPIServer::handleBTPreviewGet, kPreviewBodyLimit);
  route(p + "/previews/release", &ExtensionAPIServer::handleBTPreviewRelease, kPreviewBodyLimit);
  route(p + "/whatslink/screenshots", &ExtensionAPIServer::handleBTWhatslinkScreenshots, kPreviewBodyLimit);
  route(p + "/tasks", &ExtensionAPIServer::handleBTTasks, kCreateBodyLimit);
  route(p + "/tasks/", &ExtensionAPIServer::handleBTTaskPath, kNoBody);
}

// Feeds the buffered body through the multipart reader, collects the single torrent part in `data`
// and hands that to the backend. Size is checked twice: the route's limit covers the whole body
// and shows up as body_error, the check in on_data covers the file alone. Both answer 413.
Response ExtensionAPIServer::handleBTTorrentInspection(Request& req) {
  constexpr std::string_view kOp = "inspect_extension_torrent";
  if (req.Method() != "POST") return ExtError(http::status::method_not_allowed, "仅支持 POST");
  const std::uint64_t max_bytes = maxMetainfoBytes();
  auto too_large = [&] {
    return ExtBTErrorReply(NewErrorText(kErrMetainfoTooLarge, kOp, "", "", fmt::format("torrent 文件超过 {} 字节", max_bytes)),
                           http::status::payload_too_large);
  };
  if (req.body_error) {
    return ExtBTErrorReply(coded(kErrMetainfoTooLarge, kOp, req.body_error), http::status::payload_too_large);
  }
  auto boundary = MultipartReader::BoundaryOf(req.Header("Content-Type"));
  if (!boundary) return ExtBTErrorReply(coded(kErrInvalidMetainfo, kOp, Wrapf("multipart 请求无效: {}", boundary.error())));

  std::string data;
  bool seen_torrent = false;
  bool oversized = false;
  // Kept in a variable so that the same error can be recognised after it has come back through
  // Feed.
  const Error extra_field = Error::New("只允许一个 torrent 文件字段");
  MultipartReader::Events events;
  events.on_part = [&](const MultipartPartHeader& header) -> Status {
    // Refuses another field name as well as a second torrent part, so `data` can never mix the
    // bytes of two parts.
    if (header.name != kTorrentField || seen_torrent) return Fail(extra_field);
    seen_torrent = true;
    return Ok();
  };
  events.on_data = [&](std::string_view piece) -> Status {
    // Tested before the append, so `data` never grows past the limit. With a limit of 100 and 90
    // bytes held, a piece of 10 is taken and one of 11 is refused.
    if (data.size() + piece.size() > max_bytes) {
      // The flag tells this failure from a malformed body once the loop has ended, because the two
      // need different codes and statuses.
      oversized = true;
      return Fail(Error::New("torrent too large"));
    }
    data.append(piece);
    return Ok();
  };
  MultipartReader reader(*boundary, std::move(events));
  const std::string_view body = req.Body();
  Status st = Ok();
  // Stops at the first failure, which stays in `st`. A body of 150000 bytes goes in as pieces of
  // 65536, 65536 and 18928, since substr shortens the last one. An empty body skips the loop and
  // fails in Finish.
  for (size_t pos = 0; pos < body.size() && st; pos += kUploadPiece) {
    // Nothing is written for a client that has gone.
    if (req.context && req.context->Done()) return EmptyResponse(http::status::bad_request);
    st = reader.Feed(body.substr(pos, kUploadPiece));
  }
  // Catches a body that ends before its closing delimiter; Feed alone reports no error for that.
  if (st) st = reader.Finish();
  if (!st) {
    if (oversized) return too_large();
    if (st.error() == extra_field) return ExtBTErrorReply(NewError(kErrInvalidMetainfo, kOp, "", "", extra_field));
    return ExtBTErrorReply(coded(kErrInvalidMetainfo, kOp, st.error()));
  }
  // Reached by a well-formed body that has no part at all or whose torrent part is empty.
  if (data.empty()) return ExtBTErrorReply(NewErrorText(kErrInvalidMetainfo, kOp, "", "", "缺少 torrent 文件字段"));
  // Frees the upload before the inspection, so that two copies of the file are not held during it;
  // clear() could keep the memory. `body` points into the old buffer and must not be used from
  // here on.
  std::string().swap(req.message.body());
  auto preview = backend_->InspectBTTorrentBytes(data);
  if (!preview) return ExtBTErrorReply(preview.error());
  return ExtJSON(http::status::created, ExtBTPreviewRecord(*preview));
}

// Starts the inspection and answers at once with its id; the result is fetched through the wait
// path. The magnet text goes to the backend as received, so its errors come from there. Public
// discovery stays off unless the request asks for it.
Response ExtensionAPIServer::handleBTMagnetInspection(Request& req) {
  constexpr std::string_view kOp = "start_extension_magnet_inspection";
  if (req.Method() != "POST") return ExtError(http::status::method_not_allowed, "仅支持 POST");
  std::string magnet;
  bool allow_public = false;
  if (auto st = decodeFields(req,
                             [&](const Json& j, DecodeErrors& e) {
                               ReadField(j, "magnet_uri", magnet, e);
                               ReadField(j, "allow_public_discovery", allow_public, e);
                             });
      !st) {
    return ExtBTErrorReply(coded(kErrInvalidMagnet, kOp, st.error()));
  }
  auto id = backend_->StartBTMagnetInspection(magnet, allow_public);
  if (!id) return ExtBTErrorReply(id.error());
  return pendingReply(*id);
}

// Serves DELETE {id} to cancel and GET {id}/wait to wait. The path's shape is judged before the
// method: a GET on {id} alone is a 404, a POST on {id}/wait a 405.
Response ExtensionAPIServer::handleBTInspectionOperation(Request& req) {
  constexpr std::string_view kOp = "wait_extension_magnet_inspection";
  const auto parts = ExtPathParts(req.path, kInspectionsPrefix);
  if (parts.size() == 1 && !parts[0].empty() && req.Method() == "DELETE") {
    if (auto st = backend_->CancelBTMagnetInspection(std::string(parts[0])); !st) return ExtBTErrorReply(st.error());
    return EmptyResponse(http::status::no_content);
  }
  if (parts.size() != 2 || parts[0].empty() || parts[1] != "wait") {
    return ExtError(http::status::not_found, "无效的 BT inspection 路径");
  }
  if (req.Method() != "GET") return ExtError(http::status::method_not_allowed, "仅支持 GET");
  const std::string id(parts[0]);

  std::chrono::milliseconds wait = kDefaultWait;
  const std::string raw(TrimSpace(req.QueryValue("timeout_ms").value_or("")));
  if (!raw.empty()) {
    int64_t ms = 0;
    // from_chars does not accept a leading plus sign, so one is stepped over.
    const char* first = raw.data() + (raw.starts_with('+') ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, raw.data() + raw.size(), ms);
    // The whole text must be a number: "5s", a lone "+" and a value too large for 64 bits are all
    // refused.
    if (ec != std::errc() || ptr != raw.data() + raw.size() || first == raw.data() + raw.size()) {
      return ExtBTErrorReply(NewErrorText(kErrInvalidTask, kOp, "", "", "timeout_ms 必须是整数"));
    }
    // Out-of-range numbers are moved to the nearest bound and not refused: 500 waits 1000 ms,
    // 60000 waits 25000 ms.
    wait = std::clamp(std::chrono::milliseconds(ms), kMinWait, kMaxWait);
  }
  // The wait blocks this handler thread only; the server's I/O threads go on.
  ContextPtr request_ctx = req.context ? req.context : Context::Background();
  // Derived from the request's context, so the wait ends at the deadline or when the client
  // leaves, whichever comes first.
  ContextPtr ctx = Context::WithTimeout(request_ctx, wait);
  auto preview = backend_->WaitBTMagnetInspection(ctx, id);
  // Looked at before either context, so a preview that arrives just as time runs out is still
  // delivered.
  if (preview) return ExtJSON(http::status::ok, ExtBTPreviewRecord(*preview));
  if (request_ctx->Done()) return EmptyResponse(http::status::no_content);  // the client went away: not sent
  // Running out of time is not a failure: nothing is cancelled here and the client may wait again
  // with the same id. This has to follow the request_ctx check, or a client's leaving could be
  // taken for a timeout.
  if (ctx->Done()) return pendingReply(id);
  return ExtBTErrorReply(preview.error());
}

// Looks a preview up again by its token, which travels in a POST body and so stays out of the URL.
Response ExtensionAPIServer::handleBTPreviewGet(Request& req) {
  if (req.Method() != "POST") return ExtError(http::status::method_not_allowed, "仅支持 POST");
  auto token = readBTPreviewRequest(req, "get_extension_bt_preview");
  if (!token) return ExtBTErrorReply(token.error());
  auto preview = backend_->GetBTMetadataPreview(*token);
  if (!preview) return ExtBTErrorReply(preview.error());
  return ExtJSON(http::status::ok, ExtBTPreviewRecord(*preview));
}

Response ExtensionAPIServer::handleBTPreviewRelease(Request& req) {
  if (req.Method() != "POST") return ExtError(http::status::method_not_allowed, "仅支持 POST");
  auto token = readBTPreviewRequest(req, "release_extension_bt_preview");
  if (!token) return ExtBTErrorReply(token.error());
  // The call returns nothing, so the reply is 204 whether or not the token was known.
  backend_->RemoveBTMetadataPreview(*token);
  return EmptyResponse(http::status::no_content);
}

// Unlike its neighbours this route answers most failures with the plain error form: 400 for a bad
// body or a missing info hash.
Response ExtensionAPIServer::handleBTWhatslinkScreenshots(Request& req) {
  if (req.Method() != "POST") return ExtError(http::status::method_not_allowed, "仅支持 POST");
  std::string hash;
  if (auto st = decodeFields(req, [&](const Json& j, DecodeErrors& e) { ReadField(j, "info_hash", hash, e); }); !st) {
    return ExtError(http::status::bad_request, st.error().Message());
  }
  auto urls = backend_->GetWhatslinkScreenshots(hash);
  if (!urls) {
    // The sentinel is tested first, so a missing hash is the client's 400 whatever else the error
    // carries.
    if (urls.error().Is(manager::ErrScreenshotInfoHashRequired)) {
      return ExtError(http::status::bad_request, urls.error().Message());
    }
    if (CodedErrorOf(urls.error())) return ExtBTErrorReply(urls.error());
    // An error without a code is put down to the screenshot lookup behind this server, hence 502.
    return ExtError(http::status::bad_gateway, urls.error().Message());
  }
  Json body = Json::object();
  body["screenshots"] = *urls;
  return ExtJSON(http::status::ok, body);
}

// GET lists tasks, filtered by `state` and `states`; POST creates one from a preview. Creation
// needs the token resolved first, because the file selection can only be checked against that
// preview's metadata.
Response ExtensionAPIServer::handleBTTasks(Request& req) {
  constexpr std::string_view kOp = "create_extension_bt_task";
  if (req.Method() == "GET") {
    auto tasks = backend_->GetBTTasks();
    if (!tasks) return ExtBTErrorReply(tasks.error());
    const auto filter = BuildExtStatusFilter(req.QueryValue("state").value_or(""),
                                             req.QueryValue("states").value_or(""), kExtIncompleteBTStatuses);
    Json body = Json::object();
    body["tasks"] = summaries(*tasks, filter);
    return ExtJSON(http::status::ok, body);
  }
  if (req.Method() != "POST") return ExtError(http::status::method_not_allowed, "仅支持 GET 或 POST");

  AddTaskRequest add;
  if (auto st = decodeFields(req, [&](const Json& j, DecodeErrors& e) { DecodeValue(j, add, e, "AddTaskRequest"); });
      !st) {
    return ExtBTErrorReply(coded(kErrInvalidTask, kOp, st.error()));
  }
  // The decoded request is all that is needed from here, so the body, up to 16 MiB, is released
  // before the backend calls.
  std::string().swap(req.message.body());
  // Trimmed in the request itself, so the lookup below and CreateBTTask see the same token.
  add.PreviewToken = std::string(TrimSpace(add.PreviewToken));
  auto preview = backend_->GetBTMetadataPreview(add.PreviewToken);
  if (!preview) return ExtBTErrorReply(preview.error());
  if (auto st = ValidateExtensionBTFileCoverage(add.Files, preview->Meta); !st) return ExtBTErrorReply(st.error());
  // A blank folder falls back to the BitTorrent default, then to the general one. If the first is
  // blank and the second is " /data ", the task gets "/data"; if both are blank, CreateBTTask
  // receives an empty path. A folder the client did give is passed on untrimmed.
  if (TrimSpace(add.SaveRoot).empty()) {
    const config::AppSettings settings = backend_->Settings();
    add.SaveRoot = std::string(TrimSpace(settings.BT.DefaultSavePath));
    if (add.SaveRoot.empty()) add.SaveRoot = std::string(TrimSpace(settings.DefaultSavePath));
  }
  auto task = backend_->CreateBTTask(add);
  if (!task) return ExtBTErrorReply(task.error());
  Json body = Json::object();
  body["task"] = ExtBTTaskSummary(*task);
  // Repeats the request's own start flag; the state of the task is in its summary.
  body["started"] = add.Start;
  return ExtJSON(http::status::created, body);
}

// GET {id} reads a task, POST {id}/pause and {id}/start control it. An unknown action is a 404,
// but only for a POST; with another method the 405 comes first.
Response ExtensionAPIServer::handleBTTaskPath(Request& req) {
  const auto parts = ExtPathParts(req.path, kTasksPrefix);
  if (parts.size() == 1 && !parts[0].empty() && req.Method() == "GET") {
    auto task = backend_->GetBTTask(std::string(parts[0]));
    if (!task) return ExtBTErrorReply(task.error());
    return taskReply(http::status::ok, *task);
  }
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return ExtError(http::status::not_found, "无效的 BT 任务操作路径");
  }
  if (req.Method() != "POST") return ExtError(http::status::method_not_allowed, "仅支持 POST");
  const std::string id(parts[0]);
  Status st;
  if (parts[1] == "pause") {
    st = backend_->PauseBTTask(id);
  } else if (parts[1] == "start") {
    st = backend_->StartBTTask(id);
  } else {
    return ExtError(http::status::not_found, "不支持的 BT 任务操作");
  }
  if (!st) return ExtBTErrorReply(st.error());
  // Pause and start return only a status, so the task is read again to show its state after the
  // action.
  auto task = backend_->GetBTTask(id);
  if (!task) return ExtBTErrorReply(task.error());
  return taskReply(http::status::ok, *task);
}

}  // namespace qorv::remote
