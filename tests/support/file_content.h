#pragma once
// The content of the files download tests serve and check: deterministic
// bytes from a seed, and the SHA-256 of what a download wrote.

#include <cstdint>
#include <random>
#include <string>

#include "downloader/checksum.h"

namespace qorv::testing {

// `n` bytes, the same for the same seed.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// The file's SHA-256 in hex, or "error: ..." when it cannot be read (which
// no expected digest equals).
inline std::string FileSHA256(const std::string& path) {
  auto digest = downloader::ComputeChecksum(nullptr, path, "sha256");
  return digest ? *digest : std::string("error: ") + digest.error().Message();
}

}  // namespace qorv::testing
