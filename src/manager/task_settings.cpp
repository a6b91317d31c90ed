// The settings entry points of the manager.

#include "manager/download_manager_impl.h"

namespace qorv::manager {

// Edit save_path_history and rewrite the settings file at once; do
// nothing once shutdown or a reset has begun.
void DownloadManager::Impl::AddSavePath(const std::string& path) {
  if (!beginManagerOperation()) return;
  AdmissionGuard admitted(admission());
  settings_->AddSavePath(path);
}

void DownloadManager::Impl::RemoveSavePath(const std::string& path) {
  if (!beginManagerOperation()) return;
  AdmissionGuard admitted(admission());
  settings_->RemoveSavePath(path);
}

}  // namespace qorv::manager
