/*
 * Runs a stock libtorrent session bound to one loopback address, to act as the other peer in
 * engine tests. Alerts are taken from the session in WaitFor alone, which counts the notable ones
 * through note before matching; Endpoint, WaitForStatus and Counter are built on it. They
 * therefore share one alert stream, and an alert consumed by one wait is gone for the next.
 */
#include "loopback_session.h"

#include <thread>

#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>

#include <gtest/gtest.h>

namespace qorv::torrent::testing {

LoopbackSession::LoopbackSession(std::string address, lt::disk_io_constructor_type disk,
                                 const std::function<void(lt::settings_pack&)>& tweak)
    : address_(std::move(address)) {
  lt::settings_pack s;
  // Nothing may leave the machine.
  s.set_bool(lt::settings_pack::enable_dht, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  s.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
  // Port 0 lets the system choose, so sessions cannot clash over a fixed port; Endpoint reports
  // the chosen one. Binding outgoing connections as well makes peers see the same address.
  s.set_str(lt::settings_pack::listen_interfaces, address_ + ":0");
  s.set_str(lt::settings_pack::outgoing_interfaces, address_);
  s.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  s.set_bool(lt::settings_pack::enable_incoming_utp, false);
  // note and Endpoint depend on these categories: without peer, for instance, the ban and
  // incoming-connection counters would stay at 0.
  s.set_int(lt::settings_pack::alert_mask, lt::alert_category::error | lt::alert_category::status |
                                               lt::alert_category::storage | lt::alert_category::peer);
  s.set_int(lt::settings_pack::hashing_threads, 2);
  s.set_int(lt::settings_pack::aio_threads, 4);
  // Runs after the defaults, so a caller can override any setting above, including those that keep
  // traffic local.
  if (tweak) tweak(s);
  lt::session_params params(std::move(s));
  // The stock seeder gets libtorrent's posix storage, which works on the
  // network thread: the default one's disk threads are detached, not
  // joined, when they idle or the session ends, so a race detector sees no
  // order between their last steps and the session's teardown.
  params.disk_io_constructor = disk ? std::move(disk) : lt::posix_disk_io_constructor;
  session_ = std::make_unique<lt::session>(std::move(params));
}

LoopbackSession::~LoopbackSession() {
  // Destroying the proxy waits for the session's shutdown.
  lt::session_proxy proxy = session_->abort();
  // The session goes first and the proxy at the closing brace, so the wait happens there, while
  // the other members still exist.
  session_.reset();
}

lt::tcp::endpoint LoopbackSession::Endpoint() {
  // The port is polled along with the alert, because an earlier wait may have consumed the listen
  // alert already. On timeout the test is marked as failed and the endpoint carries port 0.
  const auto deadline = std::chrono::steady_clock::now() + kSessionWait;
  while (session_->listen_port() == 0 && std::chrono::steady_clock::now() < deadline) {
    WaitFor([](const lt::alert& a) { return lt::alert_cast<lt::listen_succeeded_alert>(&a) != nullptr; },
            std::chrono::milliseconds(100));
  }
  EXPECT_NE(session_->listen_port(), 0) << "no listen socket on " << address_;
  return lt::tcp::endpoint(lt::make_address(address_), session_->listen_port());
}

// Runs when alerts are popped, so the counters lag behind the session until some wait is made.
void LoopbackSession::note(const lt::alert& a) {
  if (lt::alert_cast<lt::hash_failed_alert>(&a)) ++hash_failures_;
  if (lt::alert_cast<lt::peer_ban_alert>(&a)) ++peer_bans_;
  if (lt::alert_cast<lt::incoming_connection_alert>(&a)) ++incoming_connections_;
  if (auto* e = lt::alert_cast<lt::file_error_alert>(&a)) file_errors_.push_back(e->message());
}

bool LoopbackSession::WaitFor(const std::function<bool(const lt::alert&)>& match, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<lt::alert*> alerts;
    session_->pop_alerts(&alerts);
    bool found = false;
    // The loop goes on after a match so that the whole batch is counted. Alerts behind the match
    // are consumed too: if A and B arrive together, a wait for A leaves none for a later wait for
    // B. The pointers hold until the next pop_alerts.
    for (const lt::alert* a : alerts) {
      note(*a);
      if (!found && match(*a)) found = true;
    }
    if (found) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Returns early when an alert arrives and leaves it queued for the next pop; the cap keeps the
    // sleep within the deadline.
    session_->wait_for_alert(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(100)));
  }
}

bool LoopbackSession::WaitForStatus(const lt::torrent_handle& h,
                                    const std::function<bool(const lt::torrent_status&)>& done,
                                    std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The status is tested before the deadline, so a condition that already holds succeeds even
    // with a limit of zero.
    if (done(h.status())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Any alert (a piece, a state change) is a reason to look again.
    WaitFor([](const lt::alert&) { return true; }, std::chrono::milliseconds(20));
  }
}

int64_t LoopbackSession::Counter(const std::string& metric) {
  const int index = lt::find_metric_idx(metric);
  EXPECT_GE(index, 0) << metric;
  int64_t value = -1;
  // The counters arrive later as an alert, so they must be requested before the wait. If none
  // comes in time, the result stays -1.
  session_->post_session_stats();
  WaitFor([&](const lt::alert& a) {
    auto* stats = lt::alert_cast<lt::session_stats_alert>(&a);
    if (!stats) return false;
    value = stats->counters()[index];
    return true;
  });
  return value;
}

lt::torrent_handle AddSeed(LoopbackSession& seeder, const std::shared_ptr<const lt::torrent_info>& info,
                           const std::string& content_dir) {
  lt::add_torrent_params atp;
  // The session gets its own copy, as it takes a non-const torrent_info and the caller's is const
  // and shared.
  atp.ti = std::make_shared<lt::torrent_info>(*info);
  atp.save_path = content_dir;
  // Seed mode takes the content as complete without a first check. Paused and auto_managed are set
  // by default and must be cleared for the torrent to start at once, outside the queue.
  atp.flags |= lt::torrent_flags::seed_mode;
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  lt::error_code ec;
  lt::torrent_handle h = seeder.session().add_torrent(std::move(atp), ec);
  EXPECT_FALSE(ec) << ec.message();
  return h;
}

}  // namespace qorv::torrent::testing
