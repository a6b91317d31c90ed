// Publishing the subscription trackers into the BitTorrent settings.

#include "config/settings_manager.h"
#include "manager/tracker_subscriptions.h"

namespace qorv::manager {

Status PublishSubscriptionTrackers(config::SettingsManager* settings, std::shared_mutex& bt_config_mu,
                                   const TrackerSubscriptionUpdater* updater,
                                   const std::vector<std::string>& trackers) {
  if (settings == nullptr) return Ok();
  auto published = NormalizeTrackerURLs(trackers);
  std::unique_lock lock(bt_config_mu);
  auto next = std::make_unique<config::AppSettings>(settings->Get());
  config::BTSettings& bt = next->BT;
  const bool was_migrated = bt.TrackerSubscriptionsMigrated;
  std::vector<std::string> globals = bt.GlobalTrackers;
  if (!was_migrated) {
    // The first time subscriptions run, the trackers they provide leave the
    // user's own list, so none is announced twice. With an empty cache that
    // waits for the first download, or the user's list would be kept whole
    // and the migration marked done before anything was compared.
    auto subscribed = updater != nullptr ? updater->Cached() : published;
    if (!subscribed.empty() || globals.empty() || bt.TrackerSubscriptionURLs.empty()) {
      globals = SubtractTrackerURLs(globals, subscribed);
      bt.TrackerSubscriptionsMigrated = true;
    }
  }
  if (bt.TrackerSubscriptionsMigrated == was_migrated && globals == bt.GlobalTrackers &&
      published == bt.TrackerSubscriptionTrackers) {
    return Ok();
  }
  bt.GlobalTrackers = std::move(globals);
  bt.TrackerSubscriptionTrackers = std::move(published);
  return settings->Update(std::move(next));
}

}  // namespace qorv::manager
