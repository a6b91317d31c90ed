#pragma once
// The resume checkpoint file: its records, its compact JSON form and where
// it lives.
//
// One JSON object per task, written as version 4 and read as 2, 3 or 4:
// which pieces are complete (an LSB-first bitmap in standard base64), the
// on-disk state of every file (kind, size, modification time), the kept
// bytes of skipped files in pieces shared with selected files, and whether
// a full verification is still owed. The key order and the omitted keys
// are part of the format: DO NOT CHANGE them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qorv::torrent::detail {

inline constexpr int kResumeVersion = 4;
// A checkpoint file above this is refused when read.
inline constexpr size_t kMaxResumeFileBytes = 16777216;  // 16 MiB
// The kept bytes of skipped files saved in one checkpoint, all together.
inline constexpr int64_t kMaxResumeBoundaryBytes = 8388608;  // 8 MiB

inline constexpr std::string_view kKindFinal = "final";
inline constexpr std::string_view kKindPart = "part";
inline constexpr std::string_view kKindMissing = "missing";
inline constexpr std::string_view kKindVirtual = "virtual";

// The recorded state of one file (all four keys always written).
struct ResumeFileState {
  std::string relative_path;  // the file's final name, also for a part file
  std::string kind;           // final, part, missing or virtual; "" for no record
  int64_t size = 0;
  int64_t modified_unix_nano = 0;

  bool Empty() const { return relative_path.empty() && kind.empty() && size == 0 && modified_unix_nano == 0; }
  bool operator==(const ResumeFileState&) const = default;
};

struct ResumeBoundaryState {
  int64_t file_index = 0;
  int64_t file_offset = 0;
  std::string data;  // raw bytes (base64 in the file); never empty
};

struct ResumeState {
  int64_t version = 0;
  std::string task_id;
  std::string info_hash_v1;  // left out when empty
  std::string info_hash_v2;  // left out when empty
  int64_t piece_count = 0;
  std::string completed;  // the raw bitmap
  std::vector<ResumeFileState> files;
  std::vector<ResumeBoundaryState> boundaries;  // left out when empty
  bool pending_verification = false;            // left out when false
};

// Compact JSON: no indentation, no trailing newline, keys in table order.
std::string EncodeResumeState(const ResumeState& state);
// Unknown keys are ignored and absent keys read as zero values; a value of
// the wrong kind or bad base64 fails.
Result<ResumeState> DecodeResumeState(std::string_view json);

// ceil(n / 8) bytes; piece p is bit p mod 8 of byte p div 8.
std::string EncodeCompletionBitmap(const std::vector<uint8_t>& flags);
std::vector<uint8_t> DecodeCompletionBitmap(std::string_view bitmap, int piece_count);

// Strict standard base64 with padding (the encoder is network's).
Result<std::string> Base64Decode(std::string_view text);

// Where one task's checkpoint lives: a path strictly inside the metainfo
// folder, reached through that folder's confined handle (the path comes from
// the task database and is never trusted to stay inside on its own). An
// empty location never reads, writes or deletes anything.
class ResumeLocation {
 public:
  ResumeLocation() = default;
  // Empty (and logs why) when `path` does not lie inside `metainfo_dir`.
  static ResumeLocation Inside(std::string_view metainfo_dir, std::string_view path, std::string_view task_id);

  bool Empty() const { return path_.empty(); }
  const std::string& Path() const { return path_; }

  // The file's bytes; nullopt when it does not exist. A file above 16 MiB
  // fails with "resume 缓存超过 %d 字节".
  Result<std::optional<std::string>> Read() const;
  // Written atomically with permission bits 0600.
  Status Write(std::string_view data) const;
  // A missing file counts as removed.
  Status Remove() const;

 private:
  std::string dir_;       // the metainfo folder, absolute and clean
  std::string relative_;  // the checkpoint's path below it
  std::string path_;      // the full path, for messages
};

}  // namespace qorv::torrent::detail
