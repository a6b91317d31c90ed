#pragma once
// Fakes of what the BitTorrent task manager talks through (the store,
// engine, storage and callback headers of torrent/core) for every
// BitTorrent test: a recording record store, an
// engine with scriptable torrents and storage owners, storage services,
// preview sources and a recorder of update notifications. Time comes from
// qorv::FakeClock (base/clock.h): the manager's sampling ticker sleeps on
// it, so a test moves the executions forward with Advance.
//
// Every fake is thread-safe: the manager calls them from command, runner,
// awaiter and query threads at once. Waits take a real time limit and
// return false when it passes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torrent/core/bt_callbacks.h"
#include "torrent/core/bt_download_engine.h"
#include "torrent/core/bt_engine_torrent.h"
#include "torrent/core/bt_record_store.h"
#include "torrent/core/bt_storage_failures.h"
#include "torrent/core/bt_storage_services.h"

namespace qorv::torrent::testing {

using std::chrono::milliseconds;
inline constexpr milliseconds kFakeWait{5000};

// An ordered log of calls shared by a torrent and its storage owner, for
// order-sensitive tests.
class EventLog {
 public:
  void Add(std::string event);
  std::vector<std::string> Events() const;
  bool Contains(const std::string& event) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// ---------------------------------------------------------------------------
class FakeStore : public Store {
 public:
  FakeStore() = default;
  // What LoadBTTasks gives (also kept as the stored records).
  explicit FakeStore(std::vector<Task> records);

  Result<std::vector<Task>> LoadBTTasks() override;
  Status SaveBTTask(const Task& task) override;
  Status DeleteBTTask(const std::string& id) override;
  Result<std::optional<Task>> LoadBTTask(const std::string& id) override;

  // The stored record of an id.
  std::optional<Task> Get(const std::string& id) const;
  std::vector<Task> All() const;
  // Successful saves, in all and of one id.
  int Saves() const;
  int Saves(const std::string& id) const;
  // The status of every successful save of an id, in order.
  std::vector<std::string> SavedStatuses(const std::string& id) const;
  int Deletes() const;
  int LoadCalls() const;

  // `rule` sees every record about to be saved; a valid error fails the
  // save (nothing is stored). Null: every save succeeds.
  void SetSaveRule(std::function<Error(const Task&)> rule);
  void SetLoadError(Error err);
  void SetDeleteError(Error err);
  // Waits until pred(this) holds after some save or delete.
  bool WaitFor(const std::function<bool(const FakeStore&)>& pred, milliseconds timeout = kFakeWait) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Task> records_;
  std::vector<Task> initial_;
  std::map<std::string, std::vector<std::string>> saved_statuses_;
  int saves_ = 0;
  int deletes_ = 0;
  int loads_ = 0;
  std::function<Error(const Task&)> save_rule_;
  Error load_error_;
  Error delete_error_;
};

// ---------------------------------------------------------------------------
class FakeFile : public EngineFile {
 public:
  explicit FakeFile(int64_t length) : length_(length) {}
  int64_t BytesCompleted() const override { return completed_.load(); }
  int64_t VerifiedBytesCompleted() const override { return verified_.load(); }
  int64_t Length() const override { return length_; }
  void SetPriority(FilePriority p) override { priority_.store(p); }

  void Set(int64_t completed, int64_t verified) {
    completed_.store(completed);
    verified_.store(verified);
  }

 private:
  const int64_t length_;
  std::atomic<int64_t> completed_{0};
  std::atomic<int64_t> verified_{0};
  std::atomic<FilePriority> priority_{FilePriority::kNormal};
};

// A storage owner that records its close and can fail or hold it.
class FakeStorageOwner : public StorageOwner {
 public:
  explicit FakeStorageOwner(std::shared_ptr<EventLog> log, Error close_error = {})
      : log_(std::move(log)), close_error_(std::move(close_error)) {}
  Status Close() override;
  int Closes() const { return closes_.load(); }

 private:
  std::shared_ptr<EventLog> log_;
  Error close_error_;
  std::atomic<int> closes_{0};
};

// A scriptable engine torrent. Events go to its log: "stop_transfer",
// "drop", "verify", "seeding".
class FakeTorrent : public EngineTorrent {
 public:
  // One file per length.
  explicit FakeTorrent(std::vector<int64_t> lengths, std::shared_ptr<EventLog> log = nullptr);

  std::vector<EngineFile*> Files() override;
  EngineStats Stats() override;
  Status VerifyDataContext(const ContextPtr& ctx, const VerifyProgressFunc& progress) override;
  Status ApplyDownloadPolicy(const std::vector<FilePriority>& priorities, bool sequential) override;
  EngineDetails Details(int piece_offset, int piece_limit) override;
  void Drop() override;
  void StopDataTransfer() override;
  Error DropError() override;
  bool InitialVerificationRequired() override;
  std::shared_ptr<StorageFailureSource> StorageFailures() override;
  void SetTrackerSeeding(bool seeding) override;

  // ---- Script. ----
  const std::shared_ptr<EventLog>& Log() const { return log_; }
  void SetStats(EngineStats stats);
  // Runs on every Stats call (on the caller's thread), before it returns.
  void SetStatsHook(std::function<void()> hook);
  // One file's held and verified bytes.
  void SetFileProgress(size_t index, int64_t completed, int64_t verified);
  // Every file complete and verified.
  void CompleteAll();
  // Keeps only the first `n` files (an engine that disagrees with the
  // task). Only before the torrent is handed out.
  void TruncateFiles(size_t n);
  // Verification: `pieces` progress steps after (0, pieces); then `error`
  // (none: success). With HoldVerify it waits after the first report
  // until ReleaseVerify or the context ends.
  void SetVerify(int64_t pieces, Error error = {});
  void HoldVerify();
  void ReleaseVerify();
  // Blocks Drop until ReleaseDrop, or until `at_most` has passed (the stop
  // then outlives short contexts).
  void HoldDrop(milliseconds at_most = milliseconds::max());
  void ReleaseDrop();
  // Waits until a Drop has begun (it may still be held).
  bool WaitDropBegun(milliseconds timeout = kFakeWait) const;
  void SetDropError(Error err);
  void SetPolicyError(Error err);
  void SetInitialVerificationRequired(std::optional<bool> required);
  void SetDetails(EngineDetails details);
  // Offers the storage failure capability; feed it with Send.
  std::shared_ptr<StorageFailureQueue> EnableStorageFailures();

  // ---- Observations. ----
  int PolicyCalls() const;
  std::vector<FilePriority> LastPriorities() const;
  bool LastSequential() const;
  bool Dropped() const;
  int SeedingCalls() const;
  bool Verifying() const;
  // Waits until pred() holds; pred reads the torrent through its methods.
  bool WaitFor(const std::function<bool()>& pred, milliseconds timeout = kFakeWait) const;

 private:
  std::shared_ptr<EventLog> log_;
  std::vector<std::unique_ptr<FakeFile>> files_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  EngineStats stats_;
  std::function<void()> stats_hook_;
  int64_t verify_pieces_ = 1;
  Error verify_error_;
  bool hold_verify_ = false;
  bool verifying_ = false;
  bool hold_drop_ = false;
  milliseconds hold_drop_limit_ = milliseconds::max();
  bool drop_begun_ = false;
  bool dropped_ = false;
  Error drop_error_;
  Error policy_error_;
  int policy_calls_ = 0;
  std::vector<FilePriority> last_priorities_;
  bool last_sequential_ = false;
  std::optional<bool> initial_verification_required_;
  EngineDetails details_;
  std::shared_ptr<StorageFailureQueue> failures_;
  int seeding_calls_ = 0;
};

// An engine that hands out FakeTorrents (one file per task file) and
// FakeStorageOwners, and records what it was asked.
class FakeEngine : public DownloadEngine {
 public:
  EngineAddResult AddTask(const Task& task, std::string_view metainfo) override;
  Status Close() override;
  Status UpdateRateLimits(int64_t download, int64_t upload) override;

  // ---- Script. ----
  // Called on every new torrent before AddTask returns it.
  void SetTorrentSetup(std::function<void(FakeTorrent&, const Task&)> setup);
  // AddTask fails with `err`, still giving a torrent and/or a storage owner
  // when asked.
  void SetAddError(Error err, bool with_torrent = false, bool with_storage = false);
  // AddTask gives no torrent, or a torrent without a storage owner.
  void SetAddNothing(bool no_torrent, bool no_storage);
  void SetCloseError(Error err);
  void SetStorageCloseError(Error err);
  // false: the engine lacks the live rate-limit capability.
  void SetRateLimitsSupported(bool supported);

  // ---- Observations. ----
  int AddCalls() const;
  // Waits until AddTask has been called `n` times.
  bool WaitAdded(int n, milliseconds timeout = kFakeWait) const;
  std::vector<Task> Added() const;
  // The last torrent made for a task (null before).
  std::shared_ptr<FakeTorrent> Torrent(const std::string& task_id) const;
  std::shared_ptr<FakeStorageOwner> Storage(const std::string& task_id) const;
  // Waits for the `n`th torrent of a task.
  std::shared_ptr<FakeTorrent> WaitTorrent(const std::string& task_id, int n = 1,
                                           milliseconds timeout = kFakeWait) const;
  int Closes() const;
  std::vector<std::pair<int64_t, int64_t>> RateLimits() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<void(FakeTorrent&, const Task&)> setup_;
  Error add_error_;
  bool error_with_torrent_ = false;
  bool error_with_storage_ = false;
  bool no_torrent_ = false;
  bool no_storage_ = false;
  Error close_error_;
  Error storage_close_error_;
  bool rate_limits_supported_ = true;
  std::vector<Task> added_;
  std::map<std::string, std::vector<std::shared_ptr<FakeTorrent>>> torrents_;
  std::map<std::string, std::shared_ptr<FakeStorageOwner>> storages_;
  int closes_ = 0;
  std::vector<std::pair<int64_t, int64_t>> rate_limits_;
};

// ---------------------------------------------------------------------------
// Storage services: the plan counts the selected non-padding files' sizes
// (or fails as told), the preflight records its calls (and fails as told),
// the checkpoint path follows the real rule.
class FakeStorageServices : public TaskStorageServices {
 public:
  Result<int64_t> PlanMaterializationBytes(std::string_view metainfo, const std::vector<File>& files) const override;
  Status Preflight(std::string_view save_root, int64_t bytes) const override;
  std::string ResumePath(const Task& task) const override;

  void SetPlanError(Error err);
  void SetPreflightError(Error err);
  struct Call {
    std::string save_root;
    int64_t bytes = 0;
  };
  std::vector<Call> Preflights() const;

 private:
  mutable std::mutex mu_;
  Error plan_error_;
  Error preflight_error_;
  mutable std::vector<Call> preflights_;
};

// Preview sources under tokens, and the resolver and remover over them.
class FakePreviews {
 public:
  void Put(const std::string& token, PreviewSource source);
  void SetResolveError(Error err);
  PreviewResolver Resolver();
  PreviewRemover Remover();
  std::vector<std::string> Removed() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const PreviewSource>> sources_;
  Error resolve_error_;
  std::vector<std::string> removed_;
};

// Records every task and list notification.
class UpdateRecorder {
 public:
  TaskUpdateHandler TaskHandler();
  TasksUpdateHandler ListHandler();
  // The last notified version of a task.
  std::optional<Task> Last(const std::string& id) const;
  // Every notified version of a task, in order.
  std::vector<Task> History(const std::string& id) const;
  // Every notified status of a task, in order, repeats collapsed.
  std::vector<std::string> Statuses(const std::string& id) const;
  int TaskUpdates() const;
  int ListUpdates() const;
  // Waits until the last notified version of `id` satisfies pred.
  bool WaitFor(const std::string& id, const std::function<bool(const Task&)>& pred,
               milliseconds timeout = kFakeWait) const;
  bool WaitForStatus(const std::string& id, const std::string& status, milliseconds timeout = kFakeWait) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<Task>> history_;
  int task_updates_ = 0;
  int list_updates_ = 0;
};

}  // namespace qorv::torrent::testing
