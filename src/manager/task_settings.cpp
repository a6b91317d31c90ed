// The settings entry points of the manager.

#include "manager/download_manager.h"

namespace qorv::manager {

Status DownloadManager::SaveSettings(const config::AppSettings* settings) { return settings_apply_.Save(settings); }

Result<config::ExtensionTakeoverFilterSettings> DownloadManager::SaveExtensionTakeoverFilter(
    const std::string& base_updated_at, const config::ExtensionTakeoverFilterSettings& filter) {
  return settings_apply_.SaveTakeoverFilter(base_updated_at, filter);
}

void DownloadManager::AddSavePath(const std::string& path) {
  if (!beginManagerOperation()) return;
  AdmissionGuard admitted(admission());
  settings_->AddSavePath(path);
}

void DownloadManager::RemoveSavePath(const std::string& path) {
  if (!beginManagerOperation()) return;
  AdmissionGuard admitted(admission());
  settings_->RemoveSavePath(path);
}

}  // namespace qorv::manager
