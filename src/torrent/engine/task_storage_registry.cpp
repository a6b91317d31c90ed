/*
 * Ties a task's open storage to the one libtorrent disk slot that may serve it, with registrations
 * filed by info hash. Register creates the entry, a slot claims it once, and the piece hooks and
 * priority changes then run as exclusive jobs on that slot. OnSlotDrained, or WaitDetached when no
 * slot ever came, resolves the detach and verification promises and frees the key. Each
 * registration's mu_ guards its changing state and is released before slot jobs are queued or the
 * registry is called.
 */
#include "torrent/engine/task_storage_registry.h"

#include "base/logger.h"
#include "torrent/core/error.h"
#include "torrent/core/paths.h"
#include "torrent/core/task.h"
#include "torrent/engine/disk_slot.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kRegisterOp = "register_bt_storage";
constexpr std::string_view kBindOp = "bind_bt_storage";

Status detachedBeforeVerification(const std::string& task_id) {
  return Fail(NewErrorText(kErrStorage, "complete_bt_initial_verification", task_id, "", "校验结束前任务存储已解除绑定"));
}

// A file past the end of the list counts as default priority, so an empty list means every file is
// wanted.
lt::download_priority_t priorityAt(const lt::aux::vector<lt::download_priority_t, lt::file_index_t>& prio,
                                   lt::file_index_t i) {
  return i < prio.end_index() ? prio[i] : lt::default_priority;
}

}  // namespace

// A torrent with a v2 hash is keyed by that hash, truncated to 20 bytes; one without it is keyed
// by its v1 hash. A hybrid torrent therefore has one key, not two.
lt::sha1_hash StorageKey(const lt::torrent_info& info) { return info.info_hashes().get_best(); }

// Padding wins over the stored priority, and text that is neither skip nor high falls back to the
// default.
lt::download_priority_t EngineFilePriority(std::string_view priority, bool padding) {
  if (padding || priority == kPrioritySkip) return lt::dont_download;
  if (priority == kPriorityHigh) return lt::top_priority;
  return lt::default_priority;
}

// Folds libtorrent's levels into three names: 0 is skip, 7 is high, and 1 to 6 are all normal. The
// mapping loses detail, so level 2 comes back from EngineFilePriority as the default, 4.
std::string_view StorageFilePriority(lt::download_priority_t priority, bool padding) {
  if (padding || priority == lt::dont_download) return kPrioritySkip;
  if (priority >= lt::top_priority) return kPriorityHigh;
  return kPriorityNormal;
}

// ---- StorageRegistration ----

StorageRegistration::~StorageRegistration() = default;

// The weak slot pointer is tested too, because the slot can be destroyed without this object
// holding it alive.
bool StorageRegistration::Bound() const {
  std::lock_guard lock(mu_);
  return claimed_ && !drained_ && !slot_.expired();
}

std::vector<StoreFileLayout> StorageRegistration::Layout() const {
  std::lock_guard lock(mu_);
  return layout_;
}

// Priorities and layout are matched by file index, so padding files come out as dont_download
// whatever priority the task recorded for them.
std::vector<lt::download_priority_t> StorageRegistration::FilePriorities() const {
  std::lock_guard lock(mu_);
  std::vector<lt::download_priority_t> out;
  out.reserve(priorities_.size());
  for (size_t i = 0; i < priorities_.size(); ++i) {
    out.push_back(EngineFilePriority(priorities_[i], i < layout_.size() && layout_[i].padding));
  }
  return out;
}

// One-shot: claimed_ is never reset, so a second slot is refused even after the first has drained.
// WaitDetached sets the same flag to shut out late claims.
bool StorageRegistration::Claim(const std::shared_ptr<detail::DiskSlot>& slot) {
  std::lock_guard lock(mu_);
  if (claimed_) return false;
  claimed_ = true;
  slot_ = slot;
  return true;
}

// An empty Error means that path, file count, piece layout, file positions and selection all
// agree. Jobs address the store by libtorrent's piece and file numbers, so both sides must divide
// the data identically.
Error StorageRegistration::CheckBinding(const lt::storage_params& params) const {
  auto mismatch = [&](std::string text) { return NewErrorText(kErrStorage, kBindOp, task_id_, save_path_, std::move(text)); };
  if (CleanPath(params.path) != save_path_) return mismatch("引擎保存路径与任务存储不一致");
  const lt::file_storage& fs = params.files;
  std::lock_guard lock(mu_);
  if (fs.num_files() != static_cast<int>(layout_.size())) {
    return mismatch(fmt::format("引擎文件数 {} 与任务存储文件数 {} 不一致", fs.num_files(), layout_.size()));
  }
  if (fs.piece_length() != store_->PieceLength() || fs.num_pieces() != store_->PieceCount()) {
    return mismatch("引擎分片布局与任务存储不一致");
  }
  // The file count was compared above, which keeps every index here inside layout_.
  for (const lt::file_index_t i : fs.file_range()) {
    const StoreFileLayout& f = layout_[static_cast<size_t>(static_cast<int>(i))];
    if (fs.file_offset(i) != f.offset || fs.file_size(i) != f.length || fs.pad_file_at(i) != f.padding) {
      return mismatch(fmt::format("引擎文件 {} 的位置或大小与任务存储不一致", static_cast<int>(i)));
    }
    // Whether the file downloads must agree; pads never do.
    if (!f.padding && (priorityAt(params.priorities, i) != lt::dont_download) != f.selected) {
      return mismatch(fmt::format("引擎文件 {} 的下载优先级与任务存储的选择不一致", static_cast<int>(i)));
    }
  }
  return Error();
}

// The first result wins. Later calls return early, since setting a promise twice throws; this lets
// the detach paths report a failure without knowing whether verification had already succeeded. It
// locks mu_ itself, so callers must not hold it.
void StorageRegistration::FinishVerification(Status result) {
  std::lock_guard lock(mu_);
  if (verification_finished_) return;
  verification_finished_ = true;
  verification_.set_value(std::move(result));
}

// The drained_ test keeps detached_ from being set twice. The remaining steps run outside the
// block because FinishVerification takes mu_ again.
void StorageRegistration::OnSlotDrained() {
  {
    std::lock_guard lock(mu_);
    if (drained_) return;
    drained_ = true;
    slot_.reset();
    detached_.set_value();
  }
  FinishVerification(detachedBeforeVerification(task_id_));
  leaveRegistry();
}

// Removes the entry only while the key still maps to this object, so a late call leaves a newer
// registration under the same key alone. The registry is held weakly and may already be gone.
void StorageRegistration::leaveRegistry() {
  auto registry = registry_.lock();
  if (!registry) return;
  auto current = registry->Find(key_);
  if (current.get() == this) registry->Unregister(current);
}

// Returns true once no slot can use the store: either none ever claimed it, or the slot drained
// within the timeout. On a timeout it abandons the slot, frees the key and returns false.
bool StorageRegistration::WaitDetached(std::chrono::nanoseconds timeout) {
  {
    std::unique_lock lock(mu_);
    if (!claimed_) {
      // No session ever opened the torrent (its add failed or never came):
      // nothing can touch the store, and nothing may claim it from now on.
      claimed_ = true;
      drained_ = true;
      detached_.set_value();
      lock.unlock();
      FinishVerification(detachedBeforeVerification(task_id_));
      leaveRegistry();
      return true;
    }
  }
  if (detached_future_.wait_for(timeout) == std::future_status::ready) return true;
  Logf("[BT Download] 等待任务存储解除绑定超时，之后的磁盘操作将被取消: task={}", task_id_);
  std::shared_ptr<detail::DiskSlot> slot;
  {
    std::lock_guard lock(mu_);
    slot = slot_.lock();
  }
  if (slot) slot->Abandon();
  // The key is free for the task's next execution even if libtorrent never
  // lets go of this one.
  leaveRegistry();
  return false;
}

// The storage is updated first, so on failure the cached priorities and layout still describe the
// old selection. The layout is read back from the store because its selected flags follow the
// priorities.
Status StorageRegistration::ApplyPriorities(const std::vector<std::string>& priorities) {
  Status st = storage_->UpdatePriorities(priorities);
  if (!st) return st;
  std::vector<StoreFileLayout> layout = store_->Layout();
  std::lock_guard lock(mu_);
  priorities_ = priorities;
  layout_ = std::move(layout);
  return st;
}

// Blocks the caller until the queued job has run or been aborted, which is also what keeps the
// locals captured by reference alive. With no live task slot the change is applied directly on the
// calling thread.
Status StorageRegistration::UpdatePriorities(const std::vector<std::string>& priorities) {
  std::shared_ptr<detail::DiskSlot> slot;
  {
    std::lock_guard lock(mu_);
    slot = slot_.lock();
  }
  if (slot && slot->kind() == detail::DiskSlot::Kind::kTask && slot->Live()) {
    // Behind every disk job queued before it, so that the store's selection
    // and libtorrent's view change in one order.
    std::promise<std::optional<Status>> done;
    auto result = done.get_future();
    // An abort yields nullopt, which keeps it distinct from a failed Status: a failure is returned
    // as it is, while an abort falls through to the direct call below.
    slot->RunExclusive([&] { done.set_value(ApplyPriorities(priorities)); }, [&] { done.set_value(std::nullopt); });
    if (std::optional<Status> st = result.get()) return *st;
    // Aborted: the torrent's storage is going away, so no disk job of it
    // competes any more.
  }
  return ApplyPriorities(priorities);
}

// ---- Network-thread hooks (through TaskPiecePlugin) ----

void StorageRegistration::OnPiecePass(lt::piece_index_t piece) {
  std::shared_ptr<detail::DiskSlot> slot;
  {
    std::lock_guard lock(mu_);
    slot = slot_.lock();
  }
  if (!slot || slot->kind() != detail::DiskSlot::Kind::kTask) return;
  const int index = static_cast<int>(piece);
  // A restored or already marked piece is left alone without waking the
  // strand; a mark still queued is simply repeated, which changes nothing.
  if (store_->CompletedHint(index)) return;
  // The job captures the store itself rather than this registration, and an aborted mark is simply
  // dropped.
  slot->RunExclusive([store = store_, index] { (void)store->MarkComplete(index); }, [] {});
}

void StorageRegistration::OnFilesChecked() {
  std::shared_ptr<detail::DiskSlot> slot;
  {
    std::lock_guard lock(mu_);
    slot = slot_.lock();
  }
  if (!slot || slot->kind() != detail::DiskSlot::Kind::kTask) return;
  // When no verification is owed, there is nothing to complete in the storage and the result is
  // success at once.
  if (!slot->verification_owed) {
    FinishVerification(Ok());
    return;
  }
  slot->verification_owed = false;
  // An aborted job sets no result here; OnSlotDrained supplies the detached failure instead.
  slot->RunExclusive([this, storage = storage_] { FinishVerification(storage->CompleteInitialVerification()); },
                     [] {});
}

// ---- TaskStorageRegistry ----

std::shared_ptr<TaskStorageRegistry> TaskStorageRegistry::Create() {
  // Shared ownership is required: Register stores weak_from_this() in each registration, which
  // leaveRegistry later locks.
  return std::shared_ptr<TaskStorageRegistry>(new TaskStorageRegistry());
}

// Everything is checked before a registration is built, and the storage must already be open,
// since Store() has to return a piece store. Files are compared by count here and are matched by
// index from then on.
Result<std::shared_ptr<StorageRegistration>> TaskStorageRegistry::Register(
    const Task& task, std::shared_ptr<TaskStorage> storage, std::shared_ptr<const lt::torrent_info> info) {
  auto refuse = [&](std::string text) { return Fail(NewErrorText(kErrStorage, kRegisterOp, task.ID, "", std::move(text))); };
  if (!storage || !info) return refuse("任务存储或 torrent 信息为空");
  std::shared_ptr<PieceStore> store = storage->Store();
  if (!store) return refuse("任务存储尚未打开");
  if (store->PieceCount() != info->num_pieces() || store->PieceLength() != info->piece_length()) {
    return refuse("任务存储与 torrent 信息的分片布局不一致");
  }
  std::vector<StoreFileLayout> layout = store->Layout();
  if (layout.size() != task.Files.size()) return refuse("任务存储与任务记录的文件数不一致");

  std::shared_ptr<StorageRegistration> reg(new StorageRegistration());
  reg->key_ = StorageKey(*info);
  reg->task_id_ = task.ID;
  reg->save_path_ = storage->DataRootPath();
  // Read before storage is moved into the registration on the next line.
  reg->skip_reason_ = storage->InitialVerificationSkipReason();
  reg->storage_ = std::move(storage);
  reg->store_ = std::move(store);
  reg->info_ = std::move(info);
  reg->layout_ = std::move(layout);
  for (const File& f : task.Files) reg->priorities_.push_back(f.Priority);
  reg->registry_ = weak_from_this();
  // A promise gives out its future once, so both are taken here and shared, letting several
  // callers wait on the same result.
  reg->verification_future_ = reg->verification_.get_future().share();
  reg->detached_future_ = reg->detached_.get_future().share();

  std::lock_guard lock(mu_);
  // emplace leaves an existing entry untouched, so on a duplicate info hash the new registration
  // is discarded and the earlier task keeps its own.
  auto [it, inserted] = entries_.emplace(reg->key_, reg);
  if (!inserted) {
    return Fail(NewErrorText(kErrDuplicateInfoHash, "add_engine_task", task.ID, "", "下载 client 中已存在相同 InfoHash"));
  }
  return reg;
}

// Compares identity as well as key, so a registration that lost its place cannot evict its
// successor. Null and unknown registrations are ignored.
void TaskStorageRegistry::Unregister(const std::shared_ptr<StorageRegistration>& registration) {
  if (!registration) return;
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // registration's destructor runs without mu_ held.
  std::shared_ptr<StorageRegistration> removed;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(registration->Key());
  if (it != entries_.end() && it->second == registration) {
    removed = std::move(it->second);
    entries_.erase(it);
  }
}

// The returned shared pointer keeps the registration alive even if it is unregistered right after
// the lock is released.
std::shared_ptr<StorageRegistration> TaskStorageRegistry::Find(const lt::sha1_hash& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

size_t TaskStorageRegistry::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qorv::torrent
