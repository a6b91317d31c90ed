#pragma once
// A download engine on 127.0.0.3 for end-to-end tests, with the task of a
// TaskRig added to it; peers are handed to the torrent directly (tests of
// our announcer use opentracker instead).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <libtorrent/torrent_status.hpp>

#include "torrent/engine/libtorrent_engine.h"
#include "torrent/engine/libtorrent_torrent.h"
#include "torrent/storage/task_fixture.h"

namespace qorv::torrent::testing {

inline constexpr const char* kEngineAddress = "127.0.0.3";
inline constexpr std::chrono::seconds kEngineWait{30};

LibtorrentEngineConfig QuietEngineConfig();
LibtorrentEngineOptions EngineOptionsFor(const TaskRig& rig);

// Polls the torrent's status until `done` accepts it or the limit passes.
bool WaitForTorrent(const EngineTorrent& t, const std::function<bool(const lt::torrent_status&)>& done,
                    std::chrono::nanoseconds limit = kEngineWait);
bool Finished(const lt::torrent_status& s);
std::string Describe(const EngineTorrent& t);
const lt::torrent_handle& HandleOf(const EngineTorrent& t);

// A started execution: the engine, the added task, dropped and closed at
// scope exit.
class EngineRun {
 public:
  EngineRun(TaskRig& rig, LibtorrentEngineConfig cfg, LibtorrentEngineOptions options);
  EngineRun(TaskRig& rig, LibtorrentEngineConfig cfg) : EngineRun(rig, std::move(cfg), EngineOptionsFor(rig)) {}
  ~EngineRun();
  bool ok() const { return torrent_ != nullptr; }
  EngineTorrent& torrent() { return *torrent_; }
  LibtorrentEngine& engine() { return ***engine_; }
  void ConnectPeer(const lt::tcp::endpoint& ep);
  // Drops the torrent and closes the storage; gives the first failure.
  Status Stop();

 private:
  std::optional<Result<std::shared_ptr<LibtorrentEngine>>> engine_;
  std::shared_ptr<EngineTorrent> torrent_;
  std::unique_ptr<StorageOwner> storage_;
  bool stopped_ = false;
};

}  // namespace qorv::torrent::testing
