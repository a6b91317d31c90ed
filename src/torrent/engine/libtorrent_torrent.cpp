/*
 * Adapts one libtorrent torrent to the engine interface: transfer counters, per-file progress,
 * initial verification, download policy, detail pages and teardown. A policy change is validated,
 * then given to the task storage, then to libtorrent, and is remembered only when all of that
 * succeeded, so the next change can be compared with it. The methods that change the policy, pause
 * the torrent or remove it serialize on policy_mu_, while the readers rely on atomics and on
 * catching libtorrent's exception for a torrent that has gone. Teardown runs once and in a fixed
 * order, and both the destructor and DropError go through it.
 */
#include "torrent/engine/libtorrent_torrent.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <thread>

#include <libtorrent/error_code.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "base/logger.h"
#include "base/quote.h"
#include "torrent/engine/running_details.h"
#include "torrent/core/error.h"

namespace qorv::torrent {

namespace {

using namespace std::chrono_literals;

// How long a file-progress reading serves the next callers.
constexpr auto kProgressMaxAge = 200ms;
// How often the verification looks at libtorrent's check and its context.
constexpr auto kVerifyPoll = 100ms;
// Ten times kVerifyPoll: cancellation is noticed within about 100 ms, while the progress callback
// runs about once a second.
constexpr auto kVerifyProgressEvery = 1s;
// libtorrent applies new file priorities after a job of the storage's
// strand, behind the disk jobs queued before it.
constexpr auto kFilePrioritiesWait = 10s;
constexpr auto kFilePrioritiesPoll = 2ms;
// The task core asks for at most this many piece rows.
constexpr int kMaxDetailPieces = 500;

// Only for pieces that are wanted: kSkip would come out as default_priority here, so a caller that
// may hold kSkip has to map it to dont_download itself first.
lt::download_priority_t enginePiecePriority(FilePriority p) {
  return p == FilePriority::kHigh ? lt::top_priority : lt::default_priority;
}

// Turns the channel's timed wait into one that a context can end. The shared pointer keeps the
// channel alive for as long as the source is held.
class ChannelSource final : public StorageFailureSource {
 public:
  explicit ChannelSource(std::shared_ptr<FailureChannel> ch) : ch_(std::move(ch)) {}
  std::optional<Error> TryReceive() override { return ch_->TryReceive(); }
  // Waits in slices of kVerifyPoll, since the channel wait itself knows nothing of the context.
  // Returns nullopt only when the context is done; with a null context it blocks until a failure
  // arrives. A context already done on entry returns without looking at the channel.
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

// A null channel gives a null source rather than one that never reports, so callers of
// StorageFailures must be ready for null.
std::shared_ptr<StorageFailureSource> StorageFailureSourceOf(std::shared_ptr<FailureChannel> channel) {
  if (!channel) return nullptr;
  return std::make_shared<ChannelSource>(std::move(channel));
}

// A progress list shorter than the file index counts as zero bytes. The value comes from the
// shared cache and may be up to kProgressMaxAge old.
int64_t LibtorrentFile::BytesCompleted() const {
  auto p = torrent_->fileProgress(false);
  return index_ < static_cast<int>(p.size()) ? p[index_] : 0;
}

int64_t LibtorrentFile::VerifiedBytesCompleted() const {
  auto p = torrent_->fileProgress(true);
  const int64_t verified = index_ < static_cast<int>(p.size()) ? p[index_] : 0;
  // libtorrent counts a piece as soon as its hash passes; the file is done
  // for the user only once the task storage has recorded it and renamed
  // the finished .part, which happens a moment later on the disk strand.
  if (length_ > 0 && verified >= length_ && !torrent_->parts_.registration->Store()->FileComplete(index_)) {
    // One byte short keeps the file from looking finished: a fully hashed file of 1000 bytes
    // reports 999 until the store confirms it. Empty files never get here, so the result cannot be
    // negative.
    return length_ - 1;
  }
  return verified;
}

// Goes through the whole policy path with one entry changed, so the storage selection and a
// sequential window follow as well.
void LibtorrentFile::SetPriority(FilePriority priority) { torrent_->setFilePriority(index_, priority); }

// Seeds applied_ with the selection the storage registration already holds. policy_applied_ stays
// false, so the first policy is carried out in full even when it equals that selection.
LibtorrentTorrent::LibtorrentTorrent(LibtorrentTorrentParts parts) : parts_(std::move(parts)) {
  skip_reason_.store(parts_.registration->InitialVerificationSkipReason());
  failures_ = StorageFailureSourceOf(parts_.storage_failures);
  const lt::file_storage& fs = parts_.registration->Info()->orig_files();
  // The three lists grow together, pad files included, so a position in any of them is
  // libtorrent's file index. Leaving pad files out would shift the index of every file after them.
  for (lt::file_index_t i : fs.file_range()) {
    files_.push_back(std::make_unique<LibtorrentFile>(this, static_cast<int>(i), fs.file_size(i)));
    file_ptrs_.push_back(files_.back().get());
    applied_.push_back(fs.pad_file_at(i) ? FilePriority::kSkip : FilePriority::kNormal);
  }
  ranges_ = SequentialFilePieceRanges(fs);
  auto prios = parts_.registration->FilePriorities();
  // Bounded by both lists: a file for which the registration has no priority keeps the default
  // from the loop above.
  for (size_t i = 0; i < prios.size() && i < applied_.size(); ++i) {
    std::string_view text = StorageFilePriority(prios[i], fs.pad_file_at(lt::file_index_t(static_cast<int>(i))));
    applied_[i] = FilePriorityFromText(text);
  }
}

// Does nothing more if the torrent was already dropped; otherwise it can block for as long as
// Drop's waits last.
LibtorrentTorrent::~LibtorrentTorrent() { Drop(); }

std::vector<EngineFile*> LibtorrentTorrent::Files() { return file_ptrs_; }

EngineStats LibtorrentTorrent::Stats() {
  // The empty flag set asks for the basic status only, leaving out costly fields such as the piece
  // bitfield, since this is called often.
  lt::torrent_status s = parts_.handle.status({});
  EngineStats out;
  out.BytesReadData = s.total_payload_download;
  out.BytesWrittenData = s.total_payload_upload;
  out.ActivePeers = s.num_peers;
  out.ConnectedSeeders = s.num_seeds;
  // The rate is discarded on purpose: sampling here keeps the shared sampler fed, so that Details
  // has a recent history to compute its speed from.
  if (parts_.web_seed_pool) (void)web_seed_rate_.Sample(std::max<int64_t>(0, parts_.web_seed_pool->Received()));
  return out;
}

// The lock is held across the libtorrent call, so callers arriving together wait for one reading
// and share it. The two modes are cached apart because piece_granularity counts only pieces that
// passed their hash, while the other also counts blocks of unfinished pieces.
std::vector<int64_t> LibtorrentTorrent::fileProgress(bool verified_only) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(progress_mu_);
  ProgressCache& c = progress_[verified_only ? 1 : 0];
  // A default time point marks a slot that was never filled; the age test alone would depend on
  // where the steady clock starts.
  if (c.at == std::chrono::steady_clock::time_point{} || now - c.at > kProgressMaxAge) {
    std::vector<int64_t> bytes;
    parts_.handle.file_progress(bytes, verified_only ? lt::torrent_handle::piece_granularity : lt::file_progress_flags_t{});
    c.bytes = std::move(bytes);
    c.at = now;
  }
  return c.bytes;
}

// Follows the check libtorrent runs by itself and returns the storage's verdict. A cancelled
// context or a failing progress callback ends only this wait; the check is not stopped here.
Status LibtorrentTorrent::VerifyDataContext(const ContextPtr& ctx, const VerifyProgressFunc& progress) {
  if (ctx && ctx->Done()) return Fail(ctx->Err());
  const std::string& id = parts_.task_id;
  // Both skip reasons succeed at once, without a single call of the progress callback.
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
  // The timed wait doubles as the loop's sleep, so a finished verification is picked up without
  // waiting for the next progress report.
  while (done.wait_for(kVerifyPoll) != std::future_status::ready) {
    if (ctx && ctx->Done()) return Fail(ctx->Err());
    if (!progress || std::chrono::steady_clock::now() < next_report) continue;
    // Advances from the planned time, not from now, so that polling delays don't add up and
    // stretch the interval.
    next_report += kVerifyProgressEvery;
    lt::torrent_status s = parts_.handle.status({});
    // In other states the progress field does not measure the check, so 0 is reported. While
    // checking, 301 pieces at progress 0.5 give 150.5, floored to 150, so a piece counts only when
    // fully checked.
    int64_t checked = s.state == lt::torrent_status::checking_files
                          ? static_cast<int64_t>(std::floor(s.progress * static_cast<double>(total)))
                          : 0;
    if (auto st = progress(std::min(checked, total), total); !st) return st;
  }
  if (Status st = done.get(); !st) return Fail(Wrapf("完成首次校验缓存: {}", st.error()));
  if (progress) {
    if (auto st = progress(total, total); !st) return st;
  }
  // Marks the data as confirmed after a full check too: InitialVerificationRequired turns false,
  // and a repeated call returns early.
  skip_reason_.store(SkipReason::kTrustedResume);
  return Ok();
}

Status LibtorrentTorrent::ApplyDownloadPolicy(const std::vector<FilePriority>& priorities, bool sequential) {
  std::lock_guard lock(policy_mu_);
  if (dropped_) return Fail(Errorf("torrent handle 为空"));
  // Handle calls throw once libtorrent no longer knows the torrent. This can happen between the
  // dropped_ test and any later step, so the whole application is covered.
  try {
    return applyLocked(priorities, sequential);
  } catch (const lt::system_error&) {
    // The torrent left the session under us.
    return Fail(Errorf("torrent handle 为空"));
  }
}

// Builds the full list from the selection last applied and keeps the current mode. An index out of
// range or a dropped torrent is ignored; since the caller gets no result, a failure is only
// logged.
void LibtorrentTorrent::setFilePriority(int index, FilePriority priority) {
  std::lock_guard lock(policy_mu_);
  if (dropped_ || index < 0 || index >= static_cast<int>(applied_.size())) return;
  std::vector<FilePriority> next = applied_;
  next[index] = priority;
  Status st;
  try {
    st = applyLocked(next, sequential_);
  } catch (const lt::system_error&) {
    st = Fail(Errorf("torrent handle 为空"));
  }
  if (!st) Logf("[BT Download] 设置文件优先级失败: task={} file={} err={}", parts_.task_id, index, st.error());
}

Result<bool> LibtorrentTorrent::applyEngineFilesLocked(const std::vector<lt::download_priority_t>& files) {
  // False tells the caller that libtorrent has not recomputed the piece priorities, so whatever
  // was set on them before is still in force.
  if (parts_.handle.get_file_priorities() == files) return false;
  parts_.handle.prioritize_files(files);
  // libtorrent takes the new file priorities (and recomputes every piece
  // priority from them) only when the storage's job returns; piece
  // priorities set before that would be overwritten.
  const auto deadline = std::chrono::steady_clock::now() + kFilePrioritiesWait;
  // Reads the priorities back until they match, for up to kFilePrioritiesWait. The caller holds
  // policy_mu_ all that time, so other policy changes and a stop wait behind it.
  while (parts_.handle.get_file_priorities() != files) {
    if (std::chrono::steady_clock::now() >= deadline) return Fail(Errorf("引擎未应用文件优先级"));
    std::this_thread::sleep_for(kFilePrioritiesPoll);
  }
  return true;
}

// The remembered policy is updated only at the end. If a step fails, repeating the same new
// request does not match the remembered state and runs all the steps again.
Status LibtorrentTorrent::applyLocked(const std::vector<FilePriority>& priorities, bool sequential) {
  if (auto st = checkPriorities(priorities); !st) return Fail(st.error());
  const std::shared_ptr<const lt::torrent_info>& info = parts_.registration->Info();
  const int piece_count = info ? info->num_pieces() : 0;
  std::vector<SequentialPiecePolicy> window;
  if (sequential) {
    auto w = sequentialWindow(priorities, info.get(), piece_count);
    if (!w) return Fail(w.error());
    window = std::move(*w);
  }
  // The window is part of the comparison because it moves as pieces complete: the same selection
  // in the same mode may still have new pieces to raise.
  if (policy_applied_ && sequential == sequential_ && priorities == applied_ && window == window_) return Ok();

  if (auto st = storeFileSelection(priorities, info->orig_files()); !st) return Fail(st.error());
  // True for the first policy and for a switch from file order. In both cases window_ does not
  // describe libtorrent's piece priorities, so a difference against it would be meaningless.
  const bool entering = !policy_applied_ || !sequential_;
  Status engine = sequential ? applySequentialLocked(priorities, window, piece_count, entering)
                             : applyFileOrderLocked(priorities, piece_count, entering);
  if (!engine) return Fail(engine.error());
  applied_ = priorities;
  sequential_ = sequential;
  window_ = std::move(window);
  policy_applied_ = true;
  return Ok();
}

Status LibtorrentTorrent::checkPriorities(const std::vector<FilePriority>& priorities) const {
  if (!parts_.handle.is_valid()) return Fail(Errorf("torrent handle 为空"));
  // The list needs one entry per engine file, pad files included, because it is indexed by
  // libtorrent's file index from here on.
  if (priorities.size() != files_.size()) {
    return Fail(Errorf("文件优先级数 {} 与引擎文件数 {} 不一致", priorities.size(), files_.size()));
  }
  for (FilePriority p : priorities) {
    // Rejects integers cast to the enum from outside its values; later steps would quietly treat
    // them as a normal priority.
    if (p != FilePriority::kSkip && p != FilePriority::kNormal && p != FilePriority::kHigh) {
      return Fail(Errorf("未知文件优先级 {}", Quote(std::to_string(static_cast<int>(p)))));
    }
  }
  return Ok();
}

Result<std::vector<SequentialPiecePolicy>> LibtorrentTorrent::sequentialWindow(
    const std::vector<FilePriority>& priorities, const lt::torrent_info* info, int piece_count) const {
  if (!info || info->piece_length() < 1) return Fail(Errorf("顺序下载无法取得有效的分片长度"));
  const lt::torrent_status s = parts_.handle.status(lt::torrent_handle::query_pieces);
  std::vector<bool> complete(static_cast<size_t>(piece_count), false);
  // A piece beyond the end of the reported bitfield stays incomplete and so remains a candidate
  // for the window.
  for (int i = 0; i < piece_count && i < s.pieces.size(); ++i) complete[static_cast<size_t>(i)] = s.pieces[lt::piece_index_t(i)];
  // A positive setting overrides the size derived from the piece length; zero or a negative value
  // selects the derived one.
  const int size = parts_.sequential_window_pieces > 0 ? parts_.sequential_window_pieces
                                                       : SequentialWindowPieces(info->piece_length());
  return SelectSequentialPieces(piece_count, ranges_, priorities, size, complete);
}

// The storage moves bytes first; libtorrent's echo of the same selection
// then changes nothing more.
Status LibtorrentTorrent::storeFileSelection(const std::vector<FilePriority>& priorities,
                                             const lt::file_storage& fs) {
  std::vector<std::string> texts;
  texts.reserve(priorities.size());
  for (size_t i = 0; i < priorities.size(); ++i) {
    const bool pad = fs.pad_file_at(lt::file_index_t(static_cast<int>(i)));
    // Pad files are stored as skipped whatever the caller asked for, while the caller's own list
    // is what gets remembered in applied_.
    texts.emplace_back(pad ? FilePriorityText(FilePriority::kSkip) : FilePriorityText(priorities[i]));
  }
  if (auto st = parts_.registration->UpdatePriorities(texts); !st) {
    return Fail(Wrapf("更新 storage 文件选择失败: {}", st.error()));
  }
  return Ok();
}

Status LibtorrentTorrent::applySequentialLocked(const std::vector<FilePriority>& priorities,
                                                const std::vector<SequentialPiecePolicy>& window, int piece_count,
                                                bool entering) {
  // Must come before any piece priority is set. It reads the list back from the registration,
  // which storeFileSelection has just updated, so libtorrent gets the storage's view of the
  // selection.
  auto files_reset = applyEngineFilesLocked(parts_.registration->FilePriorities());
  if (!files_reset) return Fail(files_reset.error());
  // Cannot fail: the window was built from the same lists.
  const std::vector<FilePriority> wanted = *PiecePrioritiesFromFiles(piece_count, ranges_, priorities);
  // The priority of a piece outside the window: low if some selected file needs it, otherwise not
  // downloaded at all.
  auto base = [&](int piece) {
    return wanted[static_cast<size_t>(piece)] == FilePriority::kSkip ? lt::dont_download : lt::low_priority;
  };
  // A new mode or recomputed priorities leave nothing to build on, so the whole list is sent: the
  // base for each piece first, then the window over it. Reversing the two would erase the window.
  if (entering || *files_reset) {
    std::vector<lt::download_priority_t> all(static_cast<size_t>(piece_count));
    for (int i = 0; i < piece_count; ++i) all[static_cast<size_t>(i)] = base(i);
    for (const auto& e : window) all[static_cast<size_t>(e.index)] = enginePiecePriority(e.priority);
    parts_.handle.prioritize_pieces(all);
  } else {
    // Sends only what moved. With piece 10 in clear and piece 13 in set, 10 falls back to its
    // base, low or not downloaded, and 13 is raised; the other pieces keep their priority.
    const SequentialWindowDiff diff = DiffSequentialPiecePolicies(window_, window);
    std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> changes;
    changes.reserve(diff.clear.size() + diff.set.size());
    for (int i : diff.clear) changes.emplace_back(lt::piece_index_t(i), base(i));
    for (const auto& e : diff.set) changes.emplace_back(lt::piece_index_t(e.index), enginePiecePriority(e.priority));
    if (!changes.empty()) parts_.handle.prioritize_pieces(changes);
  }
  if (entering) parts_.handle.set_flags(lt::torrent_flags::sequential_download);
  return Ok();
}

Status LibtorrentTorrent::applyFileOrderLocked(const std::vector<FilePriority>& priorities, int piece_count,
                                               bool entering) {
  const bool was_sequential = policy_applied_ && sequential_;
  const std::vector<lt::download_priority_t> files = parts_.registration->FilePriorities();
  bool files_reset = false;
  if (was_sequential) {
    // Leaving sequential mode needs the waiting variant, since its result tells whether libtorrent
    // has already replaced the window's piece priorities.
    auto r = applyEngineFilesLocked(files);
    if (!r) return Fail(r.error());
    files_reset = *r;
  } else {
    // No wait is needed here: no piece priorities follow that a late recomputation could
    // overwrite.
    parts_.handle.prioritize_files(files);
  }
  if (was_sequential && !files_reset) {
    // Unchanged file priorities make libtorrent keep the window's piece
    // priorities: put back what the files give.
    const std::vector<FilePriority> from_files = *PiecePrioritiesFromFiles(piece_count, ranges_, priorities);
    std::vector<lt::download_priority_t> all(static_cast<size_t>(piece_count));
    for (int i = 0; i < piece_count; ++i) {
      const FilePriority p = from_files[static_cast<size_t>(i)];
      all[static_cast<size_t>(i)] = p == FilePriority::kSkip ? lt::dont_download : enginePiecePriority(p);
    }
    parts_.handle.prioritize_pieces(all);
  }
  if (entering || was_sequential) parts_.handle.unset_flags(lt::torrent_flags::sequential_download);
  return Ok();
}

// Combines separate libtorrent calls that are not one atomic snapshot, so the completion bits,
// priorities and download queue may differ by a moment. An empty or reversed range returns before
// any of those calls.
std::vector<EnginePieceState> LibtorrentTorrent::pieceStates(int begin, int end, int piece_count) {
  std::vector<EnginePieceState> out(static_cast<size_t>(std::max(0, end - begin)));
  if (out.empty()) return out;
  const lt::torrent_status s = parts_.handle.status(lt::torrent_handle::query_pieces);
  const std::vector<lt::download_priority_t> prios = parts_.handle.get_piece_priorities();
  std::vector<lt::partial_piece_info> queue;
  parts_.handle.get_download_queue(queue);
  // libtorrent checks pieces in order; those past its progress are still
  // queued for hashing.
  int checked_below = piece_count;
  bool known = true;
  switch (s.state) {
    case lt::torrent_status::checking_files:
      // At progress 0.25 of 400 pieces this gives 100: pieces 100 and up are shown as checking,
      // and those below it by their completion bit.
      checked_below = static_cast<int>(std::floor(s.progress * static_cast<double>(piece_count)));
      break;
    case lt::torrent_status::checking_resume_data:
    case lt::torrent_status::downloading_metadata:
      // In these states the piece bits say nothing reliable yet, so the whole page is marked
      // unknown.
      known = false;
      break;
    default:
      break;
  }
  // A v2 piece whose layer hash is not known yet cannot be verified (a
  // hybrid fetched from v1-only peers, layers that never came).
  std::vector<uint8_t> missing_hash;
  if (const auto& info = parts_.registration->Info(); info && info->v2()) {
    // The result is indexed from begin, not from piece 0, like the output list.
    missing_hash = PiecesMissingHash(info->files(), parts_.handle.piece_layers(), begin, end);
  }
  for (int i = begin; i < end; ++i) {
    EnginePieceState& p = out[static_cast<size_t>(i - begin)];
    p.known = known;
    p.missing_hash = !missing_hash.empty() && missing_hash[static_cast<size_t>(i - begin)] != 0;
    p.checking = i >= checked_below;
    p.complete = i < s.pieces.size() && s.pieces[lt::piece_index_t(i)];
    // A piece without a reported priority gets 0, the numeric value of dont_download.
    p.priority = i < static_cast<int>(prios.size()) ? static_cast<int>(static_cast<uint8_t>(prios[static_cast<size_t>(i)])) : 0;
  }
  for (const lt::partial_piece_info& q : queue) {
    const int i = static_cast<int>(q.piece_index);
    // The download queue covers the whole torrent, so entries outside the requested page are
    // passed over.
    if (i < begin || i >= end) continue;
    EnginePieceState& p = out[static_cast<size_t>(i - begin)];
    // Blocks merely requested do not count. With 16 blocks, 14 finished and 2 being written make
    // 16, so the piece is checking; 3 arrived make it partial; 0 arrived leave both marks as they
    // were.
    const int arrived = q.finished + q.writing;
    // Every block in: it is being written and hashed.
    if (q.blocks_in_piece > 0 && arrived >= q.blocks_in_piece) {
      p.checking = true;
    } else if (arrived > 0) {
      p.partial = true;
    }
  }
  return out;
}

// Fills what needs no torrent first, so a dropped torrent still yields its web-seed figures and
// empty lists.
EngineDetails LibtorrentTorrent::Details(int piece_offset, int piece_limit) {
  EngineDetails d;
  d.Peers = NullableList<PeerDetail>::Empty();
  d.RecentDisconnects = NullableList<PeerDetail>::Empty();
  d.Pieces = NullableList<PieceDetail>::Empty();
  // Only a reservation: the clamp keeps a negative or huge limit from turning into an enormous
  // allocation.
  d.Pieces.reserve(static_cast<size_t>(std::clamp(piece_limit, 0, kMaxDetailPieces)));
  d.Trackers = NullableList<TrackerDetail>::Empty();
  d.WebSeedURLs = NullableList<std::string>::Empty();
  if (parts_.web_seed_pool) {
    for (auto& url : parts_.web_seed_pool->ActiveURLs()) d.WebSeedURLs.push_back(std::move(url));
    d.WebSeedCount = static_cast<int>(d.WebSeedURLs.size());
    d.WebSeedDownloaded = std::max<int64_t>(0, parts_.web_seed_pool->Received());
    d.WebSeedDownloadSpeed = web_seed_rate_.Sample(d.WebSeedDownloaded);
  }
  d.PieceOffset = piece_offset;
  d.PieceLimit = piece_limit;
  // A quick way out, not a guarantee: the torrent can still leave right after this test, which the
  // catch below handles.
  if (gone_.load() || !parts_.handle.is_valid()) return d;
  // Kept aside so that an exception halfway through returns a consistent result instead of one
  // with some lists filled and others not.
  EngineDetails bare = d;
  try {
    fillDetails(d);
  } catch (const lt::system_error&) {
    // The torrent left the session while we read it.
    return bare;
  }
  return d;
}

void LibtorrentTorrent::fillDetails(EngineDetails& d) {
  for (auto& row : parts_.tracker_statuses ? parts_.tracker_statuses->Snapshot(parts_.trackers) : parts_.trackers) {
    d.Trackers.push_back(std::move(row));
  }
  const lt::torrent_status s = parts_.handle.status({});
  d.PieceCount = parts_.registration->Info()->num_pieces();
  d.CompletedPieceCount = std::max(0, s.num_pieces);

  std::vector<lt::peer_info> peers;
  parts_.handle.get_peer_info(peers);
  std::unordered_map<std::string, PeerConnectionId> ids;
  // Maps endpoint text to a connection identity, so each peer row below is matched by address. A
  // peer without an entry keeps default diagnostics and is still listed.
  if (parts_.diagnostics) ids = parts_.diagnostics->Connections(parts_.info_hash_key);
  int64_t direct_web_seed_bytes = 0;
  for (const lt::peer_info& pi : peers) {
    // Web seeds are reported by their own figures, not as peers.
    if (pi.connection_type != lt::peer_info::standard_bittorrent) {
      // Summed for all such peers, but used only in the direct web-seed case below; with a pool,
      // the pool's own counter stands.
      direct_web_seed_bytes += std::max<int64_t>(0, pi.total_download);
      continue;
    }
    PeerRuntimeDiagnostics view;
    if (parts_.diagnostics) {
      if (auto it = ids.find(PeerEndpointText(pi.ip)); it != ids.end()) {
        view = parts_.diagnostics->Observe(it->second, PeerStatsOf(pi), pi.client, d.PieceCount);
      }
    }
    d.Peers.push_back(PeerRowOf(pi, view, d.PieceCount));
  }
  if (!parts_.web_seed_pool && !parts_.direct_web_seeds.empty()) {
    // Strict proxy mode: libtorrent fetches the sources itself, and only
    // its own count of their payload tells how much came (the counter of
    // the connections alive now; the sampler starts over when one ends).
    d.WebSeedURLs = NullableList<std::string>::Empty();
    for (const auto& url : parts_.direct_web_seeds) d.WebSeedURLs.push_back(url);
    d.WebSeedCount = static_cast<int>(d.WebSeedURLs.size());
    d.WebSeedDownloaded = direct_web_seed_bytes;
    d.WebSeedDownloadSpeed = web_seed_rate_.Sample(direct_web_seed_bytes);
  }
  if (parts_.diagnostics) {
    for (auto& row : parts_.diagnostics->Recent(parts_.info_hash_key)) d.RecentDisconnects.push_back(std::move(row));
  }
  SortPeerRows(d.Peers);

  // Clamps the page to the torrent: offset 950 and limit 100 of 1000 pieces give 950 to 1000, and
  // an offset past the end gives an empty page. The sum is taken in 64 bits because a limit near
  // the int maximum would overflow.
  const int start = std::min(std::max(d.PieceOffset, 0), d.PieceCount);
  const int end = static_cast<int>(std::min<int64_t>(int64_t{start} + std::max(d.PieceLimit, 0), d.PieceCount));
  const std::vector<EnginePieceState> states = pieceStates(start, end, d.PieceCount);
  // The states start at the page's first piece, hence the subtraction. The callback is valid only
  // for indexes from start up to, but not including, end, so both clamps must stay in step with
  // the paging done by the callee.
  AppendPagedPieceDetails(&d, [&](int i) { return states[static_cast<size_t>(i - start)]; });
}

bool LibtorrentTorrent::InitialVerificationRequired() { return skip_reason_.load() == SkipReason::kNone; }

std::shared_ptr<StorageFailureSource> LibtorrentTorrent::StorageFailures() { return failures_; }

void LibtorrentTorrent::SetTrackerSeeding(bool seeding) {
  if (parts_.announcer) parts_.announcer->SetSeeding(seeding);
}

// auto_managed has to go first: libtorrent's queue may resume a paused torrent that it still
// manages. Does nothing after the drop, when the handle is no longer in the session.
void LibtorrentTorrent::forbidTransferLocked() {
  if (dropped_) return;
  parts_.handle.unset_flags(lt::torrent_flags::auto_managed);
  parts_.handle.pause();
}

void LibtorrentTorrent::StopDataTransfer() {
  {
    // The lock covers only the pause and is released before the web-seed connections are closed.
    std::lock_guard lock(policy_mu_);
    forbidTransferLocked();
  }
  closeWebSeedPeers();
}

void LibtorrentTorrent::closeWebSeedPeers() {
  if (parts_.web_seed_route) {
    // The url seed is removed before the route is cancelled, so that libtorrent no longer has it
    // to return to when its requests are cut off.
    parts_.handle.remove_url_seed(parts_.web_seed_route->URL());
    parts_.web_seed_route->Cancel();
  }
  for (const auto& url : parts_.direct_web_seeds) parts_.handle.remove_url_seed(url);
}

void LibtorrentTorrent::waitWebSeedsQuiet() {
  if (parts_.web_seed_drain) {
    // Requests through the gateway are tracked by the drain, so there is no need to poll
    // libtorrent's peer list in this case.
    parts_.web_seed_drain->WaitQuiescent(WebSeedRequestDrain::kDefaultQuietPeriod);
    return;
  }
  if (parts_.direct_web_seeds.empty()) return;
  // libtorrent's own web-seed peers: quiet once none has been listed for
  // the quiet period. Bounded, since the handle cannot cancel them.
  constexpr auto kLimit = std::chrono::seconds(10);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  auto quiet_since = std::chrono::steady_clock::now();
  // Any web-seed peer seen restarts the quiet period, so even a torrent with none waits one full
  // period. After kLimit the wait ends without an error and the drop goes on.
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<lt::peer_info> peers;
    parts_.handle.get_peer_info(peers);
    bool any = std::ranges::any_of(peers, [](const lt::peer_info& p) {
      return p.connection_type == lt::peer_info::web_seed || p.connection_type == lt::peer_info::http_seed;
    });
    auto now = std::chrono::steady_clock::now();
    if (any) quiet_since = now;
    if (now - quiet_since >= WebSeedRequestDrain::kDefaultQuietPeriod) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void LibtorrentTorrent::Drop() {
  // A second caller blocks until the first has finished, so drop_err_ can be read without a lock
  // once Drop returns. Errors are collected rather than returned early, because the later steps
  // must run whatever failed before.
  std::call_once(drop_once_, [this] {
    std::vector<Error> errs;
    // No peer from a name lookup may reach the torrent once it goes.
    if (parts_.peer_host_lookup) parts_.peer_host_lookup->Stop();
    if (parts_.announcer) {
      if (auto st = parts_.announcer->Close(); !st) errs.push_back(st.error());
    }
    {
      // Transfer is paused under a lock of its own, released before the web-seed wait. Holding it
      // throughout would block policy changes and stops for that long.
      std::lock_guard lock(policy_mu_);
      forbidTransferLocked();
    }
    closeWebSeedPeers();
    waitWebSeedsQuiet();
    {
      std::lock_guard lock(policy_mu_);
      // Set before the removal, so a new Details call turns back without touching the handle;
      // dropped_ gives the same signal to those who hold policy_mu_.
      gone_.store(true);
      parts_.session.remove_torrent(parts_.handle);
      dropped_ = true;
    }
    // The task core closes the storage after the drop: libtorrent must have
    // let go of it first, or its last disk jobs would meet a closed store.
    if (!parts_.registration->WaitDetached(parts_.detach_wait)) {
      // A timeout is logged only: it does not appear in DropError, and the cleanup below still
      // runs.
      Logf("[BT Download] 等待存储释放超时: task={}", parts_.task_id);
    }
    parts_.web_seed_route.reset();
    if (parts_.unregister_statuses) parts_.unregister_statuses();
    if (parts_.forget) parts_.forget();
    if (parts_.release) {
      // Comes last, after the torrent's own records are gone, since the engine may close the
      // session here.
      if (auto st = parts_.release(); !st) errs.push_back(st.error());
    }
    drop_err_ = Error::Join(std::move(errs));
  });
}

// Starts the drop if nobody has, or waits for the one in progress, so the result is that of a
// finished teardown.
Error LibtorrentTorrent::DropError() {
  Drop();
  return drop_err_;
}

}  // namespace qorv::torrent
