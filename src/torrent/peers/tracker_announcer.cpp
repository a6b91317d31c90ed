/*
 * Sets up and tears down one task's announcing to its trackers. New builds the network, makes one
 * client per usable URL and starts the loop thread, which runs until the run context is cancelled.
 * Close ends that thread, tells the trackers already tried that the task has stopped, and closes
 * the clients. All announces draw their figures from the config's source through request().
 */
#include "torrent/peers/tracker_announcer.h"

#include <openssl/rand.h>

#include "base/logger.h"
#include "base/quote.h"
#include "torrent/peers/detail/own_address.h"
#include "torrent/peers/detail/tracker_announcer_state.h"
#include "torrent/peers/tracker_url.h"

namespace qorv::torrent {

namespace {

// numwant while the torrent has fewer connected peers than its cap.
constexpr int32_t kPeersWanted = 200;
constexpr int kDefaultMaxPeers = 32;

}  // namespace

int32_t NewTrackerAnnounceKey() {
  unsigned char b[4];
  // If the random generator fails, the low 32 bits of the clock's nanoseconds serve as the key, so
  // a key is always returned.
  if (RAND_bytes(b, sizeof(b)) == 1)
    return static_cast<int32_t>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<int32_t>(static_cast<uint32_t>(ns.count()));
}

std::string_view TrackerErrorKind(const Error& err) {
  if (!err) return "none";
  // The order decides for errors that carry several causes: a transport failure caused by a
  // deadline is "timeout", and one that also counts as a network error is "http_transport".
  if (err.Is(ErrDeadlineExceeded) || err.HasSystemCode(std::make_error_code(std::errc::timed_out))) return "timeout";
  if (err.Is(ErrCanceled)) return "canceled";
  if (err.Is(ErrTrackerHTTPTransport)) return "http_transport";
  if (err.Is(ErrTrackerNetwork) || err.Is(ErrNetClosed)) return "network";
  return "tracker_response";
}

TrackerAnnouncer::TrackerAnnouncer(TrackerAnnouncerConfig cfg)
    : cfg_(std::move(cfg)),
      key_(NewTrackerAnnounceKey()),
      max_peers_(cfg_.max_peer_connections > 0 ? cfg_.max_peer_connections : kDefaultMaxPeers),
      run_ctx_(Context::WithCancel(Context::Background())) {}

std::unique_ptr<TrackerAnnouncer> TrackerAnnouncer::New(TrackerAnnouncerConfig cfg) {
  // A null result means there is nothing to run: no source or URLs, no network, or no URL that
  // gave a client.
  if (!cfg.source || cfg.urls.empty()) return nullptr;
  if (!cfg.clock) cfg.clock = RealClock();
  if (!cfg.local_addresses) cfg.local_addresses = detail::InterfaceAddresses;
  // Holds `cfg` by reference, so it may only be used before the config is moved into the announcer
  // below.
  auto markAll = [&](const std::vector<std::string>& urls) {
    if (cfg.statuses) {
      for (const auto& u : urls) cfg.statuses->Set(u, kTrackerError);
    }
  };
  auto net = BuildTrackerNetwork(cfg.scope, cfg.proxy);
  if (!net) {
    markAll(cfg.urls);
    Logf("[BT Tracker] 创建 announce 网络配置失败: task={} err={}", cfg.task_id, net.error());
    return nullptr;
  }
  // Adjusts the network before any client is made from it.
  if (cfg.tune_network) cfg.tune_network(*net);

  std::unique_ptr<TrackerAnnouncer> a(new TrackerAnnouncer(std::move(cfg)));
  const Stamp t0 = a->now();
  for (const auto& raw : a->cfg_.urls) {
    std::string url(TrimSpace(raw));
    auto client = NewTrackerClient(url, *net);
    if (!client) {
      if (a->cfg_.statuses) a->cfg_.statuses->Set(url, kTrackerError);
      Logf("[BT Tracker] 跳过无法初始化的 Tracker: task={} tracker={} err={}", a->cfg_.task_id, TrackerLogLabel(url),
           client.error());
      // A bad URL costs only itself; the other trackers still run.
      continue;
    }
    auto ep = std::make_unique<Endpoint>();
    ep->url = url;
    ep->label = TrackerLogLabel(url);
    ep->client = std::move(*client);
    ep->next = t0.mono;
    a->endpoints_.push_back(std::move(ep));
  }
  if (a->endpoints_.empty()) return nullptr;

  a->completed_signal_ = a->cfg_.source->Completed();
  // Read before the loop starts, which tells a torrent that was already complete from one that
  // finishes during the run.
  a->initially_complete_ = a->completed_signal_ && a->completed_signal_->Done();
  if (a->initially_complete_) {
    // Complete before the run: no "completed" is owed to anyone.
    a->completed_ = true;
    for (auto& ep : a->endpoints_) ep->completed_sent = true;
  }
  TrackerAnnouncer* self = a.get();
  // Started last, so the thread finds the endpoints and completion flags filled in. The raw
  // pointer stays valid because the destructor joins the thread through Close.
  a->loop_ = std::thread([self] { (void)RunSafe("Tracker announce 循环", [self] { self->run(); }); });
  return a;
}

TrackerAnnouncer::~TrackerAnnouncer() { (void)Close(); }

TrackerAnnouncer::Stamp TrackerAnnouncer::now() const { return {cfg_.clock->Now(), cfg_.clock->Mono()}; }

AnnounceRequest TrackerAnnouncer::request(AnnounceEvent event) const {
  auto f = cfg_.source->Read();
  AnnounceRequest r;
  r.info_hash = f.info_hash;
  r.peer_id = f.peer_id;
  r.downloaded = f.downloaded;
  r.left = f.left;
  r.uploaded = f.uploaded;
  r.event = event;
  r.key = key_;
  // With a cap of 32, a torrent with 31 peers asks for 200 more and one with 32 asks for none.
  r.numwant = f.peers < max_peers_ ? kPeersWanted : 0;
  r.port = f.listen_port;
  return r;
}

Status TrackerAnnouncer::Close() {
  // Later or concurrent callers wait for the first and get the same stored error, so calling Close
  // before the destructor is fine.
  std::call_once(close_once_, [this] {
    run_ctx_->Cancel();
    // Not joinable when New gave up before starting the loop. Joining before sendStopped means no
    // regular announce can follow a "stopped", and the clients must stay open until those are
    // sent.
    if (loop_.joinable()) loop_.join();  // the loop waits for its workers
    sendStopped();
    std::vector<Error> errs;
    for (auto& ep : endpoints_) {
      if (auto st = ep->client->Close(); !st) errs.push_back(st.error());
    }
    close_err_ = Error::Join(std::move(errs));
  });
  if (close_err_) return Fail(close_err_);
  return Ok();
}

void TrackerAnnouncer::sendStopped() {
  // One budget for all, from a fresh context: the run's has ended.
  auto ctx = Context::WithTimeout(Context::Background(), policy_.stopped_timeout);
  ThreadSet group;
  for (auto& ep : endpoints_) {
    // A tracker that was never tried knows nothing of this run, so it is owed no "stopped".
    if (!ep->ever_attempted) continue;
    Endpoint* e = ep.get();
    group.Go("Tracker stopped announce", [this, e, ctx] {
      // Waiting for a permit uses up the same time budget. On failure no permit was taken, so none
      // is released.
      if (cfg_.limiter && !cfg_.limiter->Acquire(ctx, e->url)) return;
      auto r = e->client->Announce(ctx, request(AnnounceEvent::kStopped));
      if (!r) {
        auto kind = TrackerErrorKind(r.error());
        // Running out of the short budget is expected at shutdown and is not logged.
        if (kind != "canceled" && kind != "timeout")
          Logf("[BT Tracker] stopped announce 失败: task={} tracker={} reason={}", cfg_.task_id, e->label, kind);
      }
      if (cfg_.limiter) cfg_.limiter->Release(e->url);
    });
  }
  // The workers use the endpoints and their clients, so all must end before Close goes on to close
  // those clients.
  group.JoinAll();
}

}  // namespace qorv::torrent
