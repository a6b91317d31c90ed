/*
 * Translates file priorities between a task's text and the engine's enum; unrecognised text
 * becomes normal, so converting it to the enum and back yields the normal word, not the original.
 */
#include "torrent/core/bt_engine_torrent.h"

#include "torrent/core/task.h"

namespace qorv::torrent {

FilePriority FilePriorityFromText(std::string_view priority) {
  if (priority == kPrioritySkip) return FilePriority::kSkip;
  if (priority == kPriorityHigh) return FilePriority::kHigh;
  return FilePriority::kNormal;
}

std::string_view FilePriorityText(FilePriority priority) {
  switch (priority) {
    case FilePriority::kSkip:
      return kPrioritySkip;
    case FilePriority::kHigh:
      return kPriorityHigh;
    case FilePriority::kNormal:
      break;
  }
  return kPriorityNormal;
}

}  // namespace qorv::torrent
