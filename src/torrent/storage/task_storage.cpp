// TaskStorage: building, forwarding and closing.

#include "torrent/storage/task_storage.h"

#include "base/file_util.h"
#include "base/quote.h"
#include "torrent/core/error.h"
#include "torrent/core/paths.h"
#include "torrent/storage/detail/paths.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kCreateOp = "create_task_storage";
constexpr mode_t kSaveRootMode = 0755;

std::string lastElement(std::string_view path) {
  std::string clean = CleanPath(path);
  const auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

}  // namespace

// A reference cleaned to meta/a.torrent gives meta/a.torrent.resume. The empty result is also what
// New stores as the checkpoint path for a task without a reference.
std::string TaskResumePath(const Task* task) {
  if (!task || TrimSpace(task->MetainfoRef).empty()) return "";
  return CleanPath(task->MetainfoRef) + ".resume";
}

// The delete manifest is checked before the save root is created, so a task that fails it leaves
// no folder behind. Once s holds the root, each early return closes it through the destructor.
Result<std::unique_ptr<TaskStorage>> TaskStorage::New(const Task* task, TaskStorageOptions options) {
  if (!task) return Fail(NewErrorText(kErrInvalidTask, kCreateOp, "", "", "任务不能为空"));
  if (auto st = ValidateTaskDeleteManifest(task); !st) return Fail(st.error());
  auto abs = AbsPath(task->SaveRoot);
  if (!abs) return Fail(NewError(kErrInvalidPath, kCreateOp, task->ID, task->SaveRoot, abs.error()));
  const std::string save_root = CleanPath(*abs);
  if (auto st = MakeDirs(save_root, kSaveRootMode); !st) {
    return Fail(NewError(kErrInvalidPath, kCreateOp, task->ID, save_root, st.error()));
  }
  auto root = detail::DataRoot::Open(save_root);
  if (!root) return Fail(NewError(kErrInvalidPath, kCreateOp, task->ID, save_root, root.error()));

  std::unique_ptr<TaskStorage> s(new TaskStorage());
  s->task_id_ = task->ID;
  s->info_hash_v1_ = task->InfoHashV1;
  s->info_hash_v2_ = task->InfoHashV2;
  s->resume_path_ = TaskResumePath(task);
  // Reads options.metainfo_dir, so it must stay above the line that moves options away.
  s->resume_ = detail::ResumeLocation::Inside(options.metainfo_dir, s->resume_path_, task->ID);
  s->data_root_path_ = save_root;
  s->root_ = std::move(*root);
  s->options_ = std::move(options);
  const std::string content_name = lastElement(task->ContentRoot);
  for (const File& f : task->Files) {
    // A single file lies directly in the save root under the last element
    // of its content root, whatever folder the rest of it names.
    const std::string name = task->MultiFile ? content_name + "/" + f.RelativePath : content_name;
    auto final_path = SecureJoin(save_root, name);
    if (!final_path) return Fail(final_path.error());  // the root closes with s
    auto relative = detail::TaskDataRelativePath(save_root, *final_path);
    if (!relative) return Fail(relative.error());
    s->files_.push_back({f.Index, CleanPath(f.SourcePath), f.Size, *final_path, *relative, f.Priority, f.Padding});
  }
  // Set before s leaves New, so StorageFailures and CompleteInitialVerification can use the
  // reporter without a null check.
  s->reporter_ = std::make_shared<FailureReporter>(task->ID);
  return s;
}

// Does nothing more after an explicit Close, as the work there runs once. It also serves a storage
// that was never opened, where there is no store to close.
TaskStorage::~TaskStorage() { (void)Close(); }

SkipReason TaskStorage::InitialVerificationSkipReason() const {
  std::lock_guard lock(mu_);
  return skip_reason_;
}

std::shared_ptr<PieceStore> TaskStorage::Store() const {
  std::lock_guard lock(mu_);
  return store_;
}

// Copies the store pointer under the lock and calls it after release; the copy keeps the store
// alive if Close runs meanwhile. A failure is sent through the reporter, while UpdatePriorities
// returns its store error as it is.
Status TaskStorage::CompleteInitialVerification() {
  std::shared_ptr<PieceStore> store;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::New("任务存储已关闭"));
    if (!store_) return Fail(Error::New("任务存储尚未绑定 torrent"));
    store = store_;
  }
  if (auto st = store->CompleteInitialVerification(); !st) {
    return Fail(reporter_->Report("complete_bt_initial_verification", resume_path_, st.error()));
  }
  return Ok();
}

Status TaskStorage::UpdatePriorities(const std::vector<std::string>& priorities) {
  std::shared_ptr<PieceStore> store;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error::New("任务存储已关闭"));
    if (!store_) return Fail(Error::New("任务存储尚未绑定 torrent"));
    store = store_;
  }
  return store->UpdatePriorities(priorities);
}

// Callers that arrive during the first close wait in call_once, so they read close_err_ only after
// it is written.
Status TaskStorage::Close() {
  std::call_once(close_once_, [this] {
    std::shared_ptr<PieceStore> store;
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that a later Open is refused; an Open already running finishes
      // first, and its store is then seen here.
      closed_ = true;
      store = store_;
    }
    // The store goes first because its files hold a plain pointer to the data root. The root is
    // closed even when the store fails, and both errors are kept.
    Error store_err = store ? detail::ErrOf(store->Close()) : Error();
    Error root_err = root_ ? detail::ErrOf(root_->Close()) : Error();
    close_err_ = Error::Join({store_err, root_err});
  });
  return detail::StatusOf(close_err_);
}

Error TaskStorage::openError(std::string_view code, std::string_view path, Error cause) const {
  return NewError(code, "open_task_storage", task_id_, path, std::move(cause));
}

}  // namespace qorv::torrent
