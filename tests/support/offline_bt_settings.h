#pragma once
// BitTorrent settings for a test engine that talks to nothing but the
// test's own peers: on, alone on one loopback address and port, with DHT,
// PEX, uTP and port forwarding off, no tracker subscriptions, and the
// test's tracker as the one global tracker. What else a test needs (seed
// policy, limits) it sets after this.

#include <cstdint>
#include <string>

#include "config/bt_settings.h"

namespace qorv::testing {

inline void UseOfflineBTSettings(config::BTSettings& bt, const std::string& save_path, const std::string& listen_ip,
                                 int64_t listen_port, const std::string& tracker) {
  bt.Enabled = true;
  bt.DefaultSavePath = save_path;
  bt.ListenIP = listen_ip;
  bt.ListenPort = listen_port;
  bt.EnableDHT = false;
  bt.EnablePEX = false;
  bt.EnablePortForwarding = false;
  bt.EnableUTP = false;
  bt.GlobalTrackers = {tracker};
  bt.TrackerSubscriptionsEnabled = false;
  bt.TrackerSubscriptionURLs.clear();
  bt.TrackerSubscriptionTrackers.clear();
  bt.TrackerSubscriptionsMigrated = true;
}

}  // namespace qorv::testing
