#pragma once
// ChecksumJobs: the running checksum operations on task files, at most one
// per task. Owns their registrations: a cancel context and a done signal
// per task, so that CancelComputeChecksum, shutdown and factory reset can
// cancel them and await their end. The hashing itself runs on the
// caller's thread, outside every manager lock.
//
// Lock: mu_, taken before the task-map lock (Begin looks the task up under
// it). Begin tests the admission gate under mu_ and shutdown collects the
// registrations under mu_ after closing the gate, so no registration can
// be missed. Threads: any.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "manager/done_signal.h"
#include "manager/operation_admission.h"
#include "manager/task_registry.h"

namespace qorv::manager {

class ChecksumJobs {
 public:
  // One registered operation. Ends its registration when destroyed (after
  // the hashing, whatever its outcome): cancels ctx, removes the entry and
  // closes the done signal.
  class Job {
   public:
    ~Job();
    Job(Job&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          id_(std::move(other.id_)),
          path_(std::move(other.path_)),
          ctx_(std::move(other.ctx_)),
          done_(std::move(other.done_)) {}
    Job& operator=(Job&&) = delete;
    const std::string& Path() const { return path_; }
    // Cancelled by CancelComputeChecksum, shutdown and factory reset.
    const ContextPtr& Ctx() const { return ctx_; }

   private:
    friend class ChecksumJobs;
    Job() = default;
    ChecksumJobs* owner_ = nullptr;
    std::string id_;
    std::string path_;
    ContextPtr ctx_;
    DoneSignalPtr done_;
  };

  ChecksumJobs(const OperationAdmission& admission, const TaskRegistry& tasks)
      : admission_(admission), tasks_(tasks) {}

  // Registers an operation on task `id`. Errors: "应用正在退出或重置，无法校验文件"
  // once admission is closed, "任务不存在: <id>", "任务未完成，无法校验" when
  // `require_completed` and the task is not "completed", "任务正在校验: <id>"
  // while another one runs for it.
  Result<Job> Begin(const std::string& id, bool require_completed);
  // Cancels the running operation of `id`; false without one.
  bool Cancel(const std::string& id);
  // Shutdown: the cancel contexts and done signals of every registration.
  std::vector<ContextPtr> Contexts() const;
  std::vector<DoneSignalPtr> Dones() const;
  // A registration made outside Begin (tests of shutdown).
  void Add(const std::string& id, ContextPtr ctx, DoneSignalPtr done);

 private:
  struct Entry {
    ContextPtr ctx;
    DoneSignalPtr done;
  };
  void finish(const std::string& id, const DoneSignalPtr& done);

  // Set at construction.
  const OperationAdmission& admission_;
  const TaskRegistry& tasks_;

  mutable std::mutex mu_;
  std::map<std::string, Entry> jobs_;  // guarded by mu_
};

}  // namespace qorv::manager
