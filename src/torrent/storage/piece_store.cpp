// PieceStore: construction and layout and completion queries.

#include "torrent/storage/piece_store.h"

#include <algorithm>

#include "torrent/core/error.h"

namespace qorv::torrent {

// completion_ is built from piece_count_ and files_, not from the moved-from params, so both
// members must be declared before it. A negative piece count becomes 0.
PieceStore::PieceStore(PieceStoreParams params)
    : task_id_(std::move(params.task_id)),
      info_hash_v1_(std::move(params.info_hash_v1)),
      info_hash_v2_(std::move(params.info_hash_v2)),
      resume_(std::move(params.resume)),
      piece_length_(params.piece_length),
      piece_count_(std::max(params.piece_count, 0)),
      total_size_(params.total_size),
      reporter_(std::move(params.reporter)),
      rename_file_(std::move(params.rename_file)),
      files_(std::move(params.files)),
      completion_(piece_count_, files_.size(), std::move(params.completed)),
      resume_files_(std::move(params.resume_files)),
      resume_trusted_(std::move(params.resume_trusted)),
      verification_pending_(params.verification_pending),
      cache_(&files_, params.max_open_handles) {
  std::unique_lock lock(mu_);
  // Records are sized first, then the counts are rebuilt from the flags, and only then is file
  // completion published for every file.
  resizeResumeRecordsLocked();
  completion_.Rebuild(files_);
  completion_.PublishFiles(files_, 0, files_.size());
}

PieceStore::~PieceStore() = default;

// The last piece may be short: with 10 bytes in pieces of 4, piece 2 starts at 8 and has 2 bytes.
// An index out of range gives 0.
int64_t PieceStore::PieceSize(int index) const {
  if (index < 0 || index >= piece_count_) return 0;
  const int64_t start = static_cast<int64_t>(index) * piece_length_;
  return std::clamp<int64_t>(total_size_ - start, 0, piece_length_);
}

// An index out of range gives a view of length 0, on which ReadAt reports end of data and WriteAt
// a short write. The index is widened before multiplying: piece 3000 of 1 MiB starts at byte
// 3145728000, beyond a signed 32-bit range.
PieceView PieceStore::Piece(int index) const {
  return {index, static_cast<int64_t>(index) * piece_length_, PieceSize(index)};
}

// Takes no lock, so the answer may already be out of date; ReportCompletion gives the one read
// under mu_.
bool PieceStore::CompletedHint(int index) const { return completion_.Hint(index); }

bool PieceStore::FileComplete(int index) const { return completion_.FileDone(index); }

// The caller holds mu_, shared or exclusive. A closed store is reported as closed even when the
// index is also bad.
Status PieceStore::ensurePieceOpenLocked(int piece) const {
  if (closed_) return Fail(Error::New("任务文件存储已关闭"));
  if (piece < 0 || piece >= piece_count_) return Fail(Errorf("分片索引越界: {}", piece));
  return Ok();
}

// On an error both flags are false, so a caller can tell an unknown state from a piece known to be
// incomplete.
CompletionReport PieceStore::ReportCompletion(int index) const {
  std::shared_lock lock(mu_);
  if (auto st = ensurePieceOpenLocked(index); !st) return {st.error(), false, false};
  return {Error(), true, completion_.Complete(index)};
}

bool PieceStore::PieceSelected(int index) const {
  std::shared_lock lock(mu_);
  return completion_.Selected(index);
}

std::vector<bool> PieceStore::CompletedPieces() const {
  std::shared_lock lock(mu_);
  const std::vector<uint8_t>& flags = completion_.Flags();
  std::vector<bool> out(flags.size());
  for (size_t p = 0; p < flags.size(); ++p) out[p] = flags[p] != 0;
  return out;
}

// Returns copied values, so the caller keeps no reference into files_ once the lock is gone.
std::vector<StoreFileLayout> PieceStore::Layout() const {
  std::shared_lock lock(mu_);
  std::vector<StoreFileLayout> out;
  out.reserve(files_.size());
  for (const auto& f : files_) out.push_back({f.index, f.offset, f.length, f.selected, f.padding});
  return out;
}

bool PieceStore::VerificationPending() const {
  std::shared_lock lock(mu_);
  return verification_pending_;
}

std::vector<detail::HandleCache::OpenFile> PieceStore::OpenFiles() const {
  std::shared_lock lock(mu_);
  return cache_.OpenFiles();
}

int PieceStore::SelectedRemaining() const {
  std::shared_lock lock(mu_);
  return completion_.SelectedRemaining();
}

// All three values are taken under one lock and so agree with each other, which separate calls
// could not promise while pieces are being marked.
PieceStore::Accounting PieceStore::AccountingSnapshot() const {
  std::shared_lock lock(mu_);
  Accounting a;
  a.file_remaining = completion_.FileRemaining();
  a.selected_pieces.assign(completion_.SelectedPieces().begin(), completion_.SelectedPieces().end());
  a.selected_remaining = completion_.SelectedRemaining();
  return a;
}

// Does not touch mu_, so it works both under it, as in MarkComplete, and after its release, as in
// ReadAt.
Error PieceStore::report(std::string_view operation, std::string_view path, const Error& err) {
  return ReportStorageFailure(reporter_.get(), task_id_, operation, path, err);
}

Status PieceStore::renameDataFile(const detail::StoreFile& file, const std::string& from, const std::string& to) {
  if (rename_file_) return rename_file_(file, from, to);
  return detail::RenameTaskDataFile(file, from, to);
}

detail::RenameFn PieceStore::storeRename() {
  // The returned function captures this and must not outlive the store.
  return [this](const detail::StoreFile& f, const std::string& from, const std::string& to) {
    return renameDataFile(f, from, to);
  };
}

void PieceStore::resizeResumeRecordsLocked() {
  // Records are matched to files by position, so a list of the wrong size is dropped whole: two
  // records for three files become three empty ones.
  if (resume_files_.size() != files_.size()) resume_files_.assign(files_.size(), {});
  if (resume_trusted_.size() != files_.size()) resume_trusted_.assign(files_.size(), 0);
}

}  // namespace qorv::torrent
