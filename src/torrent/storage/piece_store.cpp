// PieceStore: construction, layout queries and completion accounting.

#include "torrent/storage/piece_store.h"

#include <algorithm>

#include "torrent/core/error.h"

namespace qorv::torrent {

namespace {
constexpr int kMirrorBits = 64;
}  // namespace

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
      completed_(std::move(params.completed)),
      resume_files_(std::move(params.resume_files)),
      resume_trusted_(std::move(params.resume_trusted)),
      verification_pending_(params.verification_pending),
      mirror_(new std::atomic<uint64_t>[static_cast<size_t>(piece_count_ + kMirrorBits - 1) / kMirrorBits]()),
      file_final_(new std::atomic<bool>[files_.size()]()),
      cache_(&files_, params.max_open_handles) {
  completed_.resize(static_cast<size_t>(piece_count_), 0);
  std::unique_lock lock(mu_);
  resizeResumeRecordsLocked();
  for (int p = 0; p < piece_count_; ++p) {
    if (completed_[static_cast<size_t>(p)]) publishMirrorLocked(p, true);
  }
  rebuildCompletionAccountingLocked();
  publishFilesLocked(0, files_.size());
}

PieceStore::~PieceStore() = default;

int64_t PieceStore::PieceSize(int index) const {
  if (index < 0 || index >= piece_count_) return 0;
  const int64_t start = static_cast<int64_t>(index) * piece_length_;
  return std::clamp<int64_t>(total_size_ - start, 0, piece_length_);
}

PieceView PieceStore::Piece(int index) const {
  return {index, static_cast<int64_t>(index) * piece_length_, PieceSize(index)};
}

std::pair<size_t, size_t> PieceStore::fileIndexesForPieceLocked(int piece) const {
  // Files are in ascending offset order without overlap, so their piece
  // ranges' ends never decrease.
  auto lo_it = std::partition_point(files_.begin(), files_.end(),
                                    [piece](const detail::StoreFile& f) { return !(piece < f.end_piece); });
  size_t lo = static_cast<size_t>(lo_it - files_.begin());
  size_t hi = lo;
  while (hi < files_.size() && !(piece < files_[hi].begin_piece)) ++hi;
  return {lo, hi};
}

void PieceStore::publishMirrorLocked(int piece, bool value) {
  const uint64_t bit = uint64_t{1} << (piece % kMirrorBits);
  auto& word = mirror_[static_cast<size_t>(piece / kMirrorBits)];
  if (value) {
    word.fetch_or(bit, std::memory_order_release);
  } else {
    word.fetch_and(~bit, std::memory_order_release);
  }
}

bool PieceStore::CompletedHint(int index) const {
  if (index < 0 || index >= piece_count_) return false;
  const uint64_t word = mirror_[static_cast<size_t>(index / kMirrorBits)].load(std::memory_order_acquire);
  return (word >> (index % kMirrorBits)) & 1;
}

bool PieceStore::FileComplete(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= files_.size()) return false;
  return file_final_[static_cast<size_t>(index)].load(std::memory_order_acquire);
}

void PieceStore::publishFilesLocked(size_t lo, size_t hi) {
  for (size_t i = lo; i < hi && i < files_.size(); ++i) {
    file_final_[i].store(files_[i].Counted() && file_remaining_[i] == 0, std::memory_order_release);
  }
}

bool PieceStore::setPieceCompletionLocked(int piece, bool value) {
  if (piece < 0 || piece >= piece_count_) return false;
  uint8_t& flag = completed_[static_cast<size_t>(piece)];
  if (static_cast<bool>(flag) == value) return false;
  flag = value ? 1 : 0;
  publishMirrorLocked(piece, value);
  auto [lo, hi] = fileIndexesForPieceLocked(piece);
  for (size_t i = lo; i < hi; ++i) {
    const detail::StoreFile& f = files_[i];
    if (f.padding || f.length <= 0 || !f.HasPiece(piece)) continue;
    int& remaining = file_remaining_[i];
    remaining = value ? std::max(remaining - 1, 0) : remaining + 1;
    // A file that loses a piece stops counting as done at once; one that
    // gains its last is published after its promotion.
    if (!value) file_final_[i].store(false, std::memory_order_release);
  }
  if (selected_pieces_[static_cast<size_t>(piece)]) {
    selected_remaining_ = value ? std::max(selected_remaining_ - 1, 0) : selected_remaining_ + 1;
  }
  return true;
}

void PieceStore::rebuildCompletionAccountingLocked() {
  file_remaining_.assign(files_.size(), 0);
  selected_pieces_.assign(static_cast<size_t>(piece_count_), 0);
  for (size_t i = 0; i < files_.size(); ++i) {
    const detail::StoreFile& f = files_[i];
    if (f.padding || f.length <= 0) continue;
    const int lo = std::max(f.begin_piece, 0);
    const int hi = std::min(f.end_piece, piece_count_);
    int remaining = 0;
    for (int p = lo; p < hi; ++p) {
      if (!completed_[static_cast<size_t>(p)]) ++remaining;
      if (f.selected) selected_pieces_[static_cast<size_t>(p)] = 1;
    }
    file_remaining_[i] = remaining;
  }
  selected_remaining_ = 0;
  for (int p = 0; p < piece_count_; ++p) {
    if (selected_pieces_[static_cast<size_t>(p)] && !completed_[static_cast<size_t>(p)]) ++selected_remaining_;
  }
}

Status PieceStore::ensurePieceOpenLocked(int piece) const {
  if (closed_) return Fail(Error::New("任务文件存储已关闭"));
  if (piece < 0 || piece >= piece_count_) return Fail(Errorf("分片索引越界: {}", piece));
  return Ok();
}

CompletionReport PieceStore::ReportCompletion(int index) const {
  std::shared_lock lock(mu_);
  if (auto st = ensurePieceOpenLocked(index); !st) return {st.error(), false, false};
  return {Error(), true, completed_[static_cast<size_t>(index)] != 0};
}

bool PieceStore::PieceSelected(int index) const {
  std::shared_lock lock(mu_);
  return index >= 0 && index < piece_count_ && selected_pieces_[static_cast<size_t>(index)] != 0;
}

std::vector<bool> PieceStore::CompletedPieces() const {
  std::shared_lock lock(mu_);
  std::vector<bool> out(completed_.size());
  for (size_t p = 0; p < completed_.size(); ++p) out[p] = completed_[p] != 0;
  return out;
}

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
  return selected_remaining_;
}

PieceStore::Accounting PieceStore::AccountingSnapshot() const {
  std::shared_lock lock(mu_);
  Accounting a;
  a.file_remaining = file_remaining_;
  a.selected_pieces.assign(selected_pieces_.begin(), selected_pieces_.end());
  a.selected_remaining = selected_remaining_;
  return a;
}

Error PieceStore::report(std::string_view operation, std::string_view path, const Error& err) {
  return ReportStorageFailure(reporter_.get(), task_id_, operation, path, err);
}

Status PieceStore::renameDataFile(const detail::StoreFile& file, const std::string& from, const std::string& to) {
  if (rename_file_) return rename_file_(file, from, to);
  return detail::RenameTaskDataFile(file, from, to);
}

detail::RenameFn PieceStore::storeRename() {
  return [this](const detail::StoreFile& f, const std::string& from, const std::string& to) {
    return renameDataFile(f, from, to);
  };
}

void PieceStore::resizeResumeRecordsLocked() {
  if (resume_files_.size() != files_.size()) resume_files_.assign(files_.size(), {});
  if (resume_trusted_.size() != files_.size()) resume_trusted_.assign(files_.size(), 0);
}

}  // namespace qorv::torrent
