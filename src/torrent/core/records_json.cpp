// JSON forms of the request and detail records.

#include "torrent/core/detail/json_fields.h"
#include "torrent/core/records.h"

namespace qorv::torrent {

namespace {

// Tells three inputs apart. With no "seed_policy" key, out keeps what it held; an explicit null
// clears it; anything else is decoded and stored. In a fresh request, both a missing key and a
// null therefore leave Seed empty, which AddTaskRequest and UpdateTaskRequest each give their own
// meaning.
void readSeedPolicy(const Json& j, std::optional<SeedPolicy>& out, DecodeErrors& errs) {
  auto it = j.find("seed_policy");
  if (it == j.end()) return;
  // Null has to be caught before the decoder runs, since the path below always leaves out holding
  // a policy.
  if (it->is_null()) {
    out.reset();
    return;
  }
  // Decoding starts from the policy already in out, or from a default one when out is empty, so
  // whatever the decoder does not write keeps that starting value.
  SeedPolicy p = out.value_or(SeedPolicy{});
  DecodeValue(*it, p, errs, "seed_policy");
  // Stored whether or not the decoder added to errs, so callers learn of a bad policy from errs
  // and not from out being empty.
  out = p;
}

}  // namespace

// The keys here and in the matching DecodeValue are separate literals, as for each record below,
// so a renamed key must change in both places or a record no longer survives a round trip.
Json ToJson(const FileSelection& s) {
  Json j = Json::object();
  j["index"] = s.Index;
  j["priority"] = s.Priority;
  return j;
}

Json ToJson(const AddTaskRequest& r) {
  Json j = Json::object();
  j["preview_token"] = r.PreviewToken;
  j["save_root"] = r.SaveRoot;
  // Written even when the list is absent, so that null (no choice sent) stays distinct from [] (an
  // empty choice).
  j["files"] = NullableListToJson(r.Files);
  j["start"] = r.Start;
  j["discovery_mode"] = r.DiscoveryMode;
  j["sequential"] = r.Sequential;
  // An empty Seed leaves the key out instead of writing null. readSeedPolicy then returns early
  // and leaves its target as it was, where a null would clear it.
  if (r.Seed) j["seed_policy"] = ToJson(*r.Seed);
  return j;
}

Json ToJson(const UpdateTaskRequest& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["files"] = NullableListToJson(r.Files);
  j["sequential"] = r.Sequential;
  // Leaving the key out is how an update says to keep the task's policy; writing a default policy
  // here would turn "no change" into a change.
  if (r.Seed) j["seed_policy"] = ToJson(*r.Seed);
  return j;
}

Json ToJson(const DeleteTaskRequest& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["delete_data"] = r.DeleteData;
  return j;
}

// The two flags are always written, so a false is stated outright, while an empty path list is
// left out. A reader has to take a missing "deleted_paths" as no paths.
Json ToJson(const DeleteTaskResult& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["record_deleted"] = r.RecordDeleted;
  j["data_deleted"] = r.DataDeleted;
  detail::putListIfNotEmpty(j, "deleted_paths", r.DeletedPaths);
  return j;
}

Json ToJson(const PeerDetail& p) {
  Json j = Json::object();
  j["address"] = p.Address;
  j["client"] = p.Client;
  j["source"] = p.Source;
  j["network"] = p.Network;
  j["downloaded"] = p.Downloaded;
  j["uploaded"] = p.Uploaded;
  j["download_speed"] = p.DownloadSpeed;
  j["upload_speed"] = p.UploadSpeed;
  j["remote_piece_count"] = p.RemotePieceCount;
  j["remote_progress_known"] = p.RemoteProgressKnown;
  j["seeder"] = p.Seeder;
  j["state"] = p.State;
  j["peer_choking"] = p.PeerChoking;
  j["peer_interested"] = p.PeerInterested;
  j["pending_requests"] = p.PendingRequests;
  j["connected_seconds"] = p.ConnectedSeconds;
  // The -1 for "never" goes out as a plain number, so a reader must test for it before treating
  // the value as an age.
  j["last_useful_ago_seconds"] = p.LastUsefulAgoSeconds;
  // Each of the two texts is tested by itself, so one can appear without the other.
  detail::putIfNotEmpty(j, "disconnect_reason", p.DisconnectReason);
  detail::putIfNotEmpty(j, "disconnected_at", p.DisconnectedAt);
  return j;
}

Json ToJson(const PieceDetail& p) {
  Json j = Json::object();
  j["index"] = p.Index;
  j["status"] = p.Status;
  j["priority"] = p.Priority;
  return j;
}

Json ToJson(const TrackerDetail& t) {
  Json j = Json::object();
  j["url"] = t.URL;
  j["source"] = t.Source;
  j["status"] = t.Status;
  // These counts are optionals because 0 is a real answer: a tracker reporting no seeders differs
  // from one that has reported nothing.
  detail::putOptional(j, "seeders", t.Seeders);
  detail::putOptional(j, "leechers", t.Leechers);
  detail::putOptional(j, "peers_returned", t.PeersReturned);
  detail::putOptionalTime(j, "last_response_at", t.LastResponseAt);
  detail::putOptionalTime(j, "next_announce_at", t.NextAnnounceAt);
  detail::putIfNotEmpty(j, "message", t.Message);
  return j;
}

// Copies the record as it stands and derives nothing. The list fields are written even when
// absent, as null, and only the reason text is dropped when empty.
Json ToJson(const TaskDetails& d) {
  Json j = Json::object();
  j["task_id"] = d.TaskID;
  j["active"] = d.Active;
  detail::putIfNotEmpty(j, "unavailable_reason", d.UnavailableReason);
  j["peers"] = NullableListToJson(d.Peers);
  j["recent_disconnects"] = NullableListToJson(d.RecentDisconnects);
  j["pieces"] = NullableListToJson(d.Pieces);
  j["trackers"] = NullableListToJson(d.Trackers);
  // The count comes from its own field and not from the length of the URL list, so whoever fills
  // the record must keep the two in step.
  j["web_seed_count"] = d.WebSeedCount;
  j["web_seed_urls"] = NullableListToJson(d.WebSeedURLs);
  j["web_seed_downloaded"] = d.WebSeedDownloaded;
  j["web_seed_download_speed"] = d.WebSeedDownloadSpeed;
  j["piece_count"] = d.PieceCount;
  j["completed_piece_count"] = d.CompletedPieceCount;
  // The paging values are not checked against the pieces written above. Whoever fills the record
  // keeps PieceLimit within 1..500 and sets HasMorePieces; for 1200 pieces, offset 500 and limit
  // 500, that means true, as 1000 is below 1200.
  j["piece_offset"] = d.PieceOffset;
  j["piece_limit"] = d.PieceLimit;
  j["has_more_pieces"] = d.HasMorePieces;
  return j;
}

void DecodeValue(const Json& j, FileSelection& s, DecodeErrors& errs, std::string_view key) {
  // Anything but an object ends the decoding before a field is read, so s keeps its earlier
  // values. The other decoders open with the same guard, each passing its own type name.
  if (!ExpectObject(j, errs, key, "FileSelection")) return;
  ReadField(j, "index", s.Index, errs);
  ReadField(j, "priority", s.Priority, errs);
}

// Only moves values into the record. An empty token or save root is not refused here, and an empty
// discovery mode is not replaced by "bt", so those rules belong to the code that uses the request.
void DecodeValue(const Json& j, AddTaskRequest& r, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "AddTaskRequest")) return;
  ReadField(j, "preview_token", r.PreviewToken, errs);
  ReadField(j, "save_root", r.SaveRoot, errs);
  ReadField(j, "files", r.Files, errs);
  ReadField(j, "start", r.Start, errs);
  ReadField(j, "discovery_mode", r.DiscoveryMode, errs);
  ReadField(j, "sequential", r.Sequential, errs);
  readSeedPolicy(j, r.Seed, errs);
}

void DecodeValue(const Json& j, UpdateTaskRequest& r, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "UpdateTaskRequest")) return;
  ReadField(j, "id", r.ID, errs);
  ReadField(j, "files", r.Files, errs);
  ReadField(j, "sequential", r.Sequential, errs);
  // Read last and through the helper, because an absent policy and a null one must be told apart
  // when r already holds one.
  readSeedPolicy(j, r.Seed, errs);
}

void DecodeValue(const Json& j, DeleteTaskRequest& r, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "DeleteTaskRequest")) return;
  ReadField(j, "id", r.ID, errs);
  // DeleteData is false in a fresh request, so the data files are marked for removal only when the
  // JSON asks for it.
  ReadField(j, "delete_data", r.DeleteData, errs);
}

void DecodeValue(const Json& j, DeleteTaskResult& r, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "DeleteTaskResult")) return;
  ReadField(j, "id", r.ID, errs);
  ReadField(j, "record_deleted", r.RecordDeleted, errs);
  ReadField(j, "data_deleted", r.DataDeleted, errs);
  // ToJson leaves this key out for an empty list, so its absence is normal input.
  ReadField(j, "deleted_paths", r.DeletedPaths, errs);
}

void DecodeValue(const Json& j, PeerDetail& p, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "PeerDetail")) return;
  ReadField(j, "address", p.Address, errs);
  ReadField(j, "client", p.Client, errs);
  ReadField(j, "source", p.Source, errs);
  ReadField(j, "network", p.Network, errs);
  ReadField(j, "downloaded", p.Downloaded, errs);
  ReadField(j, "uploaded", p.Uploaded, errs);
  ReadField(j, "download_speed", p.DownloadSpeed, errs);
  ReadField(j, "upload_speed", p.UploadSpeed, errs);
  ReadField(j, "remote_piece_count", p.RemotePieceCount, errs);
  ReadField(j, "remote_progress_known", p.RemoteProgressKnown, errs);
  ReadField(j, "seeder", p.Seeder, errs);
  // Taken as text without comparing it to the kPeerState constants, so code that branches on it
  // needs a case for other values.
  ReadField(j, "state", p.State, errs);
  ReadField(j, "peer_choking", p.PeerChoking, errs);
  ReadField(j, "peer_interested", p.PeerInterested, errs);
  ReadField(j, "pending_requests", p.PendingRequests, errs);
  ReadField(j, "connected_seconds", p.ConnectedSeconds, errs);
  ReadField(j, "last_useful_ago_seconds", p.LastUsefulAgoSeconds, errs);
  // This key and the next are missing from the JSON whenever their text was empty, as ToJson
  // writes them only when filled.
  ReadField(j, "disconnect_reason", p.DisconnectReason, errs);
  ReadField(j, "disconnected_at", p.DisconnectedAt, errs);
}

void DecodeValue(const Json& j, PieceDetail& p, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "PieceDetail")) return;
  ReadField(j, "index", p.Index, errs);
  ReadField(j, "status", p.Status, errs);
  ReadField(j, "priority", p.Priority, errs);
}

void DecodeValue(const Json& j, TrackerDetail& t, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "TrackerDetail")) return;
  ReadField(j, "url", t.URL, errs);
  ReadField(j, "source", t.Source, errs);
  ReadField(j, "status", t.Status, errs);
  // The optional fields go through their own helpers, matching the put helpers in ToJson, so that
  // an unknown count need not become 0.
  detail::readOptional(j, "seeders", t.Seeders, errs);
  detail::readOptional(j, "leechers", t.Leechers, errs);
  detail::readOptional(j, "peers_returned", t.PeersReturned, errs);
  detail::readOptionalTime(j, "last_response_at", t.LastResponseAt, errs);
  detail::readOptionalTime(j, "next_announce_at", t.NextAnnounceAt, errs);
  ReadField(j, "message", t.Message, errs);
}

// Reads the fields independently of one another: the counts, the offset and HasMorePieces are not
// reconciled with the lists that were decoded.
void DecodeValue(const Json& j, TaskDetails& d, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "TaskDetails")) return;
  ReadField(j, "task_id", d.TaskID, errs);
  ReadField(j, "active", d.Active, errs);
  ReadField(j, "unavailable_reason", d.UnavailableReason, errs);
  ReadField(j, "peers", d.Peers, errs);
  ReadField(j, "recent_disconnects", d.RecentDisconnects, errs);
  ReadField(j, "pieces", d.Pieces, errs);
  ReadField(j, "trackers", d.Trackers, errs);
  ReadField(j, "web_seed_count", d.WebSeedCount, errs);
  ReadField(j, "web_seed_urls", d.WebSeedURLs, errs);
  ReadField(j, "web_seed_downloaded", d.WebSeedDownloaded, errs);
  ReadField(j, "web_seed_download_speed", d.WebSeedDownloadSpeed, errs);
  ReadField(j, "piece_count", d.PieceCount, errs);
  ReadField(j, "completed_piece_count", d.CompletedPieceCount, errs);
  ReadField(j, "piece_offset", d.PieceOffset, errs);
  ReadField(j, "piece_limit", d.PieceLimit, errs);
  ReadField(j, "has_more_pieces", d.HasMorePieces, errs);
}

}  // namespace qorv::torrent
