// Parsing and normalising tracker lists.

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/file_util.h"
#include "base/quote.h"
#include "manager/tracker_subscriptions.h"
#include "network/url.h"

namespace qorv::manager {
namespace {

constexpr std::array<std::string_view, 7> kTrackerSchemes = {"http", "https", "udp", "udp4", "udp6", "ws", "wss"};

// A parsable URL is not enough: without a host, or with a scheme outside the table, it is refused.
bool isTrackerURL(std::string_view text) {
  auto url = network::ParseURL(text);
  if (!url || url->Hostname().empty()) return false;
  return std::find(kTrackerSchemes.begin(), kTrackerSchemes.end(), url->Scheme) != kTrackerSchemes.end();
}

}  // namespace

// Duplicates are found by exact trimmed text, so two spellings of one tracker that differ by a
// trailing slash both stay.
std::vector<std::string> NormalizeTrackerURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& raw : urls) {
    // The cap counts accepted URLs; rejected and repeated ones use up none of it.
    if (out.size() >= kMaxSubscriptionTrackers) break;
    std::string_view text = TrimSpace(raw);
    if (text.empty() || seen.contains(text) || !isTrackerURL(text)) continue;
    seen.insert(text);  // views into `urls`, which outlives the set
    out.emplace_back(text);
  }
  return out;
}

std::vector<std::string> ParseTrackerSubscription(std::string_view body) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // Here the cap counts non-blank, non-comment lines before they are checked, so 8192 unusable
  // lines hide any good ones after them.
  while (pos < body.size() && lines.size() < kMaxSubscriptionTrackers) {
    // CR LF splits into a line and an empty one, and the empty one is skipped below.
    size_t end = body.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = TrimSpace(body.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    lines.emplace_back(line);
  }
  return NormalizeTrackerURLs(lines);
}

std::vector<std::string> SubtractTrackerURLs(const std::vector<std::string>& urls,
                                             const std::vector<std::string>& remove) {
  // Both lists are normalised first, so stray spaces around a URL cannot hide a match.
  auto gone = NormalizeTrackerURLs(remove);
  std::unordered_set<std::string> drop(gone.begin(), gone.end());
  std::vector<std::string> out;
  // The temporary list lives until the loop ends and belongs to nobody else, so its strings can be
  // moved out.
  for (auto& u : NormalizeTrackerURLs(urls)) {
    if (!drop.contains(u)) out.push_back(std::move(u));
  }
  return out;
}

std::string TrackerSubscriptionLogLabel(std::string_view source) {
  auto url = network::ParseURL(TrimSpace(source));
  if (!url || url->Hostname().empty()) return "invalid";
  return url->Hostname();
}

std::string TrackerSubscriptionCachePath(const std::string& data_dir) {
  return JoinPath(JoinPath(data_dir, "bt"), "tracker_subscriptions.json");
}

}  // namespace qorv::manager
