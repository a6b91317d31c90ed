/*
 * Turns an absolute path into one relative to its root by cutting the prefix, and hands owned-path
 * checks to the task core.
 */
#include "torrent/storage/detail/paths.h"

#include "torrent/core/paths.h"

namespace qorv::torrent::detail {

std::string RelativeClean(std::string_view root, std::string_view target) {
  if (root == "/") return std::string(target.substr(1));
  // The extra 1 drops the separator: root "/a" and target "/a/b" give "b".
  return std::string(target.substr(root.size() + 1));
}

Status ValidateOwned(std::string_view root, std::string_view target) { return ValidateOwnedPath(root, target); }

}  // namespace qorv::torrent::detail
