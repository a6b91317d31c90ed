#pragma once
// libtorrent's string_view is Boost's in this build; these convert at the
// boundary.

#include <string_view>

#include <libtorrent/string_view.hpp>

namespace qorv::torrent::detail {

inline std::string_view sv(lt::string_view s) { return {s.data(), s.size()}; }
inline lt::string_view ltv(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace qorv::torrent::detail
