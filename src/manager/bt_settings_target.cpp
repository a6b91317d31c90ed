// The settings save's BitTorrent steps, forwarded to the manager's
// BitTorrent side.

#include "manager/bt_settings_target.h"

namespace qorv::manager {

Result<std::optional<torrent::PreparedIPBlocklist>> BTServicesSettingsTarget::PrepareBlocklist(std::string_view path) {
  return bt_.Blocklist().Prepare(path);
}

Status BTServicesSettingsTarget::ReconfigureEngine(const torrent::EngineReconfigureOptions& opts) {
  torrent::Manager* tasks = bt_.Tasks();
  // The save only asks with a task manager; without one the record is
  // still stored and installed.
  if (tasks == nullptr) return opts.apply ? opts.apply() : Ok();
  return tasks->ReconfigureEngine(Context::Background(), opts);
}

Status BTServicesSettingsTarget::ReconfigureInspectors(const std::function<Status()>& apply) {
  BTMetadataService* metadata = bt_.Metadata();
  if (metadata == nullptr) return apply();
  return metadata->ReconfigureInspectors(apply);
}

Status BTServicesSettingsTarget::UpdateRateLimits(int64_t download, int64_t upload) {
  torrent::Manager* tasks = bt_.Tasks();
  if (tasks == nullptr) return Ok();
  return tasks->UpdateRateLimits(download, upload);
}

void BTServicesSettingsTarget::SetMaxActiveTasks(int limit, bool schedule) {
  if (torrent::Manager* tasks = bt_.Tasks()) tasks->SetMaxActiveTasks(limit, schedule);
}

void BTServicesSettingsTarget::InstallBlocklist(const torrent::PreparedIPBlocklist& list) {
  // Prepare succeeded, so the holder exists.
  if (std::shared_ptr<torrent::IPBlocklist> holder = bt_.Blocklist().Blocklist()) holder->Replace(list);
}

void BTServicesSettingsTarget::ReplacePeerFilter(const config::BTSettings& bt) {
  if (const auto& filter = bt_.PeerFilter()) {
    filter->ReplaceWithIPs(bt.BannedPeerIDs, bt.BannedClientNames, bt.BannedPeerIPs);
  }
}

void BTServicesSettingsTarget::ConfigureSubscriptions(const config::BTSettings& bt) {
  if (TrackerSubscriptionUpdater* updater = bt_.Subscriptions()) updater->Configure(bt);
}

}  // namespace qorv::manager
