// Task creation from a preview token, and the stored metainfo file.

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/quote.h"
#include "torrent/core/detail/bt_execution.h"
#include "torrent/core/engine_file_layout.h"
#include "torrent/core/paths.h"
#include "torrent/core/root_dir.h"

namespace qorv::torrent {

namespace {

// Turns a preview token into a stored, paused task and starts it when asked. The preview is
// resolved and checked for duplicates, the request's choices are laid over its files, paths and
// disk space are planned, and only then are the metainfo file and the record written. CreateTask
// holds operations_ throughout, so what one step checks against records_ still holds when a later
// step inserts the task. mu_ is taken only for short stretches inside the steps.
constexpr std::string_view kCreateTaskOp = "create_bt_task";
constexpr std::string_view kSelectOp = "select_bt_files";
constexpr std::string_view kIDOp = "create_bt_task_id";
// Bounds the search, so a generator that keeps giving empty or taken ids ends in an error instead
// of a hang.
constexpr int kMaxTaskIDAttempts = 100;
constexpr mode_t kSaveRootMode = 0755;

// The specs follow the preview's file order and include skipped files. Both totals leave out
// padding and skipped files.
struct SelectedSpecs {
  std::vector<FileSpec> specs;
  std::map<int, bool> padding;  // by file index
  int selected = 0;
  int64_t selected_bytes = 0;
};

Error selectError(std::string text) { return NewErrorText(kErrInvalidTask, kSelectOp, "", "", std::move(text)); }

// The request's choices laid over the preview's files: unknown or repeated
// indexes, unknown priorities and selected padding files are refused.
Result<SelectedSpecs> buildSelectedFileSpecs(const std::vector<FileSelection>& selections,
                                             const Metadata& meta) {
  // Starts from the preview's own priorities, so a file the request does not mention keeps the one
  // it had there.
  std::map<int, std::string> priority;
  SelectedSpecs out;
  for (const auto& f : meta.Files) {
    priority[f.Index] = f.Priority;
    out.padding[f.Index] = f.Padding;
  }
  std::set<int> seen;
  for (const auto& sel : selections) {
    // This test must come first: the padding lookup below uses operator[], which would add an
    // entry for an unknown index.
    if (!priority.contains(sel.Index)) return Fail(selectError(fmt::format("文件索引 {} 不存在", sel.Index)));
    if (!seen.insert(sel.Index).second) return Fail(selectError(fmt::format("文件索引 {} 重复", sel.Index)));
    if (!IsKnownPriority(sel.Priority)) {
      return Fail(selectError(fmt::format("未知文件优先级 {}", Quote(sel.Priority))));
    }
    if (out.padding[sel.Index] && sel.Priority != kPrioritySkip) {
      return Fail(selectError(fmt::format("padding 文件 {} 不能被选中", sel.Index)));
    }
    priority[sel.Index] = sel.Priority;
  }
  // Padding is forced to skip whatever the preview says. With file 0 of 100 bytes wanted, file 1 a
  // 28-byte padding file and file 2 of 50 bytes set to skip, this gives three specs, selected = 1
  // and selected_bytes = 100.
  for (const auto& f : meta.Files) {
    const bool pad = f.Padding;
    std::string prio = pad ? std::string(kPrioritySkip) : priority[f.Index];
    if (!pad && prio != kPrioritySkip) {
      ++out.selected;
      out.selected_bytes += f.Size;
    }
    out.specs.push_back(FileSpec{.Index = f.Index, .Path = f.SourcePath, .Size = f.Size, .Priority = std::move(prio)});
  }
  return out;
}

// The error of a start that followed a successful creation: the start's
// coded record, carrying the new task's id and "task_created" = "true".
Error taskCreatedStartError(const Error& err, const std::string& task_id) {
  CodedError copy;
  if (const CodedError* c = CodedErrorOf(err)) {
    copy = *c;
  } else {
    copy.code = kErrEngine;
    copy.operation = "start_created_bt_task";
    copy.cause = err;
  }
  // The start's own details are kept, and the marker is added to them.
  ErrorDetails details = copy.details;
  details[std::string(kDetailTaskCreated)] = "true";
  return NewError(copy.code, copy.operation, task_id, copy.path, copy.cause, std::move(details));
}

}  // namespace

// The lock covers the optional start as well, so no other command can act on the new task between
// its storing and its start.
TaskResult Manager::CreateTask(const AddTaskRequest& req) {
  MutexLock ops(operations_);
  return createTaskLocked(req);
}

// What the files of a new task come to: the manifest laid out in the
// engine's file order, and the bytes selected for download.
struct Manager::CreatePlan {
  PathManifest manifest;
  int64_t selected_bytes = 0;
};

namespace {

// The new task's record: paused, its files as planned, nothing stored yet.
Task newCreatedTask(const PreviewSource& source, const AddTaskRequest& req, PathManifest manifest,
                    int64_t selected_bytes, std::string id, std::string metainfo_path, SeedPolicy seed,
                    WallTime created) {
  const Metadata& meta = source.Meta;
  // The policy may come from the request or the provider with seeding time already on it; a new
  // task has seeded for none.
  seed.SeededSeconds = 0;
  seed.StartedAt.reset();
  // A private torrent overrides the requested mode; otherwise an empty request falls back to the
  // default.
  std::string discovery = meta.Private               ? std::string(kDiscoveryPT)
                          : !req.DiscoveryMode.empty() ? req.DiscoveryMode
                                                       : std::string(kDiscoveryBT);
  std::vector<std::string> hints;
  // Tracker hints are dropped for this mode, whether it came from the private flag or from the
  // request.
  if (discovery != kDiscoveryPT) hints = source.TrackerHints;

  Task task;
  task.SchemaVersion = kTaskSchemaVersion;
  task.ID = std::move(id);
  task.TaskType = kTaskTypeBT;
  task.SourceType = meta.SourceType;
  task.DiscoveryMode = std::move(discovery);
  task.MagnetURI = source.MagnetURI;
  task.InfoHashV1 = meta.InfoHashV1;
  task.InfoHashV2 = meta.InfoHashV2;
  task.Name = meta.Name;
  task.MultiFile = meta.MultiFile;
  task.SaveRoot = manifest.SaveRoot;
  task.ContentRoot = manifest.ContentRoot;
  task.MetainfoRef = std::move(metainfo_path);
  task.TorrentSize = meta.TorrentSize;
  task.SelectedSize = selected_bytes;
  task.Status = kStatusPaused;
  task.Files = NullableList<File>(manifest.Files);
  task.Trackers = meta.Trackers;
  task.TrackerHints = std::move(hints);
  task.Private = meta.Private;
  task.Sequential = req.Sequential;
  task.Seed = seed;
  task.Manifest = std::move(manifest.Manifest);
  task.CreatedTime = created;
  task.UpdatedTime = created;
  return task;
}

}  // namespace

// Up to storeCreatedTask a failure gives an error and no task. After it the task exists, so a
// failed start returns both the task and the error.
TaskResult Manager::createTaskLocked(const AddTaskRequest& req) {
  auto failed = [](Error err) { return TaskResult{.task = std::nullopt, .error = std::move(err)}; };
  auto source = resolveCreatePreview(req);
  if (!source) return failed(source.error());
  auto plan = planCreatedFiles(req, **source);
  if (!plan) return failed(plan.error());
  // The id is needed before the record is built, because the metainfo file is named after it.
  auto id = uniqueTaskID();
  if (!id) return failed(id.error());

  const SeedPolicy seed = req.Seed ? *req.Seed : seed_policy_();
  const Task task = newCreatedTask(**source, req, std::move(plan->manifest), plan->selected_bytes, *id,
                                   JoinPath(files_.MetainfoDir(), *id + ".torrent"), seed, now());
  if (auto st = storeCreatedTask(task, (*source)->MetainfoBytes); !st) return failed(st.error());
  notifyTask(task);
  // The preview is removed only once the task is stored, so a creation that failed earlier does
  // not discard it.
  if (remove_preview_) remove_preview_(req.PreviewToken);
  if (req.Start) {
    if (auto st = startTask(*id); !st) {
      // Read again from records_, since the start may have changed the record after the local copy
      // was made.
      return TaskResult{.task = GetTask(*id), .error = taskCreatedStartError(st.error(), *id)};
    }
  }
  return TaskResult{.task = GetTask(*id), .error = Error()};
}

Result<std::shared_ptr<const PreviewSource>> Manager::resolveCreatePreview(const AddTaskRequest& req) {
  if (TrimSpace(req.PreviewToken).empty()) {
    return Fail(NewErrorText(kErrPreviewNotFound, kCreateTaskOp, "", "", "preview token 不能为空"));
  }
  if (!resolve_preview_) {
    return Fail(NewErrorText(kErrMetadataServiceClosed, kCreateTaskOp, "", "", "preview resolver 未配置"));
  }
  if (auto st = ensureOpen(); !st) return Fail(st.error());
  // The resolver runs without mu_; the lock is taken afterwards, just for the duplicate check.
  auto resolved = resolve_preview_(req.PreviewToken);
  if (!resolved) return Fail(resolved.error());
  std::shared_ptr<const PreviewSource> source = *resolved;
  if (!source) return Fail(NewErrorText(kErrPreviewNotFound, kCreateTaskOp, "", "", "preview resolver 返回空来源"));

  ReaderLock lock(mu_);
  if (std::string existing = duplicateTaskIDLocked(source->Meta.InfoHashV1, source->Meta.InfoHashV2);
      !existing.empty()) {
    return Fail(NewError(kErrDuplicateInfoHash, kCreateTaskOp, existing, "", Error::New("相同 InfoHash 的 BT 任务已存在"),
                         ErrorDetails{{std::string(kDetailExistingTaskID), existing}}));
  }
  return source;
}

Result<Manager::CreatePlan> Manager::planCreatedFiles(const AddTaskRequest& req, const PreviewSource& source) {
  const Metadata& meta = source.Meta;
  if (auto st = MakeDirs(req.SaveRoot, kSaveRootMode); !st) {
    return Fail(NewError(kErrInvalidPath, kCreateTaskOp, "", req.SaveRoot, st.error()));
  }
  auto selected = buildSelectedFileSpecs(req.Files, meta);
  if (!selected) return Fail(selected.error());

  Result<PathManifest> manifest;
  {
    // The lock must span the whole call, because the callback reads records_ each time a path is
    // tested.
    ReaderLock lock(mu_);
    manifest = BuildPathManifest(req.SaveRoot, meta.Name, meta.MultiFile, selected->specs,
                                 [this](const std::string& path) REQUIRES_SHARED(mu_) { return pathTakenLocked(path); });
  }
  if (!manifest) return Fail(manifest.error());
  // The specs carry no padding flag, so it is put back here by file index.
  for (auto& f : manifest->Files) f.Padding = selected->padding[f.Index];
  // Zero means that each file is either padding or skipped, which would leave nothing to download.
  if (selected->selected == 0) {
    return Fail(NewErrorText(kErrInvalidTask, kCreateTaskOp, "", "", "至少需要选择一个非 padding 文件"));
  }
  // The storage and the engine index files by libtorrent's layout.
  auto laid_out = LayOutFilesForEngine(source.MetainfoBytes, meta.MultiFile, std::move(manifest->Files));
  if (!laid_out) return Fail(laid_out.error());
  manifest->Files = std::move(*laid_out);
  auto planned = files_.Storage().PlanMaterializationBytes(source.MetainfoBytes, manifest->Files);
  if (!planned) return Fail(planned.error());
  // Zero or a negative plan means no space is needed; 1 and above pass through unchanged.
  const int64_t required = *planned < 1 ? 0 : *planned;
  if (auto st = files_.Preflight("preflight_create_bt_task", "", manifest->SaveRoot, required); !st) {
    return Fail(st.error());
  }
  return CreatePlan{.manifest = std::move(*manifest), .selected_bytes = selected->selected_bytes};
}

// Writes the metainfo file, then the stored record, then the entry in records_. A stored record
// therefore has its file already, and queries cannot see a task the store refused.
Status Manager::storeCreatedTask(const Task& task, std::string_view metainfo_bytes) {
  if (auto st = files_.WriteMetainfo(task.MetainfoRef, metainfo_bytes); !st) {
    return Fail(NewError(kErrPersistence, "persist_task_metainfo", task.ID, task.MetainfoRef, st.error()));
  }
  // No metainfo file may outlive a record that was never stored.
  auto drop_metainfo = [&] {
    // Uses the same name createTaskLocked gave the file. The removal's result is ignored so that
    // the caller gets the error that led to it.
    if (auto root = RootDir::Open(files_.MetainfoDir())) (void)root->RemoveFile(task.ID + ".torrent");
  };
  if (auto st = task.Validate(); !st) {
    drop_metainfo();
    return Fail(st.error());
  }
  if (auto st = store_->SaveBTTask(task); !st) {
    drop_metainfo();
    return Fail(EnsureCoded(st.error(), kErrPersistence, "persist_created_bt_task", task.ID));
  }
  MutexLock lock(mu_);
  records_.insert_or_assign(task.ID, TaskRecord(task.Clone()));
  return Ok();
}

// Either hash is enough for a match, and letter case does not matter. An empty hash is not
// compared: a new torrent with v1 "" and v2 "AB12" does not match a task on their empty v1, but
// does match one whose v2 is "ab12".
std::string Manager::duplicateTaskIDLocked(std::string_view v1, std::string_view v2) const {
  const std::string want1 = ToLowerASCII(v1);
  const std::string want2 = ToLowerASCII(v2);
  for (const auto& [id, r] : records_) {
    const Task& t = r.task;
    if (!want1.empty() && ToLowerASCII(t.InfoHashV1) == want1) return id;
    if (!want2.empty() && ToLowerASCII(t.InfoHashV2) == want2) return id;
  }
  return "";
}

// A path counts as taken when it exists on disk or when a task claims it, since a task's files may
// not have been written yet. A failed disk check is returned as an error, not read as free.
Result<bool> Manager::pathTakenLocked(const std::string& path) const {
  auto on_disk = PathExists(path);
  if (!on_disk) return Fail(on_disk.error());
  if (*on_disk) return true;
  const std::string key = CanonicalPathKey(path);
  for (const auto& [id, r] : records_) {
    const Task& t = r.task;
    // A task without listed data paths claims only its content root, if it has one.
    if (t.Manifest.DataPaths.empty()) {
      if (!t.ContentRoot.empty() && CanonicalPathKey(t.ContentRoot) == key) return true;
      continue;
    }
    for (const auto& claimed : t.Manifest.DataPaths) {
      if (CanonicalPathKey(claimed) == key) return true;
    }
  }
  return false;
}

// Empty and taken ids use up an attempt, while a generator error ends the search at once. The
// generator is called without mu_. The id stays free until it is stored because the creating
// command holds operations_.
Result<std::string> Manager::uniqueTaskID() {
  for (int attempt = 0; attempt < kMaxTaskIDAttempts; ++attempt) {
    auto id = new_id_();
    if (!id) return Fail(NewError(kErrPersistence, kIDOp, "", "", id.error()));
    if (id->empty()) continue;
    ReaderLock lock(mu_);
    if (!records_.contains(*id)) return std::move(*id);
  }
  return Fail(NewErrorText(kErrPersistence, kIDOp, "", "", "无法生成唯一 BT 任务 ID"));
}

}  // namespace qorv::torrent
