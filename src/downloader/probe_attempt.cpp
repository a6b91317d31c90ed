// One probe attempt: a one-byte ranged GET, and only when its answer does
// not settle the size, HEAD and then a plain GET; plus the reading of size
// and resumability from each answer.

#include "downloader/probe_attempt.h"

#include <charconv>

#include "base/context.h"
#include "base/quote.h"
#include "downloader/probe_headers.h"

namespace qorv::downloader {
namespace {

constexpr std::string_view kProbeRange = "bytes=0-0";

void closeBody(network::Response& resp) {
  if (resp.Body) (void)resp.Body->Close();
}

std::optional<int64_t> parseNonNegative(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The answer's stated length; -1 when it states none.
int64_t contentLength(const network::Response& resp) { return resp.ContentLength; }

}  // namespace

std::optional<int64_t> parseContentRangeTotal(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view total = TrimSpace(value.substr(slash + 1));
  if (total.empty() || total == "*") return std::nullopt;
  return parseNonNegative(total);
}

ProbeSize parseRangedProbeResponse(const network::Response& resp) {
  if (auto total = parseContentRangeTotal(resp.Headers.Get("Content-Range"))) return {*total, true, true};
  // A server that ignores the range sends the whole file with 200.
  if (resp.StatusCode == 200 && contentLength(resp) > 1) return {contentLength(resp), false, true};
  return {};
}

bool shouldPreserveResumableFromRangedProbe(const network::Response& resp) {
  return resp.StatusCode == 200 && contentLength(resp) == 1 &&
         ToLowerASCII(TrimSpace(resp.Headers.Get("Accept-Ranges"))) == "bytes";
}

ProbeSize parseMetadataResponse(const network::Response& resp) {
  if (auto total = parseContentRangeTotal(resp.Headers.Get("Content-Range"))) return {*total, true, true};
  if (contentLength(resp) >= 0) return {contentLength(resp), false, true};
  return {};
}

Result<network::Response> doProbeRequest(const ContextPtr& ctx, network::Client& client, std::string_view method,
                                         std::string_view url, const config::DownloadConfig& cfg,
                                         const std::shared_ptr<const network::ConnTrace>& trace, bool ranged) {
  // No deadline of its own: the client's time-outs bound each step.
  auto req = network::NewRequest(ctx, std::string(method), url);
  if (!req) return Fail(req.error());
  setProbeRequestHeaders(*req, cfg);
  if (ranged) req->Headers.Set("Range", kProbeRange);
  req->Trace = trace;
  return client.Do(std::move(*req));
}

Result<ProbeAttemptResult> probeWithFallback(const ContextPtr& ctx, network::Client& client, std::string_view url,
                                             const config::DownloadConfig& cfg,
                                             const std::shared_ptr<const network::ConnTrace>& trace) {
  auto first = doProbeRequest(ctx, client, "GET", url, cfg, trace, true);
  if (!first) return Fail(first.error());
  ProbeAttemptResult out;
  out.Name = fileNameCandidate(*first, url);
  bool preserve = false;
  int status = first->StatusCode;
  if (status < 400) {
    if (auto parsed = parseRangedProbeResponse(*first); parsed.Settled) {
      out.Resp = std::move(*first);
      out.Size = parsed.Size;
      out.Resumable = parsed.Resumable;
      return out;
    }
    preserve = shouldPreserveResumableFromRangedProbe(*first);
  } else if (status != 405 && status != 501) {
    // A refusal: the caller fails the attempt on its status.
    out.Resp = std::move(*first);
    return out;
  }
  closeBody(*first);

  if (auto head = doProbeRequest(ctx, client, "HEAD", url, cfg, trace, false)) {
    out.Name = mergeFileNameCandidate(std::move(out.Name), *head, url);
    if (head->StatusCode < 400) {
      if (auto parsed = parseMetadataResponse(*head); parsed.Settled) {
        out.Resp = std::move(*head);
        out.Size = parsed.Size;
        out.Resumable = preserve || parsed.Resumable;
        return out;
      }
    }
    closeBody(*head);
  }

  auto plain = doProbeRequest(ctx, client, "GET", url, cfg, trace, false);
  if (!plain) return Fail(plain.error());
  out.Name = mergeFileNameCandidate(std::move(out.Name), *plain, url);
  if (auto parsed = parseMetadataResponse(*plain); parsed.Settled) {
    out.Size = parsed.Size;
    out.Resumable = preserve || parsed.Resumable;
  }
  out.Resp = std::move(*plain);
  return out;
}

}  // namespace qorv::downloader
