#pragma once
// The binding id of a qualified name: the 32-bit FNV-1a hash of its UTF-8
// bytes. The page's generated table and the registry both derive ids this
// way, so the algorithm and its two constants must never change.

#include <cstdint>
#include <string_view>

namespace qorv::ui {

inline constexpr uint32_t kFnv1aOffsetBasis = 2166136261u;
inline constexpr uint32_t kFnv1aPrime = 16777619u;

constexpr uint32_t Fnv1a32(std::string_view bytes) {
  uint32_t h = kFnv1aOffsetBasis;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= kFnv1aPrime;
  }
  return h;
}

}  // namespace qorv::ui
