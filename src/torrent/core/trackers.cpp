/*
 * Turns raw tracker and web-seed URLs into lists the rest of the program can use, and filters them
 * by protocol. NormalizeTrackerURLs is strict, since one bad entry fails the whole list, while the
 * filters and the web-seed normaliser silently leave out what does not fit. Scheme decisions go
 * through schemeWithHost, so a URL without a host is treated like one that does not parse. Nothing
 * is shared between calls, and the input lists are never changed.
 */
#include "torrent/core/trackers.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/quote.h"
#include "config/bt_list_helpers.h"
#include "network/url.h"
#include "torrent/core/detail/utf8.h"
#include "torrent/core/error.h"

namespace qorv::torrent {

namespace {

constexpr std::string_view kTrackersOp = "validate_trackers";

// The scheme as written before the first ":", or "".
std::string_view writtenScheme(std::string_view url) {
  size_t colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

// The lower-cased scheme of a URL that parses with a host; "" otherwise.
std::string schemeWithHost(std::string_view url) {
  auto parsed = network::ParseURL(TrimSpace(url));
  // Callers get the same "" for a syntax error and for a missing host.
  if (!parsed || parsed->Hostname().empty()) return {};
  return parsed->Scheme;
}

// Compares exactly, so it needs the lower-cased scheme from schemeWithHost.
bool isTrackerScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "udp" || s == "udp4" || s == "udp6" || s == "ws" || s == "wss";
}

}  // namespace

Result<std::vector<std::string>> NormalizeTrackerURLs(const std::vector<std::string>& urls,
                                                      MetadataLimits limits) {
  limits = NormalizeMetadataLimits(limits);
  // Counts the raw list, before blanks and repeats are dropped: with a limit of 2, one URL given
  // three times is refused.
  if (static_cast<int64_t>(urls.size()) > limits.MaxTrackers) {
    return Fail(NewErrorText(kErrMetadataLimit, kTrackersOp, "", "", fmt::format("Tracker 数超过 {}", limits.MaxTrackers)));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : urls) {
    std::string_view url = TrimSpace(raw);
    if (url.empty()) continue;
    // Measured in bytes after trimming, and a URL of exactly the limit passes. This runs before
    // the URL is parsed or quoted in an error.
    if (static_cast<int64_t>(url.size()) > limits.MaxTrackerBytes || !detail::validTextUTF8(url)) {
      return Fail(NewErrorText(kErrMetadataLimit, kTrackersOp, "", "",
                               fmt::format("Tracker URL 超过 {} 字节或编码无效", limits.MaxTrackerBytes)));
    }
    const std::string scheme = schemeWithHost(url);
    if (scheme.empty()) {
      return Fail(NewErrorText(kErrInvalidMetainfo, kTrackersOp, "", "", fmt::format("Tracker URL 无效: {}", Quote(url))));
    }
    if (!isTrackerScheme(scheme)) {
      return Fail(NewErrorText(kErrInvalidMetainfo, kTrackersOp, "", "",
                               fmt::format("不支持的 Tracker scheme: {}", Quote(writtenScheme(url)))));
    }
    if (!seen.insert(config::foldLowerUnicode(url)).second) continue;
    out.emplace_back(url);
  }
  return out;
}

bool TrackerURLAllowedByProtocol(std::string_view url, const TrackerProtocolPolicy* policy) {
  // Without a policy the URL is not parsed at all, so even malformed text is allowed.
  if (!policy) return true;
  const std::string s = schemeWithHost(url);
  if (s == "http") return policy->TCP && policy->HTTP;
  if (s == "https") return policy->TCP && policy->HTTPS;
  if (s == "ws") return policy->TCP && policy->WS;
  if (s == "wss") return policy->TCP && policy->WSS;
  if (s == "udp" || s == "udp4" || s == "udp6") return policy->UDP;
  // Reached by unknown schemes and by the "" of a URL that did not parse.
  return false;
}

std::vector<std::string> FilterTrackerURLsByProtocol(const std::vector<std::string>& urls,
                                                     const TrackerProtocolPolicy* policy) {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    if (TrackerURLAllowedByProtocol(url, policy)) out.push_back(url);
  }
  return out;
}

std::vector<std::vector<std::string>> FilterTrackerTiersByProtocol(
    const std::vector<std::vector<std::string>>& tiers, const TrackerProtocolPolicy* policy) {
  // Returning here also keeps tiers that are already empty, which the loop below would drop.
  if (!policy) return tiers;
  std::vector<std::vector<std::string>> out;
  for (const auto& tier : tiers) {
    auto kept = FilterTrackerURLsByProtocol(tier, policy);
    // Dropping a tier moves later ones up: with UDP off, {udp}, {http} becomes the single tier
    // {http}.
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

bool IsProxySafeHTTPURL(std::string_view url) {
  const std::string s = schemeWithHost(url);
  return s == "http" || s == "https";
}

std::vector<std::vector<std::string>> FilterProxySafeTrackerTiers(
    const std::vector<std::vector<std::string>>& tiers) {
  std::vector<std::vector<std::string>> out;
  for (const auto& tier : tiers) {
    std::vector<std::string> kept;
    for (const auto& url : tier) {
      if (IsProxySafeHTTPURL(url)) kept.push_back(url);
    }
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::vector<TrackerDetail> TrackerDetailsFromTiers(const std::vector<std::vector<std::string>>& tiers,
                                                   const std::vector<std::string>& own_trackers) {
  std::set<std::string, std::less<>> own;
  for (const auto& url : own_trackers) {
    std::string_view t = TrimSpace(url);
    if (!t.empty()) own.emplace(t);
  }
  std::vector<TrackerDetail> rows;
  std::set<std::string, std::less<>> seen;
  for (const auto& tier : tiers) {
    for (const auto& url : tier) {
      std::string_view t = TrimSpace(url);
      // `seen` spans all tiers, so a URL in tiers 0 and 2 gets one row, at its place in tier 0.
      if (t.empty() || !seen.emplace(t).second) continue;
      rows.push_back(TrackerDetail{.URL = std::string(t),
                                   .Source = std::string(own.contains(t) ? kTrackerSourceTorrent : kTrackerSourceGlobal),
                                   .Status = std::string(kTrackerPending)});
    }
  }
  return rows;
}

std::vector<std::string> NormalizeWebSeedURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& url : urls) {
    std::string_view t = TrimSpace(url);
    if (t.empty() || !IsProxySafeHTTPURL(t) || !seen.emplace(t).second) continue;
    out.emplace_back(t);
  }
  return out;
}

std::string TrackerLogText(std::string_view url) {
  auto parsed = network::ParseURL(TrimSpace(url));
  if (!parsed) return {};
  return parsed->Scheme + "://" + ToLowerASCII(parsed->Hostname());
}

}  // namespace qorv::torrent
