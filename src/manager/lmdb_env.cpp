#include "manager/lmdb_env.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace qorv::manager::detail {

namespace {
// Read transactions of many threads may be open at once (lists, loads,
// snapshots beside progress writes); LMDB's default of 126 slots is tight.
constexpr unsigned kMaxReaders = 512;
// A write that keeps hitting a full map after this many doublings is
// returned as the error.
constexpr int kMaxGrowRetries = 12;

MDB_val toVal(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
std::string_view fromVal(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

struct CursorGuard {
  MDB_cursor* cursor = nullptr;
  ~CursorGuard() {
    if (cursor != nullptr) mdb_cursor_close(cursor);
  }
};
}  // namespace

Error lmdbError(int rc, std::string_view op) {
  std::string text = mdb_strerror(rc);
  if (rc > 0) return Error::FromCode(std::error_code(rc, std::generic_category()),
                                     op.empty() ? text : fmt::format("{}: {}", op, text));
  return Error::New(op.empty() ? text : fmt::format("{}: {}", op, text));
}

// ---- LmdbTxn ----

LmdbTxn::LmdbTxn(LmdbEnv* env, MDB_txn* txn, std::shared_lock<std::shared_mutex> resize_lock)
    : env_(env), txn_(txn), resize_lock_(std::move(resize_lock)) {}

LmdbTxn::~LmdbTxn() {
  if (txn_ != nullptr) mdb_txn_abort(txn_);
}

Status LmdbTxn::check(int rc, std::string_view op) const {
  if (rc == MDB_SUCCESS) return Ok();
  last_rc_ = rc;
  return Fail(lmdbError(rc, op));
}

Status LmdbTxn::commit() {
  MDB_txn* txn = txn_;
  txn_ = nullptr;  // mdb_txn_commit frees the handle on success and failure
  return check(mdb_txn_commit(txn), "mdb_txn_commit");
}

std::optional<MDB_dbi> LmdbTxn::Bucket(std::string_view name) const {
  auto it = env_->dbis_.find(name);
  if (it == env_->dbis_.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<std::string_view>> LmdbTxn::Get(MDB_dbi dbi, std::string_view key) const {
  MDB_val k = toVal(key);
  MDB_val v{};
  int rc = mdb_get(txn_, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (auto st = check(rc, "mdb_get"); !st) return Fail(st.error());
  return std::optional<std::string_view>(fromVal(v));
}

Status LmdbTxn::Put(MDB_dbi dbi, std::string_view key, std::string_view value) {
  MDB_val k = toVal(key);
  MDB_val v = toVal(value);
  return check(mdb_put(txn_, dbi, &k, &v, 0), "mdb_put");
}

Status LmdbTxn::Delete(MDB_dbi dbi, std::string_view key) {
  MDB_val k = toVal(key);
  int rc = mdb_del(txn_, dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return Ok();
  return check(rc, "mdb_del");
}

Status LmdbTxn::Walk(MDB_dbi dbi, std::string_view from,
                     const std::function<bool(std::string_view, std::string_view)>& fn) const {
  CursorGuard c;
  if (auto st = check(mdb_cursor_open(txn_, dbi, &c.cursor), "mdb_cursor_open"); !st) return st;
  MDB_val k{};
  MDB_val v{};
  int rc;
  if (from.empty()) {
    rc = mdb_cursor_get(c.cursor, &k, &v, MDB_FIRST);
  } else {
    k = toVal(from);
    rc = mdb_cursor_get(c.cursor, &k, &v, MDB_SET_RANGE);
  }
  while (rc == MDB_SUCCESS) {
    if (!fn(fromVal(k), fromVal(v))) return Ok();
    rc = mdb_cursor_get(c.cursor, &k, &v, MDB_NEXT);
  }
  if (rc == MDB_NOTFOUND) return Ok();
  return check(rc, "mdb_cursor_get");
}

// ---- LmdbEnv ----

Result<std::unique_ptr<LmdbEnv>> LmdbEnv::Open(const std::string& path, mode_t mode,
                                               unsigned max_buckets, size_t map_size) {
  std::unique_ptr<LmdbEnv> env(new LmdbEnv());
  if (int rc = mdb_env_create(&env->env_); rc != MDB_SUCCESS) {
    env->env_ = nullptr;
    return Fail(lmdbError(rc, "mdb_env_create"));
  }
  if (int rc = mdb_env_set_maxdbs(env->env_, max_buckets); rc != MDB_SUCCESS) {
    return Fail(lmdbError(rc, "mdb_env_set_maxdbs"));
  }
  if (int rc = mdb_env_set_maxreaders(env->env_, kMaxReaders); rc != MDB_SUCCESS) {
    return Fail(lmdbError(rc, "mdb_env_set_maxreaders"));
  }
  if (int rc = mdb_env_set_mapsize(env->env_, map_size); rc != MDB_SUCCESS) {
    return Fail(lmdbError(rc, "mdb_env_set_mapsize"));
  }
  // MDB_NOTLS: read transactions are not tied to thread-local slots, so a
  // thread may run reads for different callers. No sync-relaxing flag.
  if (int rc = mdb_env_open(env->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, mode);
      rc != MDB_SUCCESS) {
    return Fail(lmdbError(rc, fmt::format("open {}", path)));
  }
  // An existing file may already be larger than the map asked for.
  MDB_envinfo info{};
  mdb_env_info(env->env_, &info);
  if (info.me_mapsize < map_size) mdb_env_set_mapsize(env->env_, map_size);
  return env;
}

LmdbEnv::~LmdbEnv() {
  if (env_ != nullptr) mdb_env_close(env_);
}

Status LmdbEnv::CreateBuckets(const std::vector<std::string>& names) {
  std::map<std::string, MDB_dbi, std::less<>> opened;
  auto st = Update([&](LmdbTxn& txn) -> Status {
    opened.clear();
    for (const auto& name : names) {
      MDB_dbi dbi = 0;
      if (auto s = txn.check(mdb_dbi_open(txn.txn_, name.c_str(), MDB_CREATE, &dbi),
                             fmt::format("create bucket {}", name));
          !s) {
        return s;
      }
      opened[name] = dbi;
    }
    return Ok();
  });
  if (!st) return st;
  dbis_ = std::move(opened);
  return Ok();
}

size_t LmdbEnv::MapSize() const {
  std::shared_lock lock(resize_mu_);
  return mapSizeLocked();
}

size_t LmdbEnv::mapSizeLocked() const {
  MDB_envinfo info{};
  mdb_env_info(env_, &info);
  return info.me_mapsize;
}

Status LmdbEnv::adoptResize() {
  std::unique_lock lock(resize_mu_);
  int rc = mdb_env_set_mapsize(env_, 0);
  if (rc != MDB_SUCCESS) return Fail(lmdbError(rc, "mdb_env_set_mapsize"));
  return Ok();
}

Status LmdbEnv::grow(size_t seen_size) {
  std::unique_lock lock(resize_mu_);
  size_t now = mapSizeLocked();
  if (now > seen_size) return Ok();  // another writer grew it meanwhile
  if (now >= kMaxMapSize) return Fail(lmdbError(MDB_MAP_FULL, "grow map"));
  int rc = mdb_env_set_mapsize(env_, std::min(now * 2, kMaxMapSize));
  if (rc != MDB_SUCCESS) return Fail(lmdbError(rc, "mdb_env_set_mapsize"));
  return Ok();
}

Result<std::unique_ptr<LmdbTxn>> LmdbEnv::begin(bool read_only) {
  for (int attempt = 0;; ++attempt) {
    std::shared_lock lock(resize_mu_);
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, read_only ? MDB_RDONLY : 0, &txn);
    if (rc == MDB_SUCCESS) {
      return std::unique_ptr<LmdbTxn>(new LmdbTxn(this, txn, std::move(lock)));
    }
    lock.unlock();
    // Another process grew the file beyond our map: adopt its size.
    if (rc == MDB_MAP_RESIZED && attempt < kMaxGrowRetries) {
      if (auto st = adoptResize(); !st) return Fail(st.error());
      continue;
    }
    return Fail(lmdbError(rc, "mdb_txn_begin"));
  }
}

Status LmdbEnv::View(const std::function<Status(LmdbTxn&)>& body) {
  auto txn = begin(true);
  if (!txn) return Fail(txn.error());
  return body(**txn);
}

Status LmdbEnv::Update(const std::function<Status(LmdbTxn&)>& body) {
  for (int attempt = 0;; ++attempt) {
    size_t seen = MapSize();
    auto txn = begin(false);
    if (!txn) return Fail(txn.error());
    Status st = body(**txn);
    if (st) st = (*txn)->commit();
    int rc = (*txn)->LastCode();
    txn->reset();  // ends the transaction and releases the resize lock
    if (st || rc != MDB_MAP_FULL || attempt >= kMaxGrowRetries) return st;
    if (auto g = grow(seen); !g) return Fail(Error::Join({st.error(), g.error()}));
  }
}

}  // namespace qorv::manager::detail
