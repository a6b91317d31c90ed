#pragma once
// The announcer tests' fake torrent and harness: a source with settable
// figures and a completion signal, a status store over the tracker rows,
// a fake clock, and waits on the announcer's visible effects.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "torrent/peers/tracker_announcer.h"
#include "torrent/peers/tracker_test_support.h"

namespace qorv::torrent::testing {

class FakeSource final : public TrackerAnnounceSource {
 public:
  FakeSource() {
    figures_.info_hash = TestRequest().info_hash;
    figures_.peer_id = TestRequest().peer_id;
    figures_.left = 1000;
    figures_.listen_port = 6881;
  }
  Figures Read() override {
    std::lock_guard lock(mu_);
    return figures_;
  }
  void AddPeers(std::vector<TrackerPeer> peers) override {
    std::lock_guard lock(mu_);
    added_.insert(added_.end(), peers.begin(), peers.end());
  }
  int ActivePeers() override {
    std::lock_guard lock(mu_);
    return active_;
  }
  ContextPtr Completed() override { return completed_; }

  void Complete() { completed_->Cancel(); }
  void Update(const std::function<void(Figures&)>& fn) {
    std::lock_guard lock(mu_);
    fn(figures_);
  }
  void SetActive(int n) {
    std::lock_guard lock(mu_);
    active_ = n;
  }
  std::vector<TrackerPeer> Added() const {
    std::lock_guard lock(mu_);
    return added_;
  }

 private:
  mutable std::mutex mu_;
  Figures figures_;
  std::vector<TrackerPeer> added_;
  int active_ = 0;
  ContextPtr completed_ = std::make_shared<Context>();
};

// Polls `pred` until it holds or `timeout` passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct AnnouncerHarness {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::vector<TrackerDetail> rows;
  std::shared_ptr<TrackerStatusStore> store;
  std::unique_ptr<TrackerAnnouncer> announcer;

  TrackerAnnouncerConfig Config(const std::vector<std::string>& urls) {
    rows.clear();
    for (const auto& u : urls) {
      TrackerDetail d;
      d.URL = u;
      d.Source = "torrent";
      d.Status = "pending";
      rows.push_back(d);
    }
    store = std::make_shared<TrackerStatusStore>(rows);
    TrackerAnnouncerConfig cfg;
    cfg.task_id = "task-1";
    cfg.urls = urls;
    cfg.source = source;
    cfg.statuses = store;
    cfg.clock = clock;
    cfg.local_addresses = [] { return std::vector<boost::asio::ip::address>{}; };
    cfg.tune_network = [](TrackerNetwork& net) { net.udp_retransmit = std::chrono::milliseconds(50); };
    return cfg;
  }
  void Start(const std::vector<std::string>& urls) { announcer = TrackerAnnouncer::New(Config(urls)); }

  TrackerDetail Row(const std::string& url) const {
    for (const auto& r : store->Snapshot(rows)) {
      if (r.URL == url) return r;
    }
    return {};
  }
  // Waits until the row of `url` shows `status` after an answer (a time of
  // the last response or a retry time) and the loop sleeps again.
  bool WaitSettled(const std::string& url, std::string_view status) {
    bool ok = Eventually([&] {
      auto r = Row(url);
      return r.Status == status && r.NextAnnounceAt.has_value();
    });
    return ok && clock->WaitForSleepers(1);
  }
  // The last wait the loop asked of the clock.
  Duration LastSleep() const {
    auto log = clock->SleepLog();
    return log.empty() ? Duration::zero() : log.back();
  }
};

}  // namespace qorv::torrent::testing
