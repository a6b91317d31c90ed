/*
 * Ranks a task's candidate trackers by a digest that mixes the task's key into each URL, so the
 * result does not depend on the order of the candidates. GlobalTrackerChoiceKey builds that key.
 * SelectTaskGlobalTrackers fills its result from the hints first and scores only the candidates
 * they left over.
 */
#include "torrent/engine/global_trackers.h"

#include <algorithm>
#include <array>
#include <set>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/quote.h"

namespace qorv::torrent {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// SHA-256 of key, a zero byte and url.
Digest score(std::string_view key, std::string_view url) {
  std::string input;
  input.reserve(key.size() + 1 + url.size());
  input.append(key);
  input.push_back('\0');
  input.append(url);
  Digest d{};
  // Cannot fail for SHA-256 short of an allocation failure; a zero digest
  // then only changes which trackers are picked.
  (void)EVP_Digest(input.data(), input.size(), d.data(), nullptr, EVP_sha256(), nullptr);
  return d;
}

}  // namespace

std::string GlobalTrackerChoiceKey(std::string_view task_id, std::string_view info_hash_v1,
                                   std::string_view info_hash_v2) {
  // The zero bytes keep neighbouring parts apart: without them id "ab" with hash "c" would give
  // the same key as id "a" with hash "bc".
  std::string key(task_id);
  key.push_back('\0');
  key.append(info_hash_v1);
  key.push_back('\0');
  key.append(info_hash_v2);
  return key;
}

std::vector<std::string> SelectTaskGlobalTrackers(const std::vector<std::string>& candidates,
                                                  const std::vector<std::string>& hints, int limit,
                                                  std::string_view key) {
  std::vector<std::string> out;
  if (limit < 1 || candidates.empty()) return out;
  std::vector<std::string> pool;
  std::set<std::string, std::less<>> seen;
  for (const auto& c : candidates) {
    std::string t(TrimSpace(c));
    if (!t.empty() && seen.insert(t).second) pool.push_back(std::move(t));
  }
  std::set<std::string, std::less<>> taken;
  for (const auto& h : hints) {
    if (static_cast<int>(out.size()) >= limit) return out;
    std::string t(TrimSpace(h));
    // A blank or unknown hint is not in `seen` and a repeated one is already in `taken`, so
    // neither uses up the limit. With a limit of 3 and one hint accepted, two places remain for
    // the scored candidates.
    if (seen.contains(t) && taken.insert(t).second) out.push_back(std::move(t));
  }
  std::vector<std::pair<Digest, std::string>> scored;
  for (auto& url : pool) {
    if (!taken.contains(url)) scored.emplace_back(score(key, url), url);
  }
  std::sort(scored.begin(), scored.end());
  for (auto& [digest, url] : scored) {
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(std::move(url));
  }
  return out;
}

}  // namespace qorv::torrent
