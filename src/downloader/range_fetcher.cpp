#include "downloader/range_fetcher.h"

#include <fmt/format.h>

#include "network/content_range.h"
#include "network/transfer_errors.h"

namespace qorv::downloader {

network::ReadResult rangeFetcherLimitedReader::Read(std::span<char> buf) {
  if (buf.size() > kMaxRead) buf = buf.first(kMaxRead);
  auto r = reader_->Read(buf);
  if (r.n > 0 && limiter_ && *limiter_) {
    if (auto st = (*limiter_)(ctx_, static_cast<int64_t>(r.n)); !st) return {r.n, st.error()};
  }
  return r;
}

Status validateFetchedHTTPRange(const network::Response& resp, int64_t start, int64_t end, int64_t total) {
  if (resp.StatusCode == 206) {
    std::string coding = network::NormalizeContentEncoding(resp.Headers.Get("Content-Encoding"));
    if (!coding.empty())
      return Fail(network::NewRangeResponseError(fmt::format("Range 响应包含不受支持的 Content-Encoding: {}", coding)));
    auto cr = network::ParseStrictContentRange(resp.Headers.Get("Content-Range"));
    if (!cr) return Fail(network::NewRangeResponseError(cr.error().Message()));
    if (cr->start != start || cr->end != end || cr->total != total) {
      return Fail(network::NewRangeResponseError(fmt::format("Content-Range 不匹配: got={}-{}/{} want={}-{}/{}",
                                                             cr->start, cr->end, cr->total, start, end, total)));
    }
    int64_t want = end - start + 1;
    if (resp.ContentLength >= 0 && resp.ContentLength != want) {
      return Fail(network::NewRangeResponseError(
          fmt::format("Content-Length 与 Range 不匹配: got={} want={}", resp.ContentLength, want)));
    }
    return Ok();
  }
  if (resp.StatusCode == 200)
    return Fail(network::NewRangeResponseError("服务器忽略 Range 返回 200，无法用于并行子区间"));
  return Fail(network::NewHTTPStatusError(resp.StatusCode, resp.Status));
}

namespace {

// Reads the range and checks that nothing follows it.
Status readExactly(rangeFetcherLimitedReader& reader, std::vector<char>& data) {
  size_t got = 0;
  const size_t want = data.size();
  while (got < want) {
    auto r = reader.Read(std::span<char>(data.data() + got, want - got));
    got += r.n;
    if (got == want) break;  // an error that came with the last bytes does not matter
    if (r.err) {
      Error cause = r.err;
      if (cause.Is(network::ErrEOF) && got > 0) cause = network::ErrUnexpectedEOF;
      return Fail(Wrapf("RangeFetcher 读取不完整: got<{}: {}", want, cause));
    }
  }
  char extra;
  auto r = reader.Read(std::span<char>(&extra, 1));
  if (r.n > 0 || (r.err && !r.err.Is(network::ErrEOF))) {
    Error cause = r.err.valid() ? r.err : Error::New("响应包含额外数据");
    return Fail(Wrapf("RangeFetcher 响应超出声明区间: extra={}: {}", r.n, cause));
  }
  return Ok();
}

}  // namespace

Result<std::vector<char>> FetchHTTPRange(const ContextPtr& ctx_in, network::Client* client,
                                         const network::Request* tmpl, int64_t start, int64_t end, int64_t total,
                                         const RangeReadLimiter& limiter) {
  if (!client) return Fail(Error::New("RangeFetcher HTTP client 为空"));
  if (!tmpl || tmpl->Url.Host.empty()) return Fail(Error::New("RangeFetcher 请求模板为空"));
  if (start < 0 || start > end || end >= total) {
    return Fail(Errorf("RangeFetcher 区间无效: start={} end={} total={}", start, end, total));
  }
  ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  network::Request req = *tmpl;  // a copy: the template stays as it was
  req.Ctx = ctx;
  req.Method = "GET";
  req.Body.clear();
  req.Headers.Del("Content-Length");
  req.Headers.Set("Range", fmt::format("bytes={}-{}", start, end));
  req.Headers.Set("Accept-Encoding", "identity");

  auto resp = client->Do(std::move(req));
  if (!resp) return Fail(Wrapf("RangeFetcher HTTP 请求失败: {}", resp.error()));
  if (!resp->Body) return Fail(Error::New("RangeFetcher HTTP 响应为空"));
  std::vector<char> data;
  Status result = validateFetchedHTTPRange(*resp, start, end, total);
  if (result) {
    data.resize(static_cast<size_t>(end - start + 1));
    rangeFetcherLimitedReader reader(ctx, resp->Body.get(), &limiter);
    result = readExactly(reader, data);
  }
  Status closed = resp->Body->Close();
  if (result) return data;
  if (!closed) return Fail(Error::Join({result.error(), Wrapf("关闭 RangeFetcher 响应失败: {}", closed.error())}));
  return Fail(result.error());
}

}  // namespace qorv::downloader
