// The BitTorrent side of the task database: records of bt_tasks_v1, their
// schema upgrade on loading and the coded errors of the store contract.

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/time_format.h"
#include "manager/lmdb_task_store.h"
#include "manager/lmdb_env.h"

namespace qorv::manager {

namespace {
constexpr const char* kPersistenceError = "BT_PERSISTENCE_ERROR";
constexpr const char* kInvalidTask = "BT_INVALID_TASK";
// The version a record must carry to pass DefaultBTTaskValidator. Loading raises a missing, null
// or 0 version to it; another number is left alone and then refused.
constexpr int64_t kBTTaskSchemaVersion = 1;

// Keys of the BitTorrent record in their stored order; an upgrade that adds
// a missing key puts it in its place.
constexpr std::string_view kBTTaskKeys[] = {
    "schema_version", "id", "task_type", "source_type", "discovery_mode", "magnet_uri",
    "info_hash_v1", "info_hash_v2", "name", "multi_file", "save_root", "content_root",
    "metainfo_ref", "torrent_size", "selected_size", "selected_completed", "checking_progress",
    "uploaded", "download_speed", "upload_speed", "peer_count", "seed_count", "status", "files",
    "trackers", "responsive_global_trackers", "private", "sequential", "seed_policy",
    "delete_manifest", "pending_action", "delete_data", "error_code", "error_message",
    "created_time", "updated_time",
};

const Error& errBucketMissing() {
  static const Error err = Error::New("BT 任务 bucket 不存在");
  return err;
}

Result<MDB_dbi> btBucket(const detail::LmdbTxn& txn) {
  auto dbi = txn.Bucket(kBTTasksBucket);
  if (!dbi) return Fail(errBucketMissing());
  return *dbi;
}

// An absent key and a value of another JSON kind both read as empty, so callers handle the two
// alike.
std::string stringField(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Sets obj[key], keeping the stored key order when the key was missing.
void setInOrder(Json& obj, std::string_view key, Json value) {
  // A key that is present, even with null, is overwritten where it stands, so the order needs no
  // rebuild.
  if (obj.contains(key)) {
    obj[std::string(key)] = std::move(value);
    return;
  }
  // Rebuilds the object in kBTTaskKeys order. With id and name stored and task_type missing, the
  // result is id, task_type, name. The key must be listed in kBTTaskKeys, since the new value is
  // placed only when the loop meets it.
  Json out = Json::object();
  for (std::string_view k : kBTTaskKeys) {
    if (k == key) {
      out[std::string(k)] = value;
    } else if (auto it = obj.find(k); it != obj.end()) {
      out[std::string(k)] = *it;
    }
  }
  // Fields that kBTTaskKeys does not list follow at the end in their old order, so an upgrade
  // loses none of them.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  obj = std::move(out);
}

// Records whose time is missing or does not parse share one default time, which leaves their order
// to the id.
WallTime createdTime(const Json& task) {
  auto t = ParseRFC3339(stringField(task, "created_time"));
  return t ? *t : WallTime{};
}
}  // namespace

// The text is built before code, operation and cause are moved away. The cause also stays attached
// as an error of its own, so callers can still test for it, for instance a disk-space error under
// a failed save.
Error NewBTStoreError(std::string code, std::string operation, std::string task_id, Error cause) {
  std::string cause_text = cause.valid() ? cause.Message() : std::string("BT 操作失败");
  std::string text = operation.empty() ? fmt::format("{}: {}", code, cause_text)
                                       : fmt::format("{} ({}): {}", code, operation, cause_text);
  std::vector<Error> causes;
  if (cause.valid()) causes.push_back(std::move(cause));
  return Error::Typed(BTStoreError{std::move(code), std::move(operation), std::move(task_id)},
                      std::move(text), std::move(causes));
}

Status DefaultBTTaskValidator(const Json& task) {
  if (!task.is_object()) return Fail(Errorf("任务不能为空"));
  if (TrimSpace(stringField(task, "id")).empty()) return Fail(Errorf("任务 ID 不能为空"));
  // A missing or non-integer version counts as 0 and is refused: the string "1" fails just as 0
  // does.
  int64_t version = 0;
  if (auto it = task.find("schema_version"); it != task.end() && it->is_number_integer()) {
    version = it->get<int64_t>();
  }
  if (version != kBTTaskSchemaVersion) {
    return Fail(NewBTStoreError(kInvalidTask, "validate_task", stringField(task, "id"),
                                Errorf("不支持的任务 schema 版本 {}", version)));
  }
  return Ok();
}

// Must run before the validator, which would refuse the older records this fills in. Returns true
// when the record changed and needs writing back.
bool MigrateLoadedBTTaskJson(Json& task) {
  if (!task.is_object()) return false;
  bool changed = false;
  auto version = task.find("schema_version");
  if (version == task.end() || version->is_null() ||
      (version->is_number_integer() && version->get<int64_t>() == 0)) {
    setInOrder(task, "schema_version", kBTTaskSchemaVersion);
    changed = true;
  }
  if (stringField(task, "task_type").empty()) {
    setInOrder(task, "task_type", "bt");
    changed = true;
  }
  if (stringField(task, "discovery_mode").empty()) {
    // The mode follows the private flag: true gives "pt"; false, missing or not a boolean gives
    // "bt".
    auto priv = task.find("private");
    bool is_private = priv != task.end() && priv->is_boolean() && priv->get<bool>();
    setInOrder(task, "discovery_mode", is_private ? "pt" : "bt");
    changed = true;
  }
  return changed;
}

// The bool in the result tells the caller to write the upgraded record back. That cannot happen
// here, because the callers run this inside a read transaction.
Result<std::pair<Json, bool>> LmdbTaskStore::decodeBTTask(std::string_view key,
                                                      std::string_view value) const {
  auto j = ParseJson(value);
  if (j && !j->is_object()) j = Fail(Errorf("BT 任务记录不是 JSON 对象"));
  if (!j) return Fail(Wrapf("反序列化 BT 任务 {} 失败: {}", key, j.error()));
  bool upgraded = MigrateLoadedBTTaskJson(*j);
  if (auto st = validator_(*j); !st) return Fail(st.error());
  return std::pair<Json, bool>(std::move(*j), upgraded);
}

Status LmdbTaskStore::SaveBTTask(const Json& task) {
  if (auto st = validator_(task); !st) return st;
  const std::string id = stringField(task, "id");
  auto data = EncodeCompact(task);
  if (!data) {
    return Fail(NewBTStoreError(kPersistenceError, "save_bt_task", id,
                                Wrapf("序列化任务失败: {}", data.error())));
  }
  // Goes straight to the database: the journal carries records of the tasks bucket only, so no
  // waiting record can overtake this one and journal_mu_ is not needed.
  auto st = update([&](detail::LmdbTxn& txn) -> Status {
    auto dbi = btBucket(txn);
    if (!dbi) return Fail(dbi.error());
    return txn.Put(*dbi, id, *data);
  });
  if (!st) return Fail(NewBTStoreError(kPersistenceError, "save_bt_task", id, st.error()));
  return Ok();
}

Result<std::optional<Json>> LmdbTaskStore::LoadBTTask(const std::string& id) {
  std::optional<Json> found;
  bool upgraded = false;
  auto st = withEnv([&](detail::LmdbEnv& env) {
    return env.View([&](detail::LmdbTxn& txn) -> Status {
      auto dbi = btBucket(txn);
      if (!dbi) return Fail(dbi.error());
      auto value = txn.Get(*dbi, id);
      if (!value) return Fail(value.error());
      // An absent id is a success that leaves found empty.
      if (!*value) return Ok();
      auto decoded = decodeBTTask(id, **value);
      if (!decoded) return Fail(decoded.error());
      found = std::move(decoded->first);
      upgraded = decoded->second;
      return Ok();
    });
  });
  if (!st) return Fail(NewBTStoreError(kPersistenceError, "load_bt_task", id, st.error()));
  // The write-back waits until withEnv has returned: SaveBTTask takes env_mu_ again, and a thread
  // must not lock a shared_mutex it already holds. If it fails, the load fails too, as
  // "migrate_bt_task".
  if (found && upgraded) {
    if (auto w = SaveBTTask(*found); !w) {
      return Fail(NewBTStoreError(kPersistenceError, "migrate_bt_task", id, w.error()));
    }
  }
  return found;
}

Result<std::vector<Json>> LmdbTaskStore::LoadBTTasks() {
  std::vector<Json> out;
  std::vector<Json> write_back;
  auto st = withEnv([&](detail::LmdbEnv& env) {
    return env.View([&](detail::LmdbTxn& txn) -> Status {
      out.clear();
      write_back.clear();
      auto dbi = btBucket(txn);
      if (!dbi) return Fail(dbi.error());
      // Returning false merely ends the walk without an error, so the decoding failure is carried
      // out through this variable.
      Error first;
      auto walk = txn.Walk(*dbi, {}, [&](std::string_view key, std::string_view value) {
        auto decoded = decodeBTTask(key, value);
        if (!decoded) {
          first = decoded.error();
          return false;
        }
        // Copied before the next line moves the record into out.
        if (decoded->second) write_back.push_back(decoded->first);
        out.push_back(std::move(decoded->first));
        return true;
      });
      if (!walk) return walk;
      if (first.valid()) return Fail(first);
      return Ok();
    });
  });
  if (!st) return Fail(NewBTStoreError(kPersistenceError, "load_bt_tasks", "", st.error()));
  // Each record is saved in its own transaction. After a failure the earlier ones stay upgraded,
  // and the next load has only the rest to write.
  for (const auto& task : write_back) {
    if (auto w = SaveBTTask(task); !w) {
      return Fail(NewBTStoreError(kPersistenceError, "migrate_bt_task", stringField(task, "id"),
                                  w.error()));
    }
  }
  // Sorts indices beside times parsed once, so no JSON is moved while comparing. Records c at
  // 10:00, b at 09:00 and a at 09:00 have indices 0, 1, 2 and come out as 2, 1, 0: a, b, c.
  std::vector<std::pair<WallTime, size_t>> order;
  order.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) order.emplace_back(createdTime(out[i]), i);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return stringField(out[a.second], "id") < stringField(out[b.second], "id");
  });
  std::vector<Json> sorted;
  sorted.reserve(out.size());
  // Moving has to wait until the sort is done, since its comparison reads the ids from out.
  for (const auto& [_, i] : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

Status LmdbTaskStore::DeleteBTTask(const std::string& id) {
  // Uses the same path as a save, so a delete is also refused while the volume is below its
  // reserve.
  auto st = update([&](detail::LmdbTxn& txn) -> Status {
    auto dbi = btBucket(txn);
    if (!dbi) return Fail(dbi.error());
    return txn.Delete(*dbi, id);
  });
  if (!st) return Fail(NewBTStoreError(kPersistenceError, "delete_bt_task", id, st.error()));
  return Ok();
}

}  // namespace qorv::manager
