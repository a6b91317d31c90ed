#include "downloader/chunk.h"

#include <algorithm>

namespace qorv::downloader {

std::string_view ToString(ChunkStatus s) {
  switch (s) {
    case ChunkStatus::kPending:
      return "pending";
    case ChunkStatus::kDownloading:
      return "downloading";
    case ChunkStatus::kCompleted:
      return "completed";
    case ChunkStatus::kFailed:
      return "failed";
  }
  return "pending";
}

bool ParseChunkStatus(std::string_view text, ChunkStatus* out) {
  static constexpr ChunkStatus kAll[] = {ChunkStatus::kPending, ChunkStatus::kDownloading,
                                         ChunkStatus::kCompleted, ChunkStatus::kFailed};
  for (ChunkStatus s : kAll) {
    if (ToString(s) == text) {
      *out = s;
      return true;
    }
  }
  return false;
}

Chunk::Chunk(int id, int64_t start, int64_t end)
    : ID(id), Start(start), TotalBytes(end - start + 1), Splittable(true), end_(end), current_(start) {}

ClaimResult Chunk::TryClaim(int64_t cursor, int64_t n) {
  std::lock_guard lock(cursor_mu_);
  const int64_t end = end_.load(std::memory_order_relaxed);
  if (end < cursor) return {ClaimResult::Kind::kFinished, 0, true};
  if (current_.load(std::memory_order_relaxed) != cursor) return {ClaimResult::Kind::kLost, 0, false};
  const int64_t grant = std::clamp<int64_t>(n, 0, end - cursor + 1);
  current_.store(cursor + grant, std::memory_order_release);
  return {ClaimResult::Kind::kClaimed, grant, cursor + grant > end};
}

bool Chunk::RollbackClaim(int64_t claim_start, int64_t claim_end) {
  std::lock_guard lock(cursor_mu_);
  if (current_.load(std::memory_order_relaxed) != claim_end) return false;
  current_.store(claim_start, std::memory_order_release);
  return true;
}

void Chunk::StoreCurrent(int64_t value) {
  std::lock_guard lock(cursor_mu_);
  current_.store(value, std::memory_order_release);
}

void Chunk::StoreEnd(int64_t value) {
  std::lock_guard lock(cursor_mu_);
  end_.store(value, std::memory_order_release);
}

void Chunk::SetResolvedIP(std::string ip) {
  std::lock_guard lock(mu_);
  resolved_ip_ = std::move(ip);
}

std::string Chunk::GetResolvedIP() const {
  std::lock_guard lock(mu_);
  return resolved_ip_;
}

bool Chunk::isHedged() const {
  std::lock_guard lock(mu_);
  return hedged_;
}

void Chunk::setHedged(bool flag) {
  std::lock_guard lock(mu_);
  hedged_ = flag;
}

void Chunk::MarkResetRequired() {
  std::lock_guard lock(mu_);
  reset_required_ = true;
}

bool Chunk::RequiresReset() const {
  std::lock_guard lock(mu_);
  return reset_required_;
}

void Chunk::ClearResetRequired() {
  std::lock_guard lock(mu_);
  reset_required_ = false;
}

ChunkPtr snapshotChunk(const Chunk& c) {
  auto copy = std::make_shared<Chunk>();
  copy->ID = c.ID;
  copy->Start = c.Start;
  copy->StoreEnd(c.End());
  copy->StoreCurrent(c.Current());
  copy->StoreDownloadedBytes(c.DownloadedBytes());
  if (c.RequiresReset()) copy->MarkResetRequired();
  copy->SetResolvedIP(c.GetResolvedIP());
  copy->Status = c.Status;
  copy->TotalBytes = c.TotalBytes;
  copy->WorkerID = c.WorkerID;
  copy->Splittable = c.Splittable;
  return copy;
}

}  // namespace qorv::downloader
