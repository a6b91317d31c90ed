/*
 * Builds an engine with one task for a test, polls its torrent and takes both down again.
 * Construction goes from engine to task to data verification, and Stop lets go in the order
 * torrent, storage, engine. A setup failure is recorded with the test framework, and a run that
 * has no torrent reports itself through ok().
 */
#include "engine_rig.h"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qorv::torrent::testing {

using namespace std::chrono_literals;

LibtorrentEngineConfig QuietEngineConfig() {
  LibtorrentEngineConfig cfg;
  cfg.ListenIP = kEngineAddress;
  cfg.NoDHT = true;
  cfg.DisablePEX = true;
  cfg.DisableUTP = true;
  cfg.DisablePortForwarding = true;
  return cfg;
}

// The address list is fixed to the rig's loopback address, so the result does not depend on the
// machine's interfaces.
LibtorrentEngineOptions EngineOptionsFor(const TaskRig& rig) {
  LibtorrentEngineOptions o;
  o.metainfo_dir = rig.metainfo_dir();
  o.local_addresses = [] { return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address(kEngineAddress)}; };
  return o;
}

// The cast is to a reference, so a torrent of another class throws std::bad_cast instead of giving
// null.
const lt::torrent_handle& HandleOf(const EngineTorrent& t) {
  return dynamic_cast<const LibtorrentTorrent&>(t).handle();
}

// The deadline is tested before the status, so a limit of zero gives false without asking the
// torrent once.
bool WaitForTorrent(const EngineTorrent& t, const std::function<bool(const lt::torrent_status&)>& done,
                    std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(HandleOf(t).status())) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool Finished(const lt::torrent_status& s) { return s.is_finished && s.state != lt::torrent_status::checking_files; }

std::string Describe(const EngineTorrent& t) {
  lt::torrent_status s = HandleOf(t).status();
  return fmt::format("state={} pieces={} peers={} error={}", static_cast<int>(s.state), s.num_pieces, s.num_peers,
                     s.errc.message());
}

EngineRun::EngineRun(TaskRig& rig, LibtorrentEngineConfig cfg, LibtorrentEngineOptions options) {
  engine_.emplace(LibtorrentEngine::New(std::move(cfg), std::move(options)));
  if (!*engine_) {
    ADD_FAILURE() << engine_->error().Message();
    return;
  }
  EngineAddResult added = (**engine_)->AddTask(rig.task(), rig.torrent().metainfo);
  if (added.error) {
    ADD_FAILURE() << added.error.Message();
    return;
  }
  torrent_ = std::move(added.torrent);
  storage_ = std::move(added.storage);
  // A failed verification marks the test as failed but keeps the torrent, so ok() stays true.
  auto st = torrent_->VerifyDataContext(Context::Background(), nullptr);
  EXPECT_TRUE(st) << st.error().Message();
}

EngineRun::~EngineRun() { (void)Stop(); }

void EngineRun::ConnectPeer(const lt::tcp::endpoint& ep) { HandleOf(*torrent_).connect_peer(ep); }

Status EngineRun::Stop() {
  if (stopped_) return Ok();
  // Set before the work, so the destructor's call after an explicit Stop does nothing, even if the
  // first one failed.
  stopped_ = true;
  Status out;
  if (torrent_) {
    torrent_->Drop();
    if (Error e = torrent_->DropError()) out = Fail(e);
    // Later failures are kept only while out is still a success, so the earliest one is returned,
    // yet every close is attempted.
    if (auto st = storage_->Close(); !st && out) out = st;
  }
  if (engine_ && *engine_) {
    if (auto st = (**engine_)->Close(); !st && out) out = st;
  }
  return out;
}

}  // namespace qorv::torrent::testing
