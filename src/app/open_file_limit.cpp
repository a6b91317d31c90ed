/*
 * Reads the descriptor limits and, when the soft one is lower, sets it equal to the hard one,
 * which needs no privilege.
 */
#include "app/open_file_limit.h"

#include <cerrno>

namespace qorv::app {

Result<rlim_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno(errno, "getrlimit RLIMIT_NOFILE"));
  if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
  // Kept for the error text, which shows both ends, such as 1024 -> 4096.
  const rlim_t old = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Fail(Error::FromErrno(errno, "setrlimit RLIMIT_NOFILE " + std::to_string(old) + " -> " +
                                            std::to_string(lim.rlim_max)));
  }
  return lim.rlim_cur;
}

}  // namespace qorv::app
