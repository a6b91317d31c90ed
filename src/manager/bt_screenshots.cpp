// The manager's entry to the preview-screenshot service: one shared
// client, so repeated lookups of one torrent reach the service once per
// cache lifetime.

#include "manager/download_manager_impl.h"

namespace qorv::manager {

Result<std::vector<std::string>> DownloadManager::Impl::GetWhatslinkScreenshots(const std::string& info_hash) {
  return GetScreenshots(&screenshots_, info_hash);
}

}  // namespace qorv::manager
