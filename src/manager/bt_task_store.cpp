// The BitTorrent task manager's record store over the task database, and
// its storage services over the task storage library.

#include "manager/bt_task_store.h"

#include "torrent/core/error.h"
#include "torrent/storage/preflight.h"
#include "torrent/storage/storage_plan.h"
#include "torrent/storage/task_storage.h"

namespace qorv::manager {

namespace {
// The database's coded failures carry the same code, operation and task id
// as the task core's; the manager passes coded errors on unchanged.
Error toCoreError(const Error& err) {
  // Errors that are empty, already coded by the core, or carry no BTStoreError pass through
  // untouched, so any failure of the database can be handed to this function.
  if (!err) return err;
  if (torrent::CodedErrorOf(err) != nullptr) return err;
  const BTStoreError* coded = err.As<BTStoreError>();
  if (coded == nullptr) return err;
  // Only the first cause is carried over. Without one, the store error's own message becomes the
  // cause, so its text is not lost in the conversion.
  Error cause = err.Causes().empty() ? Error::New(err.Message()) : err.Causes().front();
  return torrent::NewError(coded->code, coded->operation, coded->task_id, "", cause);
}

Result<torrent::Task> decode(const Json& j, std::string_view operation) {
  auto task = torrent::TaskFromJson(j);
  if (!task) {
    // There is no decoded task to take the id from, so it is read from the raw JSON. The checks
    // run in this order so that the key is read only from an object that has it; otherwise the
    // error carries an empty id.
    std::string id = j.is_object() && j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : "";
    return Fail(torrent::NewError(torrent::kErrPersistence, operation, id, "", task.error()));
  }
  return std::move(*task);
}
}  // namespace

Result<std::shared_ptr<LmdbTaskStore>> LmdbBTTaskStore::open() const {
  // An unset getter counts as a closed database. The returned shared_ptr keeps the store object
  // alive for the whole call, even if the manager drops its own reference meanwhile.
  std::shared_ptr<LmdbTaskStore> store = store_ ? store_() : nullptr;
  if (!store) return Fail(Error::New("任务数据库已关闭"));
  return store;
}

Result<std::vector<torrent::Task>> LmdbBTTaskStore::LoadBTTasks() {
  auto store = open();
  if (!store) return Fail(torrent::NewError(torrent::kErrPersistence, "load_bt_tasks", "", "", store.error()));
  auto records = (*store)->LoadBTTasks();
  if (!records) return Fail(toCoreError(records.error()));
  std::vector<torrent::Task> tasks;
  tasks.reserve(records->size());
  for (const Json& j : *records) {
    auto task = decode(j, "load_bt_tasks");
    // Loading is all or nothing: one record that does not decode fails the whole call, so a caller
    // cannot mistake a partial list for the full one.
    if (!task) return Fail(task.error());
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

Status LmdbBTTaskStore::SaveBTTask(const torrent::Task& task) {
  auto store = open();
  if (!store) return Fail(torrent::NewError(torrent::kErrPersistence, "save_bt_task", task.ID, "", store.error()));
  if (auto st = (*store)->SaveBTTask(torrent::ToJson(task)); !st) return Fail(toCoreError(st.error()));
  return Ok();
}

Status LmdbBTTaskStore::DeleteBTTask(const std::string& id) {
  auto store = open();
  if (!store) return Fail(torrent::NewError(torrent::kErrPersistence, "delete_bt_task", id, "", store.error()));
  if (auto st = (*store)->DeleteBTTask(id); !st) return Fail(toCoreError(st.error()));
  return Ok();
}

Result<std::optional<torrent::Task>> LmdbBTTaskStore::LoadBTTask(const std::string& id) {
  auto store = open();
  if (!store) return Fail(torrent::NewError(torrent::kErrPersistence, "load_bt_task", id, "", store.error()));
  auto record = (*store)->LoadBTTask(id);
  if (!record) return Fail(toCoreError(record.error()));
  // An absent record is a success with an empty optional; only database and decoding failures are
  // errors.
  if (!*record) return std::optional<torrent::Task>();
  auto task = decode(**record, "load_bt_task");
  if (!task) return Fail(task.error());
  return std::optional<torrent::Task>(std::move(*task));
}

Status ValidateBTTaskJson(const Json& j) {
  if (auto st = DefaultBTTaskValidator(j); !st) return st;
  auto task = torrent::TaskFromJson(j);
  // Here a decoding failure is reported as an invalid task, not as the persistence error that
  // decode() gives. The default validator has already run, and its errors pass unchanged.
  if (!task) return Fail(torrent::NewError(torrent::kErrInvalidTask, "validate_task", "", "", task.error()));
  return task->Validate();
}

Result<int64_t> BTStorageServices::PlanMaterializationBytes(std::string_view metainfo,
                                                            const std::vector<torrent::File>& files) const {
  auto plan = torrent::PlanTaskStorageBytes(metainfo, files);
  if (!plan) return Fail(plan.error());
  return plan->materialization_bytes;
}

Status BTStorageServices::Preflight(std::string_view save_root, int64_t bytes) const {
  return torrent::PreflightTaskStorage(save_root, bytes);
}

std::string BTStorageServices::ResumePath(const torrent::Task& task) const { return torrent::TaskResumePath(&task); }

}  // namespace qorv::manager
