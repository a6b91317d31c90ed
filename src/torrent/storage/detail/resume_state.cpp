// The resume checkpoint's JSON form and its confined location.

#include "torrent/storage/detail/resume_state.h"

#include <openssl/evp.h>

#include <cerrno>

#include "base/json.h"
#include "base/logger.h"
#include "network/proxy.h"
#include "torrent/core/root_dir.h"
#include "torrent/storage/detail/paths.h"

namespace qorv::torrent::detail {

namespace {

// Checkpoint files are readable and writable by their owner alone, and folders created for them
// are closed to others as well.
constexpr mode_t kResumeFileMode = 0600;
constexpr mode_t kResumeFolderMode = 0700;

bool hasErrno(const Error& err, int code) { return err.HasSystemCode(std::error_code(code, std::system_category())); }

void decodeBase64Field(const Json& obj, std::string_view key, std::string& out, DecodeErrors& errs) {
  std::string text;
  ReadField(obj, key, text, errs);
  // The error list is shared by the whole decode, so an earlier failure in another field also
  // skips the decoding here. Nothing is lost, as the checkpoint is rejected anyway.
  if (!errs.Ok()) return;
  auto raw = Base64Decode(text);
  if (!raw) {
    errs.AddText(fmt::format("{}: {}", key, raw.error().Message()));
    return;
  }
  // Assigned only after a successful decode; on failure the field keeps its default.
  out = std::move(*raw);
}

void decodeFileState(const Json& j, ResumeFileState& f, DecodeErrors& errs) {
  if (!ExpectObject(j, errs, "files", "object")) return;
  ReadField(j, "relative_path", f.relative_path, errs);
  ReadField(j, "kind", f.kind, errs);
  ReadField(j, "size", f.size, errs);
  ReadField(j, "modified_unix_nano", f.modified_unix_nano, errs);
}

void decodeBoundary(const Json& j, ResumeBoundaryState& b, DecodeErrors& errs) {
  if (!ExpectObject(j, errs, "boundaries", "object")) return;
  ReadField(j, "file_index", b.file_index, errs);
  ReadField(j, "file_offset", b.file_offset, errs);
  decodeBase64Field(j, "data", b.data, errs);
}

// Decodes an array of records, each with `one`.
template <class T, class F>
void decodeList(const Json& obj, std::string_view key, std::vector<T>& out, DecodeErrors& errs, F one) {
  auto it = obj.find(key);
  // A missing or null list is read as empty. The encoder relies on this when it leaves out
  // "boundaries".
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_array()) {
    errs.Add(key, "array", *it);
    return;
  }
  for (const Json& e : *it) {
    T item;
    one(e, item, errs);
    // An element that failed to decode is still appended; the recorded error makes
    // DecodeResumeState discard the whole list.
    out.push_back(std::move(item));
  }
}

}  // namespace

std::string EncodeResumeState(const ResumeState& state) {
  Json j = Json::object();
  j["version"] = state.version;
  j["task_id"] = state.task_id;
  // Empty hashes, an empty boundary list and a false pending flag are left out, and the decoder
  // then keeps their defaults.
  if (!state.info_hash_v1.empty()) j["info_hash_v1"] = state.info_hash_v1;
  if (!state.info_hash_v2.empty()) j["info_hash_v2"] = state.info_hash_v2;
  j["piece_count"] = state.piece_count;
  // The bitmap and the boundary data are raw bytes, which a JSON string cannot carry unchanged, so
  // both are stored as Base64.
  j["completed"] = network::Base64Encode(state.completed);
  Json files = Json::array();
  for (const auto& f : state.files) {
    Json e = Json::object();
    e["relative_path"] = f.relative_path;
    e["kind"] = f.kind;
    e["size"] = f.size;
    e["modified_unix_nano"] = f.modified_unix_nano;
    files.push_back(std::move(e));
  }
  j["files"] = std::move(files);
  if (!state.boundaries.empty()) {
    Json ranges = Json::array();
    for (const auto& b : state.boundaries) {
      Json e = Json::object();
      e["file_index"] = b.file_index;
      e["file_offset"] = b.file_offset;
      e["data"] = network::Base64Encode(b.data);
      ranges.push_back(std::move(e));
    }
    j["boundaries"] = std::move(ranges);
  }
  if (state.pending_verification) j["pending_verification"] = true;
  // A name that is not valid UTF-8 is written with replacement characters;
  // it then no longer matches at restore, and the checkpoint is discarded.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<ResumeState> DecodeResumeState(std::string_view json) {
  auto parsed = ParseJson(json);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  DecodeErrors errs;
  ResumeState s;
  if (!ExpectObject(j, errs, "resume", "object")) {
    // The fallback text covers a failed object check that recorded no error, where First() would
    // have nothing to return.
    return Fail(errs.Ok() ? Error::New("resume 缓存不是 JSON 对象") : errs.First());
  }
  ReadField(j, "version", s.version, errs);
  ReadField(j, "task_id", s.task_id, errs);
  ReadField(j, "info_hash_v1", s.info_hash_v1, errs);
  ReadField(j, "info_hash_v2", s.info_hash_v2, errs);
  ReadField(j, "piece_count", s.piece_count, errs);
  decodeBase64Field(j, "completed", s.completed, errs);
  decodeList(j, "files", s.files, errs, decodeFileState);
  decodeList(j, "boundaries", s.boundaries, errs, decodeBoundary);
  ReadField(j, "pending_verification", s.pending_verification, errs);
  // Field errors are collected above and judged once here, so a partly decoded state never reaches
  // the caller.
  if (!errs.Ok()) return Fail(errs.First());
  return s;
}

// Pieces fill each byte from its lowest bit. Ten flags with pieces 0 and 9 set give two bytes,
// 0x01 and 0x02. DecodeCompletionBitmap reads the same order, so the two must change together.
std::string EncodeCompletionBitmap(const std::vector<uint8_t>& flags) {
  std::string out((flags.size() + 7) / 8, '\0');
  for (size_t p = 0; p < flags.size(); ++p) {
    // The byte goes through uint8_t first, because a plain char with its top bit set may be
    // negative and would be sign-extended.
    if (flags[p]) out[p / 8] = static_cast<char>(static_cast<uint8_t>(out[p / 8]) | (1u << (p % 8)));
  }
  return out;
}

std::vector<uint8_t> DecodeCompletionBitmap(std::string_view bitmap, int piece_count) {
  // A negative count gives an empty vector, and pieces beyond the end of a short bitmap stay
  // clear.
  std::vector<uint8_t> out(static_cast<size_t>(std::max(piece_count, 0)), 0);
  for (size_t p = 0; p < out.size() && p / 8 < bitmap.size(); ++p) {
    out[p] = (static_cast<uint8_t>(bitmap[p / 8]) >> (p % 8)) & 1;
  }
  return out;
}

// Checks the text strictly before OpenSSL sees it, since EVP_DecodeBlock tolerates surrounding
// whitespace and does not report how much of its output is padding.
Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(Error::New("illegal base64 data: length"));
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' is accepted only in the last two places, and nothing else may follow it: "QQ==" passes,
    // while "QQ=A" fails at byte 3.
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
    } else if (!alpha || padding > 0) {
      return Fail(Errorf("illegal base64 data at input byte {}", i));
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail(Error::New("illegal base64 data"));
  // EVP_DecodeBlock counts padding as zero bytes. "QQ==" returns 3, and taking off the 2 padding
  // characters leaves the single byte "A".
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// A rejected path yields an empty location instead of an error: Read then finds nothing, and Write
// and Remove succeed without touching the disk. The task can go on without a checkpoint.
ResumeLocation ResumeLocation::Inside(std::string_view metainfo_dir, std::string_view path, std::string_view task_id) {
  if (path.empty()) return {};
  auto dir = AbsPath(metainfo_dir);
  auto target = AbsPath(path);
  // The separator in the prefix matters: with folder "/a/b", the path "/a/bc/x" is refused
  // although it starts with the same letters. The size check refuses the folder itself, so
  // relative_ is not empty.
  const bool inside = !metainfo_dir.empty() && dir && target && *dir != "/" &&
                      target->size() > dir->size() + 1 && target->starts_with(*dir + "/");
  if (!inside) {
    Logf("[BT Resume] 忽略元数据目录之外的缓存路径: task={}", task_id);
    return {};
  }
  ResumeLocation loc;
  loc.dir_ = *dir;
  loc.relative_ = target->substr(dir->size() + 1);
  loc.path_ = *target;
  return loc;
}

Result<std::optional<std::string>> ResumeLocation::Read() const {
  if (Empty()) return std::optional<std::string>();
  auto dir = RootDir::Open(dir_);
  if (!dir) {
    // A missing folder or file means no checkpoint has been saved, which is an empty optional and
    // not an error. Other failures are passed on, so the caller can tell the two apart.
    if (hasErrno(dir.error(), ENOENT)) return std::optional<std::string>();
    return Fail(dir.error());
  }
  auto bytes = dir->ReadFile(relative_, kMaxResumeFileBytes);
  if (!bytes) {
    if (hasErrno(bytes.error(), ENOENT)) return std::optional<std::string>();
    if (hasErrno(bytes.error(), EFBIG)) return Fail(Errorf("resume 缓存超过 {} 字节", kMaxResumeFileBytes));
    return Fail(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

Status ResumeLocation::Write(std::string_view data) const {
  if (Empty()) return Ok();
  // Unlike Read and Remove, which only open the folder, a write creates it when needed, as the
  // first save may come before it exists.
  auto dir = RootDir::Create(dir_, kResumeFolderMode);
  if (!dir) return Fail(dir.error());
  return dir->WriteFileAtomic(relative_, data, kResumeFileMode, kResumeFolderMode);
}

Status ResumeLocation::Remove() const {
  if (Empty()) return Ok();
  auto dir = RootDir::Open(dir_);
  if (!dir) {
    // Without the folder there is no checkpoint to remove, so the wanted result already holds.
    if (hasErrno(dir.error(), ENOENT)) return Ok();
    return Fail(dir.error());
  }
  return dir->RemoveFile(relative_);
}

}  // namespace qorv::torrent::detail
