// The extension API's event stream: a one-way WebSocket at /ext/v1/events
// (token in the query, since browsers cannot set headers on a WebSocket).
// Each client has its own 16-message queue and writer (the server kit's
// WebSocketConnection, 5 s per write); a broadcast is one non-blocking
// queue offer per client, and a client whose queue is full is closed with
// 1008, one whose write fails or times out with 1001 "事件推送失败" (sent
// behind the unfinished write, as far as the socket still carries it). A
// new client gets the unfinished download tasks, then the
// unfinished BitTorrent tasks, before any broadcast.

#include <utility>

#include "base/logger.h"
#include "base/quote.h"
#include "base/time_format.h"
#include "remote/ext_api_server.h"
#include "remote/ext_bt_records.h"
#include "remote/ext_task_records.h"
#include "remote/compact_json.h"

namespace qorv::remote {
namespace {

bool inSet(std::span<const std::string_view> set, std::string_view status) {
  for (auto s : set) {
    if (s == status) return true;
  }
  return false;
}

// One message: {type, task?, tasks?, bt_task?, bt_tasks?, generated_at}
// and a line feed. Empty lists are left out (a missing key is an empty list).
std::string eventText(std::string_view type, Json task, Json tasks, Json bt_task, Json bt_tasks) {
  Json j = Json::object();
  j["type"] = std::string(type);
  if (!task.is_null()) j["task"] = std::move(task);
  if (tasks.is_array() && !tasks.empty()) j["tasks"] = std::move(tasks);
  if (!bt_task.is_null()) j["bt_task"] = std::move(bt_task);
  if (bt_tasks.is_array() && !bt_tasks.empty()) j["bt_tasks"] = std::move(bt_tasks);
  j["generated_at"] = FormatRFC3339Nano(std::chrono::system_clock::now());
  std::string text = CompactJsonEncode(j);
  text += '\n';
  return text;
}

Json btSummaries(const std::vector<torrent::Task>& tasks) {
  Json list = Json::array();
  for (const auto& t : tasks) {
    if (t.ID.empty() || !inSet(kExtIncompleteBTStatuses, t.Status)) continue;
    list.push_back(ExtBTTaskSummary(t));
  }
  return list;
}

}  // namespace

void ExtensionAPIServer::addEventRoute(Router& router) {
  WebSocketRoute route;
  route.check = [this](const Request& req) -> std::optional<Response> {
    if (req.Method() != "GET") return PlainTextError(http::status::method_not_allowed, "仅支持 GET");
    const std::string given(TrimSpace(req.QueryValue("token").value_or("")));
    const std::string configured(TrimSpace(backend_->Settings().ExtensionAPIToken));
    if (given.empty() || configured.empty() || !ConstantTimeEqual(given, configured)) {
      return PlainTextError(http::status::unauthorized, "鉴权失败");
    }
    return std::nullopt;
  };
  route.allowed_origins = {"chrome-extension://*", "moz-extension://*"};
  route.on_open = [this](const std::shared_ptr<WebSocketConnection>& conn, const Request&) {
    if (!hub_.Add(conn, [this] { return initialEvents(); })) conn->Close(1011, "初始化事件流失败");
  };
  route.on_accept_error = [this](const Error& err) {
    refusals_.Note("websocket accept", fmt::format("[ExtensionAPI] WebSocket 连接建立失败: {}", err));
  };
  route.on_write_error = [this](const std::shared_ptr<WebSocketConnection>& conn, const Error& err) {
    Logf("[ExtensionAPI] WebSocket 推送失败: {}", err);
    hub_.Remove(conn);
  };
  route.queue_capacity = 16;
  route.write_timeout = std::chrono::seconds(5);
  route.write_failure_close_code = 1001;
  route.write_failure_close_reason = "事件推送失败";
  router.HandleWebSocket(std::string(kPrefix) + "/events", std::move(route));
}

std::vector<std::string> ExtensionAPIServer::initialEvents() {
  return {tasksSnapshotEvent(), btTasksSnapshotEvent()};
}

std::string ExtensionAPIServer::tasksSnapshotEvent() {
  Json list = Json::array();
  for (const auto& task : backend_->Tasks()) {
    if (!task || !inSet(kExtIncompleteTaskStatuses, downloader::ToString(task->Status))) continue;
    list.push_back(ExtTaskRecord(*task));
  }
  return eventText("tasks_snapshot", nullptr, std::move(list), nullptr, nullptr);
}

std::string ExtensionAPIServer::btTasksSnapshotEvent() {
  // An empty list when the BitTorrent tasks cannot be read.
  auto tasks = backend_->GetBTTasks();
  return eventText("bt_tasks_snapshot", nullptr, nullptr, nullptr,
                   tasks ? btSummaries(*tasks) : Json::array());
}

void ExtensionAPIServer::broadcastEvent(std::string text) { hub_.Broadcast(std::move(text)); }

void ExtensionAPIServer::BroadcastTaskUpdate(const downloader::DownloadTask& task) {
  if (hub_.Size() == 0) return;
  broadcastEvent(eventText("task_updated", ExtTaskRecord(task), nullptr, nullptr, nullptr));
}

void ExtensionAPIServer::BroadcastTasksSnapshot() {
  // Copying every task each second is wasted without a listener.
  if (hub_.Size() == 0) return;
  broadcastEvent(tasksSnapshotEvent());
}

void ExtensionAPIServer::BroadcastBTTaskUpdate(const torrent::Task& task) {
  if (hub_.Size() == 0 || task.ID.empty()) return;
  broadcastEvent(eventText("bt_task_updated", nullptr, nullptr, ExtBTTaskSummary(task), nullptr));
}

void ExtensionAPIServer::BroadcastBTTasksSnapshot(const std::vector<torrent::Task>& tasks) {
  if (hub_.Size() == 0) return;
  broadcastEvent(eventText("bt_tasks_snapshot", nullptr, nullptr, nullptr, btSummaries(tasks)));
}

}  // namespace qorv::remote
