#pragma once
// The per-task choice of global trackers: the same task always gets the
// same trackers from the same candidates, and different tasks spread over
// the list. Pure; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace qorv::torrent {

// Trims the candidates (blanks and repeats dropped, first wins), takes the
// hints that are candidates first, in their order, then the rest by the
// SHA-256 of key, a zero byte and the URL (ascending, ties by URL), until
// `limit` are taken. A limit below 1 or no candidates give none.
std::vector<std::string> SelectTaskGlobalTrackers(const std::vector<std::string>& candidates,
                                                  const std::vector<std::string>& hints, int limit,
                                                  std::string_view key);

// The key of a task's choice: id, 0, v1 hash, 0, v2 hash.
std::string GlobalTrackerChoiceKey(std::string_view task_id, std::string_view info_hash_v1,
                                   std::string_view info_hash_v2);

}  // namespace qorv::torrent
