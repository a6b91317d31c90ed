// JSON forms of the task record.

#include "base/time_format.h"
#include "torrent/core/detail/json_fields.h"
#include "torrent/core/task.h"

namespace qorv::torrent {

// The keys must match those read by the File decoder below. Padding is written just when true, so
// a missing key stands for false, the value a fresh File starts with.
Json ToJson(const File& f) {
  Json j = Json::object();
  j["index"] = f.Index;
  j["source_path"] = f.SourcePath;
  j["relative_path"] = f.RelativePath;
  j["size"] = f.Size;
  j["completed"] = f.Completed;
  j["priority"] = f.Priority;
  if (f.Padding) j["padding"] = true;
  return j;
}

// The duration keys carry their unit while the fields do not. Limits of 0 and -1 are written as
// they stand, so both forms of "no goal" survive a round trip.
Json ToJson(const SeedPolicy& p) {
  Json j = Json::object();
  j["enabled"] = p.Enabled;
  j["max_ratio"] = p.MaxRatio;
  j["max_duration_seconds"] = p.MaxDuration;
  j["seeded_seconds"] = p.SeededSeconds;
  // The key is present only while a session is open. Its start time has to be stored so that
  // loading can add an interrupted session to the seconds seeded.
  if (p.StartedAt) j["started_at"] = FormatRFC3339Nano(*p.StartedAt);
  return j;
}

Json ToJson(const DeleteManifest& m) {
  Json j = Json::object();
  j["version"] = m.Version;
  j["data_root"] = m.DataRoot;
  // This key is written even when the list has no entries, unlike the tracker lists of the task.
  j["data_paths"] = NullableListToJson(m.DataPaths);
  return j;
}

// Assignments follow the record's field order, which the keys are meant to keep. A new field
// belongs at its place here and also in the Task decoder, or it is lost on reload.
Json ToJson(const Task& t) {
  Json j = Json::object();
  j["schema_version"] = t.SchemaVersion;
  j["id"] = t.ID;
  j["task_type"] = t.TaskType;
  j["source_type"] = t.SourceType;
  j["discovery_mode"] = t.DiscoveryMode;
  detail::putIfNotEmpty(j, "magnet_uri", t.MagnetURI);
  // A task with only one kind of info hash writes only that key; Validate asks for at least one of
  // the two.
  detail::putIfNotEmpty(j, "info_hash_v1", t.InfoHashV1);
  detail::putIfNotEmpty(j, "info_hash_v2", t.InfoHashV2);
  j["name"] = t.Name;
  j["multi_file"] = t.MultiFile;
  j["save_root"] = t.SaveRoot;
  j["content_root"] = t.ContentRoot;
  j["metainfo_ref"] = t.MetainfoRef;
  j["torrent_size"] = t.TorrentSize;
  j["selected_size"] = t.SelectedSize;
  j["selected_completed"] = t.SelectedCompleted;
  // Zero is left out, so a reader must take a missing key as no checking progress.
  if (t.CheckingProgress != 0) j["checking_progress"] = t.CheckingProgress;
  j["uploaded"] = t.Uploaded;
  // The live counters go into the same form as the lasting fields, so a stored record can hold
  // speeds and peer counts from a session that is over. Loading zeroes them for tasks that were
  // queued or running.
  j["download_speed"] = t.DownloadSpeed;
  j["upload_speed"] = t.UploadSpeed;
  j["peer_count"] = t.PeerCount;
  j["seed_count"] = t.SeedCount;
  j["status"] = t.Status;
  j["files"] = NullableListToJson(t.Files);
  detail::putListIfNotEmpty(j, "trackers", t.Trackers);
  // The key differs from the field name TrackerHints. The decoder uses the same text, and changing
  // it would orphan the lists in stored records.
  detail::putListIfNotEmpty(j, "responsive_global_trackers", t.TrackerHints);
  j["private"] = t.Private;
  j["sequential"] = t.Sequential;
  j["seed_policy"] = ToJson(t.Seed);
  j["delete_manifest"] = ToJson(t.Manifest);
  detail::putIfNotEmpty(j, "pending_action", t.PendingAction);
  if (t.DeleteData) j["delete_data"] = true;
  detail::putIfNotEmpty(j, "error_code", t.ErrorCode);
  detail::putIfNotEmpty(j, "error_message", t.ErrorMessage);
  j["created_time"] = FormatRFC3339Nano(t.CreatedTime);
  j["updated_time"] = FormatRFC3339Nano(t.UpdatedTime);
  return j;
}

// When the value is not an object, the function returns before touching the File, which keeps what
// it held.
void DecodeValue(const Json& j, File& f, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "File")) return;
  ReadField(j, "index", f.Index, errs);
  ReadField(j, "source_path", f.SourcePath, errs);
  ReadField(j, "relative_path", f.RelativePath, errs);
  ReadField(j, "size", f.Size, errs);
  ReadField(j, "completed", f.Completed, errs);
  ReadField(j, "priority", f.Priority, errs);
  ReadField(j, "padding", f.Padding, errs);
}

// Limits are read without a range check; a ratio of -0.5 decodes and is refused later by Validate.
void DecodeValue(const Json& j, SeedPolicy& p, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "SeedPolicy")) return;
  ReadField(j, "enabled", p.Enabled, errs);
  ReadField(j, "max_ratio", p.MaxRatio, errs);
  ReadField(j, "max_duration_seconds", p.MaxDuration, errs);
  ReadField(j, "seeded_seconds", p.SeededSeconds, errs);
  detail::readOptionalTime(j, "started_at", p.StartedAt, errs);
}

void DecodeValue(const Json& j, DeleteManifest& m, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "DeleteManifest")) return;
  ReadField(j, "version", m.Version, errs);
  ReadField(j, "data_root", m.DataRoot, errs);
  ReadField(j, "data_paths", m.DataPaths, errs);
}

// Problems collect in errs and reading goes on, so one bad field does not stop the ones after it.
// Values are not judged here: an unknown status text is kept as read.
void DecodeValue(const Json& j, Task& t, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "Task")) return;
  ReadField(j, "schema_version", t.SchemaVersion, errs);
  ReadField(j, "id", t.ID, errs);
  ReadField(j, "task_type", t.TaskType, errs);
  ReadField(j, "source_type", t.SourceType, errs);
  ReadField(j, "discovery_mode", t.DiscoveryMode, errs);
  ReadField(j, "magnet_uri", t.MagnetURI, errs);
  ReadField(j, "info_hash_v1", t.InfoHashV1, errs);
  ReadField(j, "info_hash_v2", t.InfoHashV2, errs);
  ReadField(j, "name", t.Name, errs);
  ReadField(j, "multi_file", t.MultiFile, errs);
  ReadField(j, "save_root", t.SaveRoot, errs);
  ReadField(j, "content_root", t.ContentRoot, errs);
  ReadField(j, "metainfo_ref", t.MetainfoRef, errs);
  ReadField(j, "torrent_size", t.TorrentSize, errs);
  ReadField(j, "selected_size", t.SelectedSize, errs);
  ReadField(j, "selected_completed", t.SelectedCompleted, errs);
  ReadField(j, "checking_progress", t.CheckingProgress, errs);
  ReadField(j, "uploaded", t.Uploaded, errs);
  ReadField(j, "download_speed", t.DownloadSpeed, errs);
  ReadField(j, "upload_speed", t.UploadSpeed, errs);
  ReadField(j, "peer_count", t.PeerCount, errs);
  ReadField(j, "seed_count", t.SeedCount, errs);
  ReadField(j, "status", t.Status, errs);
  ReadField(j, "files", t.Files, errs);
  ReadField(j, "trackers", t.Trackers, errs);
  ReadField(j, "responsive_global_trackers", t.TrackerHints, errs);
  ReadField(j, "private", t.Private, errs);
  ReadField(j, "sequential", t.Sequential, errs);
  // The nested objects are looked up by hand so that a missing key leaves the current policy
  // alone. The key name is passed on to place any error in the record.
  if (auto it = j.find("seed_policy"); it != j.end()) DecodeValue(*it, t.Seed, errs, "seed_policy");
  if (auto it = j.find("delete_manifest"); it != j.end()) {
    DecodeValue(*it, t.Manifest, errs, "delete_manifest");
  }
  ReadField(j, "pending_action", t.PendingAction, errs);
  ReadField(j, "delete_data", t.DeleteData, errs);
  ReadField(j, "error_code", t.ErrorCode, errs);
  ReadField(j, "error_message", t.ErrorMessage, errs);
  detail::readTime(j, "created_time", t.CreatedTime, errs);
  detail::readTime(j, "updated_time", t.UpdatedTime, errs);
}

// Decodes into a fresh Task, so fields absent from the JSON keep their defaults. Neither migration
// nor validation happens here: a record with schema version 0 comes back with version 0.
Result<Task> TaskFromJson(const Json& j) {
  DecodeErrors errs;
  Task t;
  // Recorded before decoding, so the first error names the record itself when it is not an object.
  if (!j.is_object()) errs.Add("", "Task", j);
  DecodeValue(j, t, errs);
  // One problem is enough to drop the partly filled task.
  if (!errs.Ok()) return Fail(errs.First());
  return t;
}

}  // namespace qorv::torrent
