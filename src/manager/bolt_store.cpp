#include "manager/bolt_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/logger.h"
#include "config/data_dir.h"
#include "manager/lmdb_env.h"
#include "manager/parallel_slices.h"

namespace qorv::manager {

using downloader::Chunk;
using downloader::ChunkList;
using downloader::TaskPtr;

namespace {
// Mode of the database file: it holds request credentials and cookies.
constexpr mode_t kStoreFileMode = 0600;
constexpr mode_t kStoreDirMode = 0755;
constexpr unsigned kBucketCount = 3;

const Error& errStoreClosed() {
  static const Error err = Error::New("任务数据库已关闭");
  return err;
}

Result<MDB_dbi> bucket(const detail::LmdbTxn& txn, const char* name) {
  auto dbi = txn.Bucket(name);
  if (!dbi) return Fail(Errorf("bucket {} 不存在", name));
  return *dbi;
}

std::string chunkKey(const std::string& task_id, int chunk_id) {
  return fmt::format("{}/{}", task_id, chunk_id);
}

// Decodes one stored task value. A record whose fields have the wrong JSON
// kinds counts as undecodable, as a strict decoder would see it.
Result<TaskPtr> decodeTask(std::string_view value) {
  auto j = ParseJson(value);
  if (!j) return Fail(j.error());
  if (!j->is_object() && !j->is_null()) return Fail(Errorf("任务记录不是 JSON 对象"));
  DecodeErrors errs;
  TaskPtr t = downloader::DownloadTaskFromJson(*j, errs);
  if (!errs.Ok()) return Fail(errs.First());
  return t;
}

// Puts a snapshot of every non-null task; the steps SaveAllTasks, the
// migration and the shutdown snapshot share.
Status putTaskSnapshots(detail::LmdbTxn& txn, const std::vector<TaskPtr>& tasks, bool copy) {
  auto dbi = bucket(txn, kTasksBucket);
  if (!dbi) return Fail(dbi.error());
  for (const auto& task : tasks) {
    if (!task) {
      Logf("[BoltStore] 跳过空任务快照");
      continue;
    }
    TaskPtr snap = copy ? downloader::SnapshotTask(task) : task;
    auto data = EncodeCompact(downloader::ToJson(*snap));
    if (!data) return Fail(Wrapf("序列化任务 {} 失败: {}", snap->ID, data.error()));
    if (auto st = txn.Put(*dbi, snap->ID, *data); !st) return st;
  }
  return Ok();
}
}  // namespace

Result<std::string> EncodeCompact(const Json& j) {
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

std::string TaskStorePath() { return JoinPath(config::DataDir(), kTaskStoreFileName); }

BoltStore::BoltStore(std::string path, std::unique_ptr<detail::LmdbEnv> env)
    : path_(std::move(path)), env_(std::move(env)) {}

BoltStore::~BoltStore() { (void)Close(); }

Result<std::unique_ptr<BoltStore>> BoltStore::NewBoltStore(const std::string& path) {
  return NewBoltStoreWithMapSize(path, detail::LmdbEnv::kInitialMapSize);
}

Result<std::unique_ptr<BoltStore>> BoltStore::NewBoltStoreWithMapSize(const std::string& path,
                                                                      size_t map_size) {
  std::string dir = DirName(path);
  if (!dir.empty() && dir != ".") {
    if (auto st = MakeDirs(dir, kStoreDirMode); !st) {
      return Fail(Wrapf("创建数据库目录失败: {}", st.error()));
    }
  }
  auto env = detail::LmdbEnv::Open(path, kStoreFileMode, kBucketCount, map_size);
  if (!env) return Fail(Wrapf("打开任务数据库失败: {}", env.error()));
  if (auto st = (*env)->CreateBuckets({kTasksBucket, kChunksBucket, kBTTasksBucket}); !st) {
    return Fail(Wrapf("初始化 Buckets 失败: {}", st.error()));  // env closes on return
  }
  return std::unique_ptr<BoltStore>(new BoltStore(path, std::move(*env)));
}

Status BoltStore::Close() {
  std::unique_lock lock(env_mu_);
  env_.reset();
  return Ok();
}

Status BoltStore::withEnv(const std::function<Status(detail::LmdbEnv&)>& fn) const {
  std::shared_lock lock(env_mu_);
  if (!env_) return Fail(errStoreClosed());
  return fn(*env_);
}

Status BoltStore::SaveTask(const TaskPtr& task) {
  if (!task) return Fail(Errorf("保存任务失败: 任务不能为空"));
  TaskPtr snap = downloader::SnapshotTask(task);
  auto data = EncodeCompact(downloader::ToJson(*snap));
  if (!data) return Fail(Wrapf("序列化任务失败: {}", data.error()));
  return withEnv([&](detail::LmdbEnv& env) {
    return env.Update([&](detail::LmdbTxn& txn) -> Status {
      auto dbi = bucket(txn, kTasksBucket);
      if (!dbi) return Fail(dbi.error());
      return txn.Put(*dbi, snap->ID, *data);
    });
  });
}

Status BoltStore::SaveAllTasks(const std::vector<TaskPtr>& tasks) {
  return withEnv([&](detail::LmdbEnv& env) {
    return env.Update([&](detail::LmdbTxn& txn) { return putTaskSnapshots(txn, tasks, true); });
  });
}

Status BoltStore::SaveTaskSnapshots(const std::vector<TaskPtr>& snapshots) {
  return withEnv([&](detail::LmdbEnv& env) {
    return env.Update([&](detail::LmdbTxn& txn) { return putTaskSnapshots(txn, snapshots, false); });
  });
}

Result<std::vector<TaskPtr>> BoltStore::LoadAllTasks(const LoadedTaskFilter& keep) {
  std::vector<TaskPtr> out;
  auto st = withEnv([&](detail::LmdbEnv& env) {
    return env.View([&](detail::LmdbTxn& txn) -> Status {
      auto dbi = bucket(txn, kTasksBucket);
      if (!dbi) return Fail(dbi.error());
      // The values point into the map, valid while this read lasts; they
      // are decoded on several threads, which is most of a start-up with
      // many stored tasks.
      std::vector<std::pair<std::string_view, std::string_view>> records;
      auto walked = txn.Walk(*dbi, {}, [&](std::string_view key, std::string_view value) {
        records.emplace_back(key, value);
        return true;
      });
      if (!walked) return walked;
      std::vector<Result<TaskPtr>> decoded(records.size());
      std::vector<char> dropped(records.size(), 0);
      ForEachSlice(records.size(), [&](size_t i) {
        decoded[i] = decodeTask(records[i].second);
        if (decoded[i] && keep && !keep(*decoded[i])) dropped[i] = 1;
      });
      out.reserve(records.size());
      for (size_t i = 0; i < records.size(); ++i) {
        if (!decoded[i]) {
          Logf("[BoltStore] 反序列化任务 {} 失败: {}", records[i].first, decoded[i].error());
        } else if (!dropped[i]) {
          out.push_back(std::move(*decoded[i]));
        }
      }
      return Ok();
    });
  });
  if (!st) return Fail(st.error());
  return out;
}

Status BoltStore::DeleteTask(const std::string& id) {
  return withEnv([&](detail::LmdbEnv& env) {
    return env.Update([&](detail::LmdbTxn& txn) -> Status {
      auto tasks = bucket(txn, kTasksBucket);
      if (!tasks) return Fail(tasks.error());
      if (auto st = txn.Delete(*tasks, id); !st) return st;
      auto chunks = bucket(txn, kChunksBucket);
      if (!chunks) return Fail(chunks.error());
      const std::string prefix = id + "/";
      std::vector<std::string> keys;
      auto walk = txn.Walk(*chunks, prefix, [&](std::string_view key, std::string_view) {
        if (!key.starts_with(prefix)) return false;
        keys.emplace_back(key);
        return true;
      });
      if (!walk) return walk;
      for (const auto& key : keys) {
        if (auto st = txn.Delete(*chunks, key); !st) return st;
      }
      return Ok();
    });
  });
}

Status BoltStore::SaveChunkProgress(const std::string& task_id, const Chunk& chunk) {
  auto data = EncodeCompact(downloader::ToJson(chunk));
  if (!data) return Fail(data.error());
  return withEnv([&](detail::LmdbEnv& env) {
    return env.Update([&](detail::LmdbTxn& txn) -> Status {
      auto dbi = bucket(txn, kChunksBucket);
      if (!dbi) return Fail(dbi.error());
      return txn.Put(*dbi, chunkKey(task_id, chunk.ID), *data);
    });
  });
}

Status BoltStore::SaveChunksBatch(const std::string& task_id, const ChunkList& chunks) {
  std::lock_guard lock(chunks_mu_);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : chunks) {
    if (!c) continue;
    auto data = EncodeCompact(downloader::ToJson(*c));
    if (!data) continue;  // an unencodable chunk is skipped
    rows.emplace_back(chunkKey(task_id, c->ID), std::move(*data));
  }
  return withEnv([&](detail::LmdbEnv& env) {
    return env.Update([&](detail::LmdbTxn& txn) -> Status {
      auto dbi = bucket(txn, kChunksBucket);
      if (!dbi) return Fail(dbi.error());
      for (const auto& [key, value] : rows) {
        if (auto st = txn.Put(*dbi, key, value); !st) return st;
      }
      return Ok();
    });
  });
}

Result<ChunkList> BoltStore::LoadChunksForTask(const std::string& task_id) {
  ChunkList out;
  const std::string prefix = task_id + "/";
  auto st = withEnv([&](detail::LmdbEnv& env) {
    return env.View([&](detail::LmdbTxn& txn) -> Status {
      auto dbi = bucket(txn, kChunksBucket);
      if (!dbi) return Fail(dbi.error());
      return txn.Walk(*dbi, prefix, [&](std::string_view key, std::string_view value) {
        if (!key.starts_with(prefix)) return false;
        auto j = ParseJson(value);
        DecodeErrors errs;
        auto chunk = std::make_shared<Chunk>();
        if (j && j->is_object()) downloader::DecodeValue(*j, *chunk, errs);
        if (!j || !j->is_object() || !errs.Ok()) {
          Error why = !j ? j.error() : !j->is_object() ? Errorf("分块记录不是 JSON 对象") : errs.First();
          Logf("[BoltStore] 反序列化分块 {} 失败: {}", key, why);
          return true;
        }
        out.push_back(std::move(chunk));
        return true;
      });
    });
  });
  if (!st) return Fail(st.error());
  return out;
}

Status BoltStore::MigrateFromJSON(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().Code() == std::errc::no_such_file_or_directory) return Ok();
    return Fail(Wrapf("读取 JSON 文件失败: {}", text.error()));
  }
  auto j = ParseJson(*text);
  if (j && !j->is_array()) j = Fail(Errorf("JSON 任务列表不是数组"));
  if (!j) return Fail(Wrapf("解析 JSON 数据失败: {}", j.error()));
  std::vector<TaskPtr> tasks;
  tasks.reserve(j->size());
  for (const auto& e : *j) {
    if (e.is_null()) {
      tasks.push_back(nullptr);
      continue;
    }
    if (!e.is_object()) return Fail(Wrapf("解析 JSON 数据失败: {}", Errorf("任务记录不是 JSON 对象")));
    DecodeErrors errs;
    tasks.push_back(downloader::DownloadTaskFromJson(e, errs));
    if (!errs.Ok()) return Fail(Wrapf("解析 JSON 数据失败: {}", errs.First()));
  }
  if (tasks.empty()) return Ok();
  Logf("[BoltStore] 从 {} 迁移 {} 个任务到数据库", path, tasks.size());
  auto st = withEnv([&](detail::LmdbEnv& env) {
    return env.Update([&](detail::LmdbTxn& txn) { return putTaskSnapshots(txn, tasks, false); });
  });
  if (!st) return Fail(Wrapf("迁移写入失败: {}", st.error()));
  std::string backup = path + ".migrated.bak";
  if (std::rename(path.c_str(), backup.c_str()) != 0) {
    Logf("[BoltStore] 备份旧 JSON 文件失败: {}", Error::FromErrno(errno, "rename " + path));
  } else {
    Logf("[BoltStore] 旧 JSON 已备份为: {}", backup);
  }
  return Ok();
}

}  // namespace qorv::manager
