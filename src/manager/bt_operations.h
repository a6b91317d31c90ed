#pragma once
// BTOperations: the manager's BitTorrent commands as the facade offers them
// (download_manager.h has each one's contract): admission, the
// availability and enablement checks, then the BitTorrent task manager,
// the metadata service or the peer policy of BTServices, whose results
// and coded errors pass unchanged.
//
// Owned by DownloadManager::Impl, over its admission gate, its settings
// store and its BTServices, all of which outlive it. Holds no state and no
// lock of its own; every method may be called from any thread (the
// components serialise their callers). Mutating operations are admitted,
// queries never are.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/settings_manager.h"
#include "manager/bt_metadata.h"
#include "manager/bt_services.h"
#include "manager/operation_admission.h"

namespace qorv::manager {

class BTOperations {
 public:
  BTOperations(OperationAdmission& admission, const config::SettingsManager& settings, BTServices& bt)
      : admission_(admission), settings_(settings), bt_(bt) {}
  BTOperations(const BTOperations&) = delete;
  BTOperations& operator=(const BTOperations&) = delete;

  // Both the metadata service and the BitTorrent task manager exist.
  bool HasBitTorrent() const { return bt_.Metadata() != nullptr && bt_.Tasks() != nullptr; }
  bool AvailableForNewTasks();

  // ---- inspection and previews (bt_inspect.cpp) ----
  Result<BTMetadataPreview> InspectTorrentFile(const std::string& path);
  Result<BTMetadataPreview> InspectTorrentBytes(std::string_view bytes);
  Result<std::string> StartMagnetInspection(const MagnetInspectionRequest& request);
  Result<BTMetadataPreview> WaitMagnetInspection(const ContextPtr& ctx, const std::string& inspection_id);
  Status CancelMagnetInspection(const std::string& inspection_id);
  Result<BTMetadataPreview> GetMetadataPreview(const std::string& token);
  void RemoveMetadataPreview(const std::string& token);

  // ---- tasks (bt_tasks.cpp) ----
  Result<torrent::Task> CreateTask(const torrent::AddTaskRequest& request);
  Result<std::vector<torrent::Task>> GetTasks() const;
  Result<torrent::Task> GetTask(const std::string& id) const;
  Result<std::string> GetTaskMagnetURI(const std::string& id) const;
  Result<torrent::TaskDetails> GetTaskDetails(const std::string& id, int piece_offset, int piece_limit) const;
  Status ExportTorrentFile(const std::string& id, const std::string& path);
  Result<torrent::Task> UpdateTask(const torrent::UpdateTaskRequest& request);
  Status StartTask(const std::string& id);
  Status PauseTask(const std::string& id);
  Status RecheckTask(const std::string& id);
  Result<torrent::DeleteTaskResult> DeleteTask(const torrent::DeleteTaskRequest& request);

  // ---- peer policy (bt_tasks.cpp) ----
  torrent::IPBlocklistStats IPBlocklistStats() const;
  // Admitted by the blocklist's own upkeep.
  Result<torrent::IPBlocklistStats> ReloadIPBlocklist();
  torrent::PeerFilterStats PeerFilterStats() const;

 private:
  // Admission of a task or metadata operation: the coded refusal, or Ok
  // when admitted (the caller then holds a slot).
  Status beginTaskOperation(std::string_view operation);
  Status beginMetadataOperation(std::string_view operation);
  Status ensureTasksAvailable(std::string_view operation) const;
  Status ensureTasksEnabled(std::string_view operation) const;
  Status ensureMetadataPresent(std::string_view operation) const;
  Status ensureMetadataEnabled(std::string_view operation) const;

  OperationAdmission& admission_;
  const config::SettingsManager& settings_;
  BTServices& bt_;
};

}  // namespace qorv::manager
