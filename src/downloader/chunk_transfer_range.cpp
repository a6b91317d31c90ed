#include "downloader/chunk_transfer_range.h"

#include <arpa/inet.h>

#include <utility>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/quote.h"
#include "network/content_range.h"
#include "network/transfer_errors.h"

namespace qorv::downloader::range {

namespace {
enum class IPForm { kNotIP, kV4, kV6 };

// IPv4-mapped IPv6 addresses count as IPv4.
IPForm ipForm(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return IPForm::kV4;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return IPForm::kNotIP;
  return IN6_IS_ADDR_V4MAPPED(&v6) ? IPForm::kV4 : IPForm::kV6;
}
}  // namespace

std::vector<std::string> parseTargetIPs(std::string_view target_ips, std::string_view protocol) {
  std::vector<std::string> out;
  if (target_ips.empty()) return out;
  const bool filter = protocol == "ipv4" || protocol == "ipv6";
  int entries = 0;
  int dropped = 0;
  size_t start = 0;
  while (start <= target_ips.size()) {
    size_t comma = target_ips.find(',', start);
    if (comma == std::string_view::npos) comma = target_ips.size();
    std::string item(TrimSpace(target_ips.substr(start, comma - start)));
    start = comma + 1;
    if (item.empty()) continue;
    ++entries;
    if (filter) {
      IPForm form = ipForm(item);
      if ((protocol == "ipv4" && form == IPForm::kV6) || (protocol == "ipv6" && form == IPForm::kV4)) {
        ++dropped;
        continue;
      }
    }
    out.push_back(std::move(item));
  }
  if (dropped > 0) Debugf("[DEBUG][IPOverride] filtered {} incompatible IP(s) for protocol={}", dropped, protocol);
  if (entries > 0 && out.empty()) Debugf("[DEBUG][IPOverride] all override IPs filtered; fallback to auto DNS");
  return out;
}

std::string taskIfRangeValidator(const TaskPtr& task) {
  if (!task) return {};
  return task->Read([](const DownloadTask& t) {
    std::string etag(TrimSpace(t.ETag));
    if (!etag.empty() && !ToLowerASCII(etag).starts_with("w/")) return etag;
    return std::string(TrimSpace(t.LastModified));
  });
}

void setRangeRequestHeaders(network::Request& req, const TaskPtr& task, int64_t start, int64_t end) {
  req.Headers.Set("Range", fmt::format("bytes={}-{}", start, end));
  if (std::string validator = taskIfRangeValidator(task); !validator.empty()) {
    req.Headers.Set("If-Range", validator);
  } else {
    req.Headers.Del("If-Range");
  }
}

bool responseValidatorChanged(const TaskPtr& task, const network::Response& resp) {
  if (!task) return false;
  return task->Read([&](const DownloadTask& t) {
    std::string_view task_etag = TrimSpace(t.ETag);
    std::string resp_etag(TrimSpace(resp.Headers.Get("ETag")));
    if (!task_etag.empty() && !resp_etag.empty()) return task_etag != resp_etag;
    std::string_view task_lm = TrimSpace(t.LastModified);
    std::string resp_lm(TrimSpace(resp.Headers.Get("Last-Modified")));
    if (!task_lm.empty() && !resp_lm.empty()) return task_lm != resp_lm;
    return false;
  });
}

Status validateContentRange(const network::Response& resp, const TaskPtr& task, int64_t start, int64_t end) {
  auto cr = network::ParseStrictContentRange(resp.Headers.Get("Content-Range"));
  if (!cr) return Fail(network::NewRangeResponseError(cr.error().Message()));
  if (cr->start != start) {
    return Fail(network::NewRangeResponseError(fmt::format("Content-Range 起点不匹配: got={} want={}", cr->start, start)));
  }
  if (cr->end != end) {
    return Fail(network::NewRangeResponseError(fmt::format("Content-Range 终点不匹配: got={} want={}", cr->end, end)));
  }
  const int64_t want_total = task ? task->CurrentTotalSize() : 0;
  if (!task || cr->total != want_total) {
    return Fail(network::NewRangeResponseError(
        fmt::format("Content-Range 总大小不匹配: got={} want={}", cr->total, want_total)));
  }
  const int64_t range_len = end - start + 1;
  if (resp.ContentLength >= 0 && resp.ContentLength != range_len) {
    return Fail(network::NewRangeResponseError(
        fmt::format("Content-Length 与 Content-Range 不匹配: length={} range={}", resp.ContentLength, range_len)));
  }
  return Ok();
}

Status validateRangeResponse(const network::Response* resp, const TaskPtr& task, int64_t start, int64_t end) {
  if (!resp) return Fail(network::NewRangeResponseError("Range 响应为空"));
  if (resp->StatusCode == 412 || responseValidatorChanged(task, *resp)) return Fail(network::ErrRemoteFileChanged);
  if (std::string coding = network::NormalizeContentEncoding(resp->Headers.Get("Content-Encoding")); !coding.empty()) {
    return Fail(network::NewRangeResponseError(fmt::format("Range 响应包含不受支持的 Content-Encoding: {}", coding)));
  }
  if (resp->StatusCode == 206) return validateContentRange(*resp, task, start, end);
  if (resp->StatusCode != 200) return Fail(network::NewHTTPStatusError(resp->StatusCode, resp->Status));
  const int64_t total = task ? task->CurrentTotalSize() : 0;
  if (task && start == 0 && end == total - 1) {
    if (resp->ContentLength == total) return Ok();
    return Fail(network::NewRangeResponseError(
        fmt::format("全量响应长度不匹配: got={} want={}", resp->ContentLength, total)));
  }
  if (!taskIfRangeValidator(task).empty()) return Fail(network::ErrRemoteFileChanged);
  return Fail(network::NewRangeResponseError("服务器忽略 Range 返回 200，无法确认分块偏移"));
}

bool isWholeFileIgnoringRange(const network::Response& resp, const TaskPtr& task) {
  if (!task || resp.StatusCode != 200) return false;
  if (!network::NormalizeContentEncoding(resp.Headers.Get("Content-Encoding")).empty()) return false;
  if (responseValidatorChanged(task, resp)) return false;
  const auto [etag, total] = task->Read([](const DownloadTask& t) {
    return std::pair<std::string, int64_t>(std::string(TrimSpace(t.ETag)), t.TotalSize);
  });
  if (total <= 0 || resp.ContentLength != total) return false;
  const std::string validator = taskIfRangeValidator(task);
  if (validator.empty()) return true;
  const std::string_view header = validator == etag ? "ETag" : "Last-Modified";
  return TrimSpace(resp.Headers.Get(header)) == validator;
}

}  // namespace qorv::downloader::range
