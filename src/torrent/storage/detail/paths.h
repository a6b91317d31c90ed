#pragma once
// Path helpers of the storage: relative paths, the owned-path check of the
// task core, and small error plumbing. Absolute clean paths are base's
// AbsPath (base/file_util.h).

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_util.h"

namespace qorv::torrent::detail {

// `target` relative to `root`; both absolute and clean, target inside root.
std::string RelativeClean(std::string_view root, std::string_view target);
// The task core's owned-path check: target strictly inside root, no
// symbolically linked folder from the root down to its parent.
Status ValidateOwned(std::string_view root, std::string_view target);

// The error of a Status; empty when it succeeded.
inline Error ErrOf(const Status& st) { return st ? Error() : st.error(); }
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// A Status carrying `err`; success when it is empty.
inline Status StatusOf(Error err) {
  if (err) return Fail(std::move(err));
  return Ok();
}

}  // namespace qorv::torrent::detail
