// .torrent bytes from a stranger: bencode decoding, the canonical-form and
// structure checks (v1 files and piece hashes, the v2 file tree and piece
// layers, hybrid agreement), the limits, path sanitising, and the magnet
// link made from what was accepted.
//
// Input: the metainfo bytes, parsed under the default limits and again
// under tight ones.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "torrent/core/magnet.h"
#include "torrent/core/metainfo.h"

using namespace qorv;
using namespace qorv::torrent;

namespace {

// A relative path that stays below its root: no empty, "." or ".."
// component, not absolute, no NUL.
bool StaysBelowRoot(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool IsLowerHex(std::string_view s, size_t want) {
  if (s.size() != want) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void Check(const Metadata& m, const MetadataLimits& limits) {
  if (m.InfoHashV1.empty() && m.InfoHashV2.empty()) __builtin_trap();
  if (!m.InfoHashV1.empty() && !IsLowerHex(m.InfoHashV1, 40)) __builtin_trap();
  if (!m.InfoHashV2.empty() && !IsLowerHex(m.InfoHashV2, 64)) __builtin_trap();
  if (m.TorrentSize < 0 || m.PieceLength <= 0 || m.PieceCount < 0) __builtin_trap();
  if (m.PieceCount > NormalizeMetadataLimits(limits).MaxPieces) __builtin_trap();
  if (static_cast<int64_t>(m.Files.size()) > NormalizeMetadataLimits(limits).MaxFiles) __builtin_trap();
  if (static_cast<int64_t>(m.Trackers.size()) > NormalizeMetadataLimits(limits).MaxTrackers) __builtin_trap();
  if (m.Name.find('/') != std::string::npos || !StaysBelowRoot(m.Name)) __builtin_trap();
  for (const File& f : m.Files) {
    if (f.Size < 0 || !StaysBelowRoot(f.RelativePath)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  std::string_view bytes = fuzz::AsText(data, size);

  const MetadataLimits defaults{};
  if (auto parsed = ParseTorrentBytes(bytes, defaults)) {
    Check(parsed->Meta, defaults);
    (void)ToJson(parsed->Meta);
    // What was accepted has a link, and the link names its hashes.
    auto uri = BuildMagnetURI(bytes);
    if (!uri) __builtin_trap();
    auto link = ParseMagnetLink(*uri);
    if (!link || link->InfoHashV1 != parsed->Meta.InfoHashV1 || link->InfoHashV2 != parsed->Meta.InfoHashV2)
      __builtin_trap();
  }

  MetadataLimits tight{};
  tight.MaxFiles = 3;
  tight.MaxPieces = 4;
  tight.MaxTrackers = 1;
  tight.MaxTrackerBytes = 40;
  tight.MaxInfoBytes = 4096;
  if (auto parsed = ParseTorrentBytesFrom(bytes, "magnet", "magnet:?xt=urn:btih:", tight)) {
    Check(parsed->Meta, tight);
  }
  return 0;
}
