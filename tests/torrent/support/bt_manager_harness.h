#pragma once
// A BitTorrent task manager wired to the fakes of bt_fakes.h over real
// temporary folders: the metainfo folder and a save folder inside one
// TempDir, previews of torrents generated with libtorrent, a fresh
// FakeEngine per engine-factory call and a FakeClock for the sampling
// ticker. One harness per test; not thread-safe itself (the manager and
// the fakes are).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/temp_dir.h"
#include "torrent/core/bt_manager.h"
#include "torrent/support/bt_fakes.h"
#include "torrent/support/torrent_maker.h"

namespace qorv::torrent::testing {

class ManagerHarness {
 public:
  ManagerHarness();
  ~ManagerHarness();

  // Options wired to the fakes (what Open uses unless told otherwise).
  ManagerOptions Options();
  // Builds the manager; `customize` may change the options first. Fails
  // the test when construction fails.
  Manager& Open(const std::function<void(ManagerOptions&)>& customize = nullptr);
  // Builds a manager that shares this harness's store and folders, as the
  // next process would after a crash (the old manager is left as it is).
  Result<std::unique_ptr<Manager>> OpenAnother(const std::function<void(ManagerOptions&)>& customize = nullptr);
  Manager& M() { return *manager_; }
  // Closes and drops the manager.
  Status CloseManager();

  // Generates a torrent (content in a folder of its own) and puts its
  // preview under `token`.
  GeneratedTorrent AddPreview(const std::string& token, TorrentRecipe recipe = {});
  // CreateTask from a token with the harness's save folder; fails the test
  // on an error.
  Task Create(const std::string& token, const std::function<void(AddTaskRequest&)>& customize = nullptr);
  // A preview plus a created task in one step (token "tok-<seed>").
  Task CreateFresh(uint32_t seed = 1, const std::function<void(AddTaskRequest&)>& customize = nullptr,
                   TorrentRecipe recipe = {});

  // The newest engine the factory made (null before the first).
  std::shared_ptr<FakeEngine> Engine() const;
  int FactoryCalls() const;
  void SetFactoryError(Error err);
  // Called on every engine the factory makes.
  void SetEngineSetup(std::function<void(FakeEngine&)> setup);
  // The `n`th torrent of a task, over every engine made so far.
  std::shared_ptr<FakeTorrent> WaitTorrent(const std::string& task_id, int n = 1) const;

  // Moves the fake clock one statistics interval once a runner sleeps on
  // it; with `settle`, waits until a runner sleeps again (its sample done)
  // and gives whether it did. For one running execution.
  bool Tick(bool settle = true);

  const std::string& Root() const { return dir_.path(); }
  const std::string& MetainfoDir() const { return metainfo_dir_; }
  const std::string& SaveRoot() const { return save_root_; }

  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeStorageServices> storage = std::make_shared<FakeStorageServices>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakePreviews previews;
  UpdateRecorder updates;

 private:
  qorv::testing::TempDir dir_;
  std::string metainfo_dir_;
  std::string save_root_;
  std::unique_ptr<Manager> manager_;
  // The factory runs on the manager's threads.
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeEngine>> engines_;  // guarded by mu_
  int factory_calls_ = 0;                             // guarded by mu_
  Error factory_error_;                               // guarded by mu_
  std::function<void(FakeEngine&)> engine_setup_;     // guarded by mu_
  int content_count_ = 0;
};

}  // namespace qorv::torrent::testing
