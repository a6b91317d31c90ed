// The extension API's download-task routes: settings, takeover filter,
// task list and actions, new downloads and the folder picker.

#include <utility>

#include "base/quote.h"
#include "remote/client_names.h"
#include "remote/ext_api_server.h"
#include "remote/ext_task_records.h"
#include "remote/json_reader.h"

namespace qorv::remote {
namespace {

constexpr std::string_view kTasksPrefix = "/ext/v1/tasks/";
constexpr const char* kNoProxyPreset = "__none__";
constexpr const char* kWarningSeparator = "；";

// One JSON value from the body; a body over the route's limit is the
// server's body-size error.
Result<Json> decodeBody(const Request& req) {
  if (req.body_error) return Fail(req.body_error);
  auto value = ParseBoundedJson(req.Body());
  if (!value) return Fail(value.error());
  if (!value->is_object() && !value->is_null()) {
    return Fail(Errorf("json: cannot unmarshal {} into a request object", JsonKindName(*value)));
  }
  return value;
}

Response bodyError(const Error& err) {
  if (err.Is(ErrRequestBodyTooLarge)) {
    return ExtError(http::status::payload_too_large, fmt::format("请求体解析失败: {}", err));
  }
  return ExtError(http::status::bad_request, fmt::format("请求体解析失败: {}", err));
}

Json taskRecordOrNull(const downloader::TaskPtr& task) { return task ? ExtTaskRecord(*task) : Json(nullptr); }

const config::ProxyPreset* findProxyPresetByName(const config::AppSettings& settings, std::string_view name) {
  name = TrimSpace(name);
  for (const auto& preset : settings.ProxyPresets) {
    if (TrimSpace(preset.Name) == name) return &preset;
  }
  return nullptr;
}

void applyProxyPresetToConfig(config::DownloadConfig& cfg, const config::ProxyPreset* preset) {
  if (preset) {
    cfg.ProxyType = preset->Type;
    cfg.ProxyAddress = std::string(TrimSpace(preset->Address));
    cfg.ProxyPort = preset->Port;
    cfg.ProxyUsername = std::string(TrimSpace(preset->Username));
    cfg.ProxyPassword = std::string(TrimSpace(preset->Password));
  } else {
    cfg.ProxyType = config::ProxyType::kNone;
    cfg.ProxyAddress.clear();
    cfg.ProxyPort = 0;
    cfg.ProxyUsername.clear();
    cfg.ProxyPassword.clear();
  }
  config::NormalizeProxyConfig(&cfg);
}

}  // namespace

// Sets the proxy of `cfg` from the requested preset name; gives a warning
// (possibly empty) or the error of an unknown name.
Result<std::string> ApplyExtensionAPIProxyPreset(config::DownloadConfig& cfg, const config::AppSettings& settings,
                                                 std::string_view requested) {
  const std::string_view name = TrimSpace(requested);
  if (name == kNoProxyPreset) {
    applyProxyPresetToConfig(cfg, nullptr);
    return std::string();
  }
  if (!name.empty()) {
    const config::ProxyPreset* preset = findProxyPresetByName(settings, name);
    if (!preset) return Fail(Errorf("指定的代理预设不存在: {}", name));
    applyProxyPresetToConfig(cfg, preset);
    return std::string();
  }
  const std::string_view fallback = TrimSpace(settings.DefaultProxyPreset);
  if (fallback.empty()) {
    applyProxyPresetToConfig(cfg, nullptr);
    return std::string();
  }
  const config::ProxyPreset* preset = findProxyPresetByName(settings, fallback);
  applyProxyPresetToConfig(cfg, preset);
  if (!preset) return std::string("桌面端默认代理预设不存在，已改为不使用代理。");
  return std::string();
}

Response ExtensionAPIServer::handleSettings(Request& req) {
  if (req.Method() != "GET") return ExtError(http::status::method_not_allowed, "仅支持 GET");
  const config::AppSettings s = backend_->Settings();
  Json presets = Json::array();
  for (const auto& preset : s.ProxyPresets) {
    std::string name(TrimSpace(preset.Name));
    if (name.empty()) continue;
    Json item = Json::object();
    item["name"] = std::move(name);
    presets.push_back(std::move(item));
  }
  Json body = Json::object();
  body["default_save_path"] = std::string(TrimSpace(s.DefaultSavePath));
  body["bt_default_save_path"] = std::string(TrimSpace(s.BT.DefaultSavePath));
  body["bt_seed_after_download"] = s.BT.SeedAfterDownload;
  body["bt_default_seed_ratio"] = s.BT.DefaultSeedRatio;
  body["bt_default_seed_time_seconds"] = s.BT.DefaultSeedTimeSeconds;
  body["ui_scale"] = s.UIScale;
  body["default_proxy_preset"] = std::string(TrimSpace(s.DefaultProxyPreset));
  body["proxy_presets"] = std::move(presets);
  body["file_categories_enabled"] = s.EnableFileCategories;
  body["takeover_filter"] = config::ToJson(s.ExtensionTakeoverFilter);
  return ExtJSON(http::status::ok, body);
}

Response ExtensionAPIServer::handleTakeoverFilterSettings(Request& req) {
  if (req.Method() != "PUT") return ExtError(http::status::method_not_allowed, "仅支持 PUT");
  auto body = decodeBody(req);
  if (!body) return bodyError(body.error());
  std::string base;
  config::ExtensionTakeoverFilterSettings filter;
  DecodeErrors errs;
  if (body->is_object()) {
    ReadField(*body, "base_updated_at", base, errs);
    ReadField(*body, "takeover_filter", filter, errs);
  }
  if (!errs.Ok()) return bodyError(errs.First());
  auto saved = backend_->SaveExtensionTakeoverFilter(base, filter);
  if (!saved) {
    const bool conflict = saved.error().Has(ErrorCode::kConflict);
    return ExtError(conflict ? http::status::conflict : http::status::bad_request, saved.error().Message());
  }
  Json reply = Json::object();
  reply["takeover_filter"] = config::ToJson(*saved);
  return ExtJSON(http::status::ok, reply);
}

Response ExtensionAPIServer::handleTasks(Request& req) {
  if (req.Method() != "GET") return ExtError(http::status::method_not_allowed, "仅支持 GET");
  const auto filter = BuildExtStatusFilter(req.QueryValue("state").value_or(""),
                                           req.QueryValue("states").value_or(""), kExtIncompleteTaskStatuses);
  Json list = Json::array();
  for (const auto& task : backend_->Tasks()) {
    if (!task) continue;
    if (filter && !filter->empty() && !filter->contains(std::string(downloader::ToString(task->Status)))) {
      continue;
    }
    list.push_back(ExtTaskRecord(*task));
  }
  Json body = Json::object();
  body["tasks"] = std::move(list);
  return ExtJSON(http::status::ok, body);
}

Response ExtensionAPIServer::handleTaskAction(Request& req) {
  if (req.Method() != "POST") return ExtError(http::status::method_not_allowed, "仅支持 POST");
  const auto parts = ExtPathParts(req.path, kTasksPrefix);
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
    return ExtError(http::status::not_found, "无效的任务操作路径");
  }
  const std::string id(parts[0]);
  if (!backend_->Task(id)) return ExtError(http::status::not_found, "任务不存在");
  if (parts[1] == "pause") {
    backend_->PauseTask(id);
  } else if (parts[1] == "start") {
    if (auto st = backend_->StartTask(id); !st) return ExtError(http::status::conflict, st.error().Message());
  } else {
    return ExtError(http::status::not_found, "不支持的任务操作");
  }
  Json body = Json::object();
  body["task"] = taskRecordOrNull(backend_->Task(id));
  return ExtJSON(http::status::ok, body);
}

Response ExtensionAPIServer::handleCreateDownload(Request& req) {
  if (req.Method() != "POST") return ExtError(http::status::method_not_allowed, "仅支持 POST");
  auto body = decodeBody(req);
  if (!body) return bodyError(body.error());
  std::string url, save_path, proxy_preset, file_name, user_agent, referer, cookie, raw_headers;
  std::map<std::string, std::string> headers;
  std::optional<bool> auto_start;
  DecodeErrors errs;
  if (body->is_object()) {
    ReadField(*body, "url", url, errs);
    ReadField(*body, "save_path", save_path, errs);
    ReadField(*body, "proxy_preset", proxy_preset, errs);
    ReadField(*body, "file_name", file_name, errs);
    ReadField(*body, "user_agent", user_agent, errs);
    ReadField(*body, "referer", referer, errs);
    ReadField(*body, "cookie", cookie, errs);
    ReadField(*body, "raw_headers", raw_headers, errs);
    ReadField(*body, "headers", headers, errs);
    if (auto it = body->find("auto_start"); it != body->end() && !it->is_null()) {
      bool value = false;
      DecodeValue(*it, value, errs, "auto_start");
      auto_start = value;
    }
  }
  if (!errs.Ok()) return bodyError(errs.First());

  url = std::string(TrimSpace(url));
  if (url.empty()) return ExtError(http::status::bad_request, "下载链接不能为空");
  save_path = std::string(TrimSpace(save_path));
  // The collision check and the file system must see the same name.
  if (auto st = CheckClientNameText("save_path", save_path); !st) {
    return ExtError(http::status::bad_request, st.error().Message());
  }
  if (auto st = CheckClientNameText("file_name", TrimSpace(file_name)); !st) {
    return ExtError(http::status::bad_request, st.error().Message());
  }
  const config::AppSettings settings = backend_->Settings();

  config::DownloadConfig cfg = config::DefaultConfig();
  cfg.FileName = std::string(TrimSpace(file_name));
  cfg.UserAgent = std::string(TrimSpace(user_agent));
  cfg.Referer = std::string(TrimSpace(referer));
  cfg.Cookie = std::string(TrimSpace(cookie));
  cfg.RawHeaders = std::string(TrimSpace(raw_headers));
  for (const auto& [key, value] : headers) {
    std::string_view k = TrimSpace(key), v = TrimSpace(value);
    if (!k.empty() && !v.empty()) cfg.Headers[std::string(k)] = std::string(v);
  }
  auto warning = ApplyExtensionAPIProxyPreset(cfg, settings, proxy_preset);
  if (!warning) return ExtError(http::status::bad_request, warning.error().Message());

  auto id = backend_->CreateTask(url, save_path, cfg);
  if (!id) return ExtError(http::status::bad_request, id.error().Message());
  downloader::TaskPtr task = backend_->Task(*id);

  bool started = false;
  if (auto_start.value_or(settings.ExtensionAPIAutoStart)) {
    if (auto st = backend_->StartTask(*id); !st) {
      if (!warning->empty()) *warning += kWarningSeparator;
      *warning += st.error().Message();
    } else {
      started = true;
    }
    task = backend_->Task(*id);
  }
  Json reply = Json::object();
  reply["task"] = taskRecordOrNull(task);
  reply["started"] = started;
  if (!warning->empty()) reply["warning"] = *warning;
  return ExtJSON(http::status::created, reply);
}

Response ExtensionAPIServer::handleSelectDirectory(Request& req) {
  if (req.Method() != "POST") return ExtError(http::status::method_not_allowed, "仅支持 POST");
  std::function<std::string()> picker;
  {
    std::lock_guard lock(picker_mu_);
    picker = directory_picker_;
  }
  if (!picker) return ExtError(http::status::not_implemented, "当前环境不支持目录选择");
  Json body = Json::object();
  body["path"] = std::string(TrimSpace(picker()));
  return ExtJSON(http::status::ok, body);
}

}  // namespace qorv::remote
