#pragma once
// Boost.System error codes as the std::error_code our Error values carry.

#include <system_error>

#include <boost/system/error_code.hpp>

namespace qorv::remote::detail {

// Operating-system codes keep their errno value under std::system_category,
// so callers can compare them with std::errc; other categories go through
// Boost's own mapping.
inline std::error_code ToStdError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return std::error_code(ec.value(), std::system_category());
  }
  return static_cast<std::error_code>(ec);
}

}  // namespace qorv::remote::detail
