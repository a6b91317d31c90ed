// JSON form of DownloadTask and Chunk. Keys marked "omitted when empty" are
// left out for an empty string, zero or false, as stored records and the UI
// expect.

#include "base/time_format.h"
#include "downloader/download_task.h"

namespace qorv::downloader {

namespace {

void putIfNotEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void decodeChunkStatus(const Json& obj, std::string_view key, ChunkStatus& out, DecodeErrors& errs) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string() || !ParseChunkStatus(it->get<std::string>(), &out)) {
    errs.Add(key, "chunk status", *it);
  }
}

void decodeTaskStatus(const Json& obj, std::string_view key, TaskStatus& out, DecodeErrors& errs) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string() || !ParseTaskStatus(it->get<std::string>(), &out)) {
    errs.Add(key, "task status", *it);
  }
}

void decodeTime(const Json& obj, std::string_view key, WallTime& out, DecodeErrors& errs) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) return errs.Add(key, "RFC 3339 time", *it);
  auto parsed = ParseRFC3339(it->get<std::string>());
  if (!parsed) return errs.Add(key, "RFC 3339 time", *it);
  out = *parsed;
}

void decodeChunks(const Json& obj, DownloadTask& t, DecodeErrors& errs) {
  auto it = obj.find("chunks");
  if (it == obj.end()) return;
  if (it->is_null()) {
    t.Chunks.clear();
    t.ChunksNull = true;
    return;
  }
  if (!it->is_array()) return errs.Add("chunks", "array", *it);
  ChunkList chunks;
  chunks.reserve(it->size());
  for (const auto& e : *it) {
    // A null entry stays null: resume checks refuse such a list instead of
    // silently dropping a byte range.
    if (e.is_null()) {
      chunks.push_back(nullptr);
      continue;
    }
    auto c = std::make_shared<Chunk>();
    DecodeValue(e, *c, errs, "chunks");
    chunks.push_back(std::move(c));
  }
  t.Chunks = std::move(chunks);
  t.ChunksNull = false;
}

}  // namespace

Json ToJson(const Chunk& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["start"] = c.Start;
  j["end"] = c.End();
  j["current"] = c.Current();
  j["status"] = ToString(c.Status);
  j["downloaded_bytes"] = c.DownloadedBytes();
  j["total_bytes"] = c.TotalBytes;
  j["worker_id"] = c.WorkerID;
  j["splittable"] = c.Splittable;
  if (c.RequiresReset()) j["reset_required"] = true;
  j["resolved_ip"] = c.GetResolvedIP();
  return j;
}

Json ToJson(const DownloadTask& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["url"] = t.URL;
  j["path"] = t.Path;
  j["file_name"] = t.FileName;
  putIfNotEmpty(j, "category_id", t.CategoryID);
  putIfNotEmpty(j, "category_name", t.CategoryName);
  j["total_size"] = t.TotalSize;
  j["status"] = ToString(t.Status);
  if (t.PreferredThreadCount != 0) j["preferred_thread_count"] = t.PreferredThreadCount;
  putIfNotEmpty(j, "algorithm", t.Algorithm);
  putIfNotEmpty(j, "final_url", t.FinalURL);
  putIfNotEmpty(j, "etag", t.ETag);
  putIfNotEmpty(j, "last_modified", t.LastModified);
  putIfNotEmpty(j, "content_encoding", t.ContentEncoding);
  if (t.Chunks.empty() && t.ChunksNull) {
    j["chunks"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& c : t.Chunks) list.push_back(c ? ToJson(*c) : Json(nullptr));
    j["chunks"] = std::move(list);
  }
  j["config"] = t.Config ? config::ToJson(*t.Config) : Json(nullptr);
  j["created_time"] = FormatRFC3339Nano(t.CreatedTime);
  j["file_missing"] = t.FileMissing;
  if (t.FileCreated) j["file_created"] = true;
  j["speed"] = t.Speed;
  j["eta"] = static_cast<int64_t>(t.ETA.count());
  j["progress"] = t.Progress;
  j["downloaded"] = t.Downloaded.load();
  putIfNotEmpty(j, "error_message", t.ErrorMessage);
  return j;
}

void DecodeValue(const Json& j, Chunk& c, DecodeErrors& errs, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_object()) return errs.Add(key.empty() ? "Chunk" : key, "Chunk", j);
  ReadField(j, "id", c.ID, errs);
  ReadField(j, "start", c.Start, errs);
  int64_t end = c.End();
  ReadField(j, "end", end, errs);
  c.StoreEnd(end);
  int64_t current = c.Current();
  ReadField(j, "current", current, errs);
  c.StoreCurrent(current);
  decodeChunkStatus(j, "status", c.Status, errs);
  int64_t downloaded = c.DownloadedBytes();
  ReadField(j, "downloaded_bytes", downloaded, errs);
  c.StoreDownloadedBytes(downloaded);
  ReadField(j, "total_bytes", c.TotalBytes, errs);
  ReadField(j, "worker_id", c.WorkerID, errs);
  ReadField(j, "splittable", c.Splittable, errs);
  bool reset = c.RequiresReset();
  ReadField(j, "reset_required", reset, errs);
  if (reset) {
    c.MarkResetRequired();
  } else {
    c.ClearResetRequired();
  }
  std::string ip = c.GetResolvedIP();
  ReadField(j, "resolved_ip", ip, errs);
  c.SetResolvedIP(std::move(ip));
}

void DecodeValue(const Json& j, DownloadTask& t, DecodeErrors& errs, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_object()) return errs.Add(key.empty() ? "DownloadTask" : key, "DownloadTask", j);
  ReadField(j, "id", t.ID, errs);
  ReadField(j, "url", t.URL, errs);
  ReadField(j, "path", t.Path, errs);
  ReadField(j, "file_name", t.FileName, errs);
  ReadField(j, "category_id", t.CategoryID, errs);
  ReadField(j, "category_name", t.CategoryName, errs);
  ReadField(j, "total_size", t.TotalSize, errs);
  decodeTaskStatus(j, "status", t.Status, errs);
  ReadField(j, "preferred_thread_count", t.PreferredThreadCount, errs);
  ReadField(j, "algorithm", t.Algorithm, errs);
  ReadField(j, "final_url", t.FinalURL, errs);
  ReadField(j, "etag", t.ETag, errs);
  ReadField(j, "last_modified", t.LastModified, errs);
  ReadField(j, "content_encoding", t.ContentEncoding, errs);
  decodeChunks(j, t, errs);
  if (auto it = j.find("config"); it != j.end()) {
    if (it->is_null()) {
      t.Config.reset();
    } else {
      auto cfg = std::make_unique<config::DownloadConfig>();
      config::DecodeValue(*it, *cfg, errs, "config");
      t.Config = std::move(cfg);
    }
  }
  decodeTime(j, "created_time", t.CreatedTime, errs);
  ReadField(j, "file_missing", t.FileMissing, errs);
  ReadField(j, "file_created", t.FileCreated, errs);
  ReadField(j, "speed", t.Speed, errs);
  int64_t eta = t.ETA.count();
  ReadField(j, "eta", eta, errs);
  t.ETA = Duration(eta);
  ReadField(j, "progress", t.Progress, errs);
  int64_t downloaded = t.Downloaded.load();
  ReadField(j, "downloaded", downloaded, errs);
  t.Downloaded.store(downloaded);
  ReadField(j, "error_message", t.ErrorMessage, errs);
}

TaskPtr DownloadTaskFromJson(const Json& j, DecodeErrors& errs) {
  auto t = std::make_shared<DownloadTask>();
  DecodeValue(j, *t, errs);
  return t;
}

}  // namespace qorv::downloader
