// The manager's BitTorrent inspection and preview operations (BTOperations),
// and the duplicate lookup the manager hands the metadata service.

#include <algorithm>
#include <cctype>

#include "base/context.h"
#include "manager/bt_config.h"
#include "manager/bt_discovery.h"
#include "manager/bt_operations.h"
#include "manager/download_manager_impl.h"
#include "torrent/core/error.h"

namespace qorv::manager {

namespace {
constexpr std::string_view kMetadataAction = "启动 BT 元数据操作";

bool sameHash(const std::string& stored, const std::string& wanted) {
  if (wanted.empty() || stored.size() != wanted.size()) return false;
  return std::equal(stored.begin(), stored.end(), wanted.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}
}  // namespace

Status BTOperations::beginMetadataOperation(std::string_view operation) {
  if (admission_.Begin()) return Ok();
  return Fail(torrent::NewError(torrent::kErrMetadataServiceClosed, operation, "", "",
                                managerOperationRejected(kMetadataAction)));
}

Status BTOperations::ensureMetadataPresent(std::string_view operation) const {
  if (bt_.Metadata() != nullptr) return Ok();
  return Fail(torrent::NewErrorText(torrent::kErrMetadataServiceClosed, operation, "", "", "BT 元数据服务未初始化"));
}

Status BTOperations::ensureMetadataEnabled(std::string_view operation) const {
  if (auto st = ensureMetadataPresent(operation); !st) return st;
  if (!settings_.Get().BT.Enabled) {
    return Fail(torrent::NewErrorText(torrent::kErrDisabled, operation, "", "", "BT 下载功能已在设置中关闭"));
  }
  return Ok();
}

// Failures are the task core's coded errors with an empty task id; what
// the metadata service reports is passed on unchanged. Inspections of
// files and bytes and new magnet inspections are admitted
// (BT_METADATA_SERVICE_CLOSED once shutdown began) and need the service
// (BT_METADATA_SERVICE_CLOSED "BT 元数据服务未初始化") and BitTorrent
// switched on (BT_DISABLED); waiting, cancelling, reading and releasing
// only need the service.
//
// InspectTorrentFile reads a local path: only the window's own file
// dialog may call it, never a remote interface (servers pass bytes).
Result<BTMetadataPreview> BTOperations::InspectTorrentFile(const std::string& path) {
  constexpr std::string_view op = "inspect_torrent_file";
  if (auto st = beginMetadataOperation(op); !st) return Fail(st.error());
  AdmissionGuard guard(&admission_);
  if (auto st = ensureMetadataEnabled(op); !st) return Fail(st.error());
  return bt_.Metadata()->InspectTorrentFile(path);
}

Result<BTMetadataPreview> BTOperations::InspectTorrentBytes(std::string_view bytes) {
  constexpr std::string_view op = "inspect_torrent_bytes";
  if (auto st = beginMetadataOperation(op); !st) return Fail(st.error());
  AdmissionGuard guard(&admission_);
  if (auto st = ensureMetadataEnabled(op); !st) return Fail(st.error());
  return bt_.Metadata()->InspectTorrentBytes(bytes);
}

// In strict SOCKS5 mode a magnet that leaves no proxy-safe way to find
// peers is refused (BT_INSPECTION_CLIENT_ERROR), see bt_discovery.h.
Result<std::string> BTOperations::StartMagnetInspection(const MagnetInspectionRequest& request) {
  constexpr std::string_view op = "start_magnet_inspection";
  if (auto st = beginMetadataOperation(op); !st) return Fail(st.error());
  AdmissionGuard guard(&admission_);
  if (auto st = ensureMetadataEnabled(op); !st) return Fail(st.error());
  const config::AppSettings settings = settings_.Get();
  if (auto proxy = resolveBTProxyConfig(&settings); !proxy) {
    return Fail(torrent::NewError(torrent::kErrInspectionClient, op, "", "", proxy.error()));
  }
  if (auto st = validateBTMagnetDiscoveryForSettings(request.MagnetURI, request.AllowPublicDiscovery, &settings);
      !st) {
    return Fail(st.error());
  }
  return bt_.Metadata()->StartMagnetInspectionWithOptions(request);
}

Result<BTMetadataPreview> BTOperations::WaitMagnetInspection(const ContextPtr& ctx,
                                                           const std::string& inspection_id) {
  if (auto st = ensureMetadataPresent("wait_magnet_inspection"); !st) return Fail(st.error());
  return bt_.Metadata()->WaitInspection(ctx ? ctx : Context::Background(), inspection_id);
}

Status BTOperations::CancelMagnetInspection(const std::string& inspection_id) {
  if (auto st = ensureMetadataPresent("cancel_magnet_inspection"); !st) return st;
  return bt_.Metadata()->CancelInspection(inspection_id);
}

Result<BTMetadataPreview> BTOperations::GetMetadataPreview(const std::string& token) {
  if (auto st = ensureMetadataPresent("get_metadata_preview"); !st) return Fail(st.error());
  return bt_.Metadata()->GetPreview(token);
}

void BTOperations::RemoveMetadataPreview(const std::string& token) {
  if (bt_.Metadata() != nullptr) bt_.Metadata()->RemovePreview(token);
}

Result<std::string> DownloadManager::Impl::lookupBTTaskByInfoHash(const std::string& v1, const std::string& v2) const {
  std::shared_ptr<LmdbTaskStore> store = persistence_ ? persistence_->Store() : nullptr;
  if (!store) return std::string();
  auto records = store->LoadBTTasks();
  if (!records) return Fail(records.error());
  for (const Json& record : *records) {
    auto text = [&](const char* key) {
      auto it = record.find(key);
      return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (sameHash(text("info_hash_v1"), v1) || sameHash(text("info_hash_v2"), v2)) return text("id");
  }
  return std::string();
}

}  // namespace qorv::manager
