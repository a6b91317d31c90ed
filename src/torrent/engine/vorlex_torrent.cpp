/*
 * Drives one libtorrent torrent for the task core: it waits for the first check, applies file
 * priorities and sequential mode, reports progress and finally takes the torrent out of its
 * session. Selections go to the storage registration first and to the torrent handle second.
 * policy_mu_ orders policy changes against stopping and dropping, and once dropped_ is set under
 * it, policy calls leave the handle alone. Drop runs once and returns after libtorrent has let go
 * of the storage or the wait for that has timed out.
 */
#include "torrent/engine/vorlex_torrent.h"

#include <cmath>
#include <thread>

#include <libtorrent/torrent_status.hpp>

#include "base/logger.h"
#include "torrent/core/error.h"

namespace qorv::torrent {

namespace {

using namespace std::chrono_literals;

// How long a file-progress reading serves the next callers.
constexpr auto kProgressMaxAge = 200ms;
// How often the verification looks at libtorrent's check and its context.
constexpr auto kVerifyPoll = 100ms;
// Longer than the poll interval, so a cancelled context is noticed within about 100 ms while the
// caller hears of progress about once a second.
constexpr auto kVerifyProgressEvery = 1s;

class ChannelSource final : public StorageFailureSource {
 public:
  explicit ChannelSource(std::shared_ptr<FailureChannel> ch) : ch_(std::move(ch)) {}
  std::optional<Error> TryReceive() override { return ch_->TryReceive(); }
  // Waits in slices of kVerifyPoll because the channel knows nothing of the context. A context
  // that is already done returns nullopt without looking at the channel, and a null context waits
  // until a failure arrives.
  std::optional<Error> Wait(const ContextPtr& ctx) override {
    while (!(ctx && ctx->Done())) {
      if (auto err = ch_->WaitFor(kVerifyPoll)) return err;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<FailureChannel> ch_;
};

}  // namespace

// A null channel gives a null source, so StorageFailures() can return null and its callers must
// check.
std::shared_ptr<StorageFailureSource> StorageFailureSourceOf(std::shared_ptr<FailureChannel> channel) {
  if (!channel) return nullptr;
  return std::make_shared<ChannelSource>(std::move(channel));
}

// An index beyond the reading counts as 0 bytes, which covers an empty answer from libtorrent.
int64_t VorlexFile::BytesCompleted() const {
  auto p = torrent_->fileProgress(false);
  return index_ < static_cast<int>(p.size()) ? p[index_] : 0;
}

// Read at piece granularity, so blocks of a piece that is not complete yet don't count here,
// though they do in BytesCompleted.
int64_t VorlexFile::VerifiedBytesCompleted() const {
  auto p = torrent_->fileProgress(true);
  return index_ < static_cast<int>(p.size()) ? p[index_] : 0;
}

void VorlexFile::SetPriority(FilePriority priority) { torrent_->setFilePriority(index_, priority); }

// files_, file_ptrs_ and applied_ share libtorrent's file index, pads included, so entry i means
// the same file in each. Each file keeps a raw pointer to this torrent and must not be used after
// it.
VorlexTorrent::VorlexTorrent(VorlexTorrentParts parts) : parts_(std::move(parts)) {
  skip_reason_.store(parts_.registration->InitialVerificationSkipReason());
  failures_ = StorageFailureSourceOf(parts_.storage_failures);
  const lt::file_storage& fs = parts_.registration->Info()->orig_files();
  for (lt::file_index_t i : fs.file_range()) {
    files_.push_back(std::make_unique<VorlexFile>(this, static_cast<int>(i), fs.file_size(i)));
    file_ptrs_.push_back(files_.back().get());
    applied_.push_back(fs.pad_file_at(i) ? FilePriority::kSkip : FilePriority::kNormal);
  }
  // Starts applied_ from the registered selection rather than the defaults above, so
  // setFilePriority changes one entry of what the storage really has.
  auto prios = parts_.registration->FilePriorities();
  for (size_t i = 0; i < prios.size() && i < applied_.size(); ++i) {
    std::string_view text = StorageFilePriority(prios[i], fs.pad_file_at(lt::file_index_t(static_cast<int>(i))));
    applied_[i] = FilePriorityFromText(text);
  }
}

VorlexTorrent::~VorlexTorrent() { Drop(); }

std::vector<EngineFile*> VorlexTorrent::Files() { return file_ptrs_; }

// Read and written are seen from the network: read is payload received from peers, written is
// payload sent to them, not bytes put on disk.
EngineStats VorlexTorrent::Stats() {
  lt::torrent_status s = parts_.handle.status({});
  EngineStats out;
  out.BytesReadData = s.total_payload_download;
  out.BytesWrittenData = s.total_payload_upload;
  out.ActivePeers = s.num_peers;
  out.ConnectedSeeders = s.num_seeds;
  return out;
}

// Keeps one cached reading per mode. The lock is held during the libtorrent call, so callers
// arriving together wait for one reading and share it: asking 500 files for their progress within
// 200 ms costs one call, not 500. The answer is a copy and may be up to 200 ms old.
std::vector<int64_t> VorlexTorrent::fileProgress(bool verified_only) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(progress_mu_);
  ProgressCache& c = progress_[verified_only ? 1 : 0];
  if (c.at == std::chrono::steady_clock::time_point{} || now - c.at > kProgressMaxAge) {
    std::vector<int64_t> bytes;
    parts_.handle.file_progress(bytes, verified_only ? lt::torrent_handle::piece_granularity : lt::file_progress_flags_t{});
    c.bytes = std::move(bytes);
    c.at = now;
  }
  return c.bytes;
}

// Starts no check itself; it waits for the registration's verdict. Success stores kTrustedResume,
// so a later call returns at once and InitialVerificationRequired() turns false. After a cancel or
// an error the reason stays kNone, and the next call waits on the same shared future again.
Status VorlexTorrent::VerifyDataContext(const ContextPtr& ctx, const VerifyProgressFunc& progress) {
  if (ctx && ctx->Done()) return Fail(ctx->Err());
  const std::string& id = parts_.task_id;
  switch (skip_reason_.load()) {
    case SkipReason::kTrustedResume:
      Debugf("[DEBUG][BT Resume] 命中可信缓存，跳过完整分片校验: task={}", id);
      return Ok();
    case SkipReason::kNoDataOnDisk:
      Debugf("[DEBUG][BT Verify] 任务目标数据为空，跳过首次完整分片校验: task={}", id);
      return Ok();
    case SkipReason::kNone:
      break;
  }
  Debugf("[DEBUG][BT Verify] 存在待确认数据且无可信恢复缓存，执行完整分片校验: task={}", id);
  const int64_t total = parts_.registration->Info()->num_pieces();
  if (progress) {
    if (auto st = progress(0, total); !st) return st;
  }
  // libtorrent checks every piece itself; the storage's verdict resolves
  // once the check has ended and the verified state is saved.
  std::shared_future<Status> done = parts_.registration->VerificationDone();
  auto next_report = std::chrono::steady_clock::now() + kVerifyProgressEvery;
  while (done.wait_for(kVerifyPoll) != std::future_status::ready) {
    if (ctx && ctx->Done()) return Fail(ctx->Err());
    if (!progress || std::chrono::steady_clock::now() < next_report) continue;
    // Advances from the planned time, not from now, so slow callbacks don't stretch the rhythm;
    // reports that fell due meanwhile follow on the next polls.
    next_report += kVerifyProgressEvery;
    lt::torrent_status s = parts_.handle.status({});
    // progress is a fraction of the check only in checking_files (0.25 of 1000 pieces gives 250);
    // in other states it measures something else, so 0 is reported.
    int64_t checked = s.state == lt::torrent_status::checking_files
                          ? static_cast<int64_t>(std::floor(s.progress * static_cast<double>(total)))
                          : 0;
    if (auto st = progress(std::min(checked, total), total); !st) return st;
  }
  if (Status st = done.get(); !st) return Fail(Wrapf("完成首次校验缓存: {}", st.error()));
  if (progress) {
    if (auto st = progress(total, total); !st) return st;
  }
  skip_reason_.store(SkipReason::kTrustedResume);
  return Ok();
}

Status VorlexTorrent::ApplyDownloadPolicy(const std::vector<FilePriority>& priorities, bool sequential) {
  std::lock_guard lock(policy_mu_);
  // A policy that arrives after the drop is no error: there is no torrent left to apply it to.
  if (dropped_) return Ok();
  return applyLocked(priorities, sequential);
}

// Changes one entry in a copy and sends the whole selection through applyLocked, keeping the
// sequential mode. There is no return value, so a failure is only logged and applied_ keeps the
// old selection.
void VorlexTorrent::setFilePriority(int index, FilePriority priority) {
  std::lock_guard lock(policy_mu_);
  if (dropped_ || index < 0 || index >= static_cast<int>(applied_.size())) return;
  std::vector<FilePriority> next = applied_;
  next[index] = priority;
  if (auto st = applyLocked(next, sequential_); !st) {
    Logf("[BT Download] 设置文件优先级失败: task={} file={} err={}", parts_.task_id, index, st.error());
  }
}

// The caller holds policy_mu_. A list of the wrong length is refused before anything changes,
// since entries are matched to files by index.
Status VorlexTorrent::applyLocked(const std::vector<FilePriority>& priorities, bool sequential) {
  if (priorities.size() != applied_.size()) {
    return Fail(Errorf("文件优先级数量不一致: got={} want={}", priorities.size(), applied_.size()));
  }
  const lt::file_storage& fs = parts_.registration->Info()->orig_files();
  // Until policy_applied_ is set, even a selection equal to applied_ is sent on.
  if (priorities != applied_ || !policy_applied_) {
    std::vector<std::string> texts;
    texts.reserve(priorities.size());
    for (size_t i = 0; i < priorities.size(); ++i) {
      bool pad = fs.pad_file_at(lt::file_index_t(static_cast<int>(i)));
      // Pads are sent as skipped whatever the caller asked for.
      texts.emplace_back(pad ? FilePriorityText(FilePriority::kSkip) : FilePriorityText(priorities[i]));
    }
    // The storage moves bytes first; libtorrent's echo of the same selection
    // then changes nothing more.
    if (auto st = parts_.registration->UpdatePriorities(texts); !st) return st;
    parts_.handle.prioritize_files(parts_.registration->FilePriorities());
    // Recorded only after the storage accepted the selection. When UpdatePriorities fails,
    // applied_ stays as it was, so repeating the same call tries again, and the sequential mode is
    // not touched either.
    applied_ = priorities;
    policy_applied_ = true;
  }
  if (sequential != sequential_) {
    if (sequential) {
      parts_.handle.set_flags(lt::torrent_flags::sequential_download);
    } else {
      parts_.handle.unset_flags(lt::torrent_flags::sequential_download);
    }
    sequential_ = sequential;
  }
  return Ok();
}

EngineDetails VorlexTorrent::Details(int piece_offset, int piece_limit) {
  EngineDetails d;
  d.Peers = NullableList<PeerDetail>::Empty();
  d.RecentDisconnects = NullableList<PeerDetail>::Empty();
  d.Pieces = NullableList<PieceDetail>::Empty();
  d.WebSeedURLs = NullableList<std::string>::Empty();
  d.PieceOffset = piece_offset;
  d.PieceLimit = piece_limit;
  d.Trackers = NullableList<TrackerDetail>::Empty();
  // Without a status table the tracker rows the torrent was built with are listed instead.
  for (auto& row : parts_.tracker_statuses ? parts_.tracker_statuses->Snapshot(parts_.trackers) : parts_.trackers) {
    d.Trackers.push_back(std::move(row));
  }
  lt::torrent_status s = parts_.handle.status({});
  d.PieceCount = parts_.registration->Info()->num_pieces();
  d.CompletedPieceCount = s.num_pieces;
  return d;
}

bool VorlexTorrent::InitialVerificationRequired() { return skip_reason_.load() == SkipReason::kNone; }

std::shared_ptr<StorageFailureSource> VorlexTorrent::StorageFailures() { return failures_; }

void VorlexTorrent::SetTrackerSeeding(bool seeding) {
  if (parts_.announcer) parts_.announcer->SetSeeding(seeding);
}

void VorlexTorrent::forbidTransferLocked() {
  if (dropped_) return;
  // auto_managed goes first: while it is set, libtorrent's queue may resume a torrent that was
  // paused by hand.
  parts_.handle.unset_flags(lt::torrent_flags::auto_managed);
  parts_.handle.pause();
}

void VorlexTorrent::StopDataTransfer() {
  std::lock_guard lock(policy_mu_);
  forbidTransferLocked();
}

void VorlexTorrent::Drop() {
  // Later calls do nothing, and a concurrent one blocks until the first has finished. That lets
  // DropError read drop_err_ without a lock, and lets the destructor call Drop again after an
  // explicit one.
  std::call_once(drop_once_, [this] {
    std::vector<Error> errs;
    // The announcer is closed while the torrent is still in its session. Its error is kept and the
    // teardown goes on.
    if (parts_.announcer) {
      if (auto st = parts_.announcer->Close(); !st) errs.push_back(st.error());
    }
    {
      std::lock_guard lock(policy_mu_);
      forbidTransferLocked();
      parts_.session.remove_torrent(parts_.handle);
      // Set under the same lock as the removal, so a policy call either finishes before it or sees
      // the flag. The lock is released before the wait below, which may last up to detach_wait.
      dropped_ = true;
    }
    // The task core closes the storage after the drop: libtorrent must have
    // let go of it first, or its last disk jobs would meet a closed store.
    if (!parts_.registration->WaitDetached(parts_.detach_wait)) {
      Logf("[BT Download] 等待存储释放超时: task={}", parts_.task_id);
    }
    // The callbacks run after the storage wait, even when it timed out. release comes last, and
    // its error is joined with the announcer's.
    if (parts_.unregister_statuses) parts_.unregister_statuses();
    if (parts_.forget) parts_.forget();
    if (parts_.release) {
      if (auto st = parts_.release(); !st) errs.push_back(st.error());
    }
    drop_err_ = Error::Join(std::move(errs));
  });
}

Error VorlexTorrent::DropError() {
  Drop();
  return drop_err_;
}

}  // namespace qorv::torrent
