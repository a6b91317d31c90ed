#pragma once
// Internal pieces of the URL probe: one attempt (ranged GET, then HEAD, then
// a plain GET), the reading of size and resumability from an answer, and the
// scoring of file-name candidates. Stateless; called on the probing thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/download_config.h"
#include "network/http_client.h"

namespace qorv::downloader {

// A file name and how much it is trusted (higher wins).
struct NameCandidate {
  std::string Name;
  int Score = 0;
};

// Scores of the name sources.
inline constexpr int kScoreContentDisposition = 40;
inline constexpr int kScoreFinalURLQuery = 30;
inline constexpr int kScoreFinalURLPath = 20;
inline constexpr int kScoreProbeURLQuery = 15;
inline constexpr int kScoreProbeURLPath = 10;

// What one attempt found. `Resp` is the response the attempt ended with;
// its body is still open.
struct ProbeAttemptResult {
  network::Response Resp;
  int64_t Size = 0;
  bool Resumable = false;
  NameCandidate Name;
};

// A size read from an answer.
struct ProbeSize {
  int64_t Size = 0;
  bool Resumable = false;
  bool Settled = false;
};

// One attempt, its requests bound to `ctx`. A transport error of the ranged GET or of the plain GET is
// the result; statuses are judged by the caller.
Result<ProbeAttemptResult> probeWithFallback(const ContextPtr& ctx, network::Client& client, std::string_view url,
                                             const config::DownloadConfig& cfg,
                                             const std::shared_ptr<const network::ConnTrace>& trace);
// One request with the probe headers (and "Range: bytes=0-0" when ranged).
Result<network::Response> doProbeRequest(const ContextPtr& ctx, network::Client& client, std::string_view method,
                                         std::string_view url,
                                         const config::DownloadConfig& cfg,
                                         const std::shared_ptr<const network::ConnTrace>& trace, bool ranged);

ProbeSize parseRangedProbeResponse(const network::Response& resp);
bool shouldPreserveResumableFromRangedProbe(const network::Response& resp);
ProbeSize parseMetadataResponse(const network::Response& resp);
// The total of a Content-Range value, read leniently (probing only).
std::optional<int64_t> parseContentRangeTotal(std::string_view value);

NameCandidate fileNameCandidate(const network::Response& resp, std::string_view probe_url);
NameCandidate mergeFileNameCandidate(NameCandidate current, const network::Response& resp,
                                     std::string_view probe_url);

// The file-name extractors; an empty result means no candidate.
std::string extractFileNameFromContentDisposition(std::string_view value);
std::string extractRawContentDispositionFilename(std::string_view value);
std::string fileNameFromURLQuery(const network::URL& url);
std::string fileNameFromURLPath(const network::URL& url);
// A safe last path element: control characters dropped, reserved ones
// replaced, and a name over kMaxCandidateFileNameBytes shortened to it with
// its extension kept (a server may send a name longer than any file system
// takes; 240 leaves room for a " (n)" that makes it unique).
inline constexpr std::size_t kMaxCandidateFileNameBytes = 240;
std::string normalizeCandidateFileName(std::string_view name, bool percent_decode);

// A media type with its parameters (RFC 2045 syntax, RFC 2231 charset-
// encoded and continued parameters folded into their base names).
struct MediaType {
  std::string Type;  // lower case
  std::map<std::string, std::string> Params;  // lower-case names
};
Result<MediaType> parseMediaType(std::string_view value);

}  // namespace qorv::downloader
