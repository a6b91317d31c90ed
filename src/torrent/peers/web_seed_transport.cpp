/*
 * A request enters through RoundTrip, which takes a drain permit, and roundTrip then sends it one
 * of three ways: unchanged to the base transport when its URL is not under the logical seed, cut
 * into segments for parallel workers, or to one source after another. Sequential exchanges end in
 * baseRoundTrip, which ties a transfer permit to the body; fetchSegment holds its permit only
 * around one whole range fetch. On the way back the body is wrapped, so the caller must close it
 * for the permits to return.
 */
#include "torrent/peers/web_seed_transport.h"

#include "config/download_config.h"
#include "downloader/range_fetcher.h"
#include "network/client_factory.h"
#include "network/ip_blacklist.h"
#include "network/content_range.h"
#include "torrent/peers/web_seed_guard.h"
#include "torrent/peers/web_seed_parallel.h"

namespace qorv::torrent {

namespace {

class ClientTransport final : public network::RoundTripper {
 public:
  ClientTransport() {
    config::DownloadConfig cfg;
    cfg.TLSFingerprint = "golang";  // OpenSSL's own ClientHello: no browser imitation
    cfg.ValidateCertificate = true;
    cfg.NetworkProtocol = "auto";
    network::ClientOptions opts;
    opts.blacklist = &blacklist_;
    // The lookup answers nothing for any name, so a proxy set for the process has no effect on
    // these exchanges.
    opts.getenv = [](const std::string&) { return std::string(); };
    client_ = network::NewClient(cfg, "", {}, opts);
  }
  Result<network::Response> RoundTrip(const network::Request& req) override { return client_->Transport().RoundTrip(req); }
  void CloseIdleConnections() override { client_->CloseIdleConnections(); }

 private:
  // The client is given a pointer to this list, so it is declared first and therefore destroyed
  // after the client.
  network::IPBlacklist blacklist_;
  std::shared_ptr<network::Client> client_;
};

// A redirect status counts as an answer and goes back to the caller, so 304 ends the search while
// 404, 416 or 503 moves on to the next source.
bool accepted(int status) { return status == 200 || status == 206 || (status >= 300 && status <= 399); }

}  // namespace

Result<network::Response> WebSeedTrackingTransport::RoundTrip(const network::Request& req) {
  const ContextPtr ctx = req.Ctx ? req.Ctx : Context::Background();
  // The release starts as a no-op, so the paths below can call it whether or not there is a drain.
  WebSeedRelease release = [] {};
  if (parts_.drain) {
    auto entered = parts_.drain->Enter(ctx);
    if (!entered) return Fail(entered.error());
    release = std::move(*entered);
  }
  bool parallel = false;
  auto resp = roundTrip(req, parallel);
  // Without a body there is nothing for the caller to close, so the permit has to go back here.
  if (!resp || !resp->Body) {
    release();
    return resp;
  }
  std::unique_ptr<network::BodyReader> body = std::move(resp->Body);
  // Segments of a parallel response are already counted and limited in fetchSegment; wrapping that
  // body as well would charge each byte twice.
  if (!parallel) body = std::make_unique<WebSeedObservedBody>(ctx, std::move(body), parts_.rate_limiter, parts_.pool);
  resp->Body = std::make_unique<WebSeedReleasingBody>(std::move(body), std::move(release));
  return resp;
}

Result<network::Response> WebSeedTrackingTransport::roundTrip(const network::Request& req, bool& parallel) {
  const auto& pool = parts_.pool;
  std::optional<std::string> suffix;
  if (pool && pool->Size() > 0) suffix = pool->LogicalSuffix(req.Url.String());
  if (!suffix) return baseRoundTrip(req);

  // Any result from the parallel path is final, an error included: the request is not started
  // again on the sequential path.
  if (auto handled = parallelRoundTrip(req, *suffix)) {
    parallel = true;
    return std::move(*handled);
  }
  // Each request that gets here moves the rotation on by one. With three sources and equal
  // strikes, successive requests try 0,1,2, then 1,2,0, then 2,0,1.
  const std::vector<size_t> order = pool->TryOrder(pool->NextIndex());
  Result<network::Response> last = Fail(Error::New("WebSeed transport 未返回响应"));
  for (size_t k = 0; k < order.size(); ++k) {
    // Once the context has ended the remaining sources would fail too, so its cause is returned
    // instead of their errors.
    if (req.Ctx && req.Ctx->Done()) return Fail(req.Ctx->Cause());
    const size_t i = order[k];
    auto sreq = pool->Sources()[i].Request(req, *suffix);
    if (!sreq) {
      last = Fail(sreq.error());
      continue;
    }
    last = baseRoundTrip(*sreq);
    if (last && accepted(last->StatusCode)) {
      recordServed(i, *suffix, *last);
      return last;
    }
    // Closing a refused body returns its transfer permit before the next source is asked for one.
    // The last response stays open because it is what the caller receives, with its status and
    // body.
    if (k + 1 < order.size() && last && last->Body) (void)last->Body->Close();
  }
  return last;
}

// The record is made when the headers arrive, so it covers the range the source announced, not the
// bytes read so far. A 206 whose Content-Range does not parse leaves no record, nor does a 3xx.
void WebSeedTrackingTransport::recordServed(size_t source, std::string_view suffix, const network::Response& resp) {
  const auto& pool = parts_.pool;
  if (resp.StatusCode == 206) {
    auto cr = network::ParseStrictContentRange(resp.Headers.Get("Content-Range"));
    if (cr) pool->RecordServed(source, pool->FileKey(suffix), cr->start, cr->end);
  } else if (resp.StatusCode == 200) {
    // A 200 carries the whole file: a length of 1000 is recorded as 0..999. A file of unknown
    // length is not recorded.
    if (auto total = pool->FileLength(suffix)) pool->RecordServed(source, pool->FileKey(suffix), 0, *total - 1);
  }
}

// The wait for a transfer permit comes before the exchange, and the permit then lives as long as
// the response body.
Result<network::Response> WebSeedTrackingTransport::baseRoundTrip(const network::Request& req) {
  std::shared_ptr<WebSeedSourcePool> pool = parts_.pool;
  WebSeedRelease permit = [] {};
  if (pool) {
    auto got = pool->AcquireTransfer(req.Ctx ? req.Ctx : Context::Background());
    if (!got) return Fail(got.error());
    permit = std::move(*got);
  }
  auto resp = DoWebSeedExchange(parts_.base, req);
  if (!resp || !resp->Body) {
    permit();
    return resp;
  }
  resp->Body = std::make_unique<WebSeedReleasingBody>(std::move(resp->Body), std::move(permit));
  return resp;
}

// An empty optional tells roundTrip to go on sequentially, which happens when no extent is found
// or it splits into fewer than two segments.
std::optional<Result<network::Response>> WebSeedTrackingTransport::parallelRoundTrip(const network::Request& req,
                                                                                     std::string_view suffix) {
  const auto& pool = parts_.pool;
  auto extent = WebSeedRequestExtent(pool.get(), req, suffix);
  if (!extent) return std::nullopt;
  auto segments = SplitWebSeedParallelExtent(extent->start, extent->end);
  if (segments.size() < 2) return std::nullopt;
  const ContextPtr ctx = req.Ctx ? req.Ctx : Context::Background();
  // The pool has a single parallel permit, so a second large request waits here. The permit moves
  // into the body below and is not given back on return.
  auto permit = pool->AcquireParallel(ctx);
  if (!permit) return Result<network::Response>(Fail(permit.error()));

  // There are never more workers than sources: six segments over three sources get three workers.
  const size_t workers = std::min(segments.size(), pool->Size());
  const size_t start_index = pool->NextIndex();
  const int64_t total = extent->total;
  // The fetch function is kept by the body and can run after this call has returned, so it owns
  // copies of the request and the suffix.
  network::Request tmpl = req;
  auto fetch = [this, tmpl, suffix = std::string(suffix), total](const ContextPtr& c, const WebSeedParallelSegment& s,
                                                                 size_t first) {
    return fetchSegment(c, tmpl, suffix, total, s.start, s.end, first);
  };
  // No single source answers the whole extent, so the 206 is composed here. For bytes 0 to 4194303
  // of 10000000 the range header reads "bytes 0-4194303/10000000".
  network::Response resp;
  resp.StatusCode = 206;
  resp.Status = "206 Partial Content";
  resp.Headers.Set("Accept-Ranges", "bytes");
  resp.Headers.Set("Content-Length", std::to_string(extent->length()));
  resp.Headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", extent->start, extent->end, total));
  resp.ContentLength = extent->length();
  resp.Req = req;
  resp.Body = std::make_unique<WebSeedParallelBody>(ctx, std::move(segments), workers, start_index, std::move(fetch),
                                                    std::move(*permit));
  return Result<network::Response>(std::move(resp));
}

Result<std::vector<char>> WebSeedTrackingTransport::fetchSegment(const ContextPtr& ctx, const network::Request& req,
                                                                 std::string suffix, int64_t total, int64_t start,
                                                                 int64_t end, size_t first_source) {
  const auto& pool = parts_.pool;
  const size_t n = pool->Size();
  // The starting index may exceed the number of sources and is wrapped: 7 with three sources
  // starts at source 1.
  const std::vector<size_t> order = pool->TryOrder(first_source % n);
  Error last;
  network::SpeedLimiter* limiter = parts_.rate_limiter.get();
  downloader::RangeReadLimiter observe = [&](const ContextPtr& c, int64_t bytes) -> Status {
    return ObserveWebSeedBytes(c, pool.get(), limiter, bytes);
  };
  for (size_t i : order) {
    if (ctx->Done()) return Fail(ctx->Cause());
    auto sreq = pool->Sources()[i].Request(req, suffix);
    if (!sreq) {
      last = sreq.error();
      continue;
    }
    // The copied request still carries the original context; the segment must end with the context
    // of its own fetch.
    sreq->Ctx = ctx;
    auto permit = pool->AcquireTransfer(ctx);
    if (!permit) return Fail(permit.error());
    network::Client client(std::make_shared<WebSeedHopGuard>(parts_.base));
    Result<std::vector<char>> got = downloader::FetchHTTPRange(ctx, &client, &*sreq, start, end, total, observe);
    (*permit)();
    if (got) {
      // Only a completed fetch is recorded, so a source that failed midway cannot be struck for
      // this segment.
      pool->RecordServed(i, pool->FileKey(suffix), start, end);
      return std::move(*got);
    }
    last = got.error();
  }
  return Fail(Wrapf("WebSeed 子区间 [{},{}] 的 {} 个活动地址均失败: {}", start, end, n, last));
}

std::shared_ptr<network::RoundTripper> NewWebSeedBaseTransport() { return std::make_shared<ClientTransport>(); }

}  // namespace qorv::torrent
