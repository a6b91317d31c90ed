#pragma once
// Bounds on metadata from strangers: sizes and counts checked before
// anything is allocated in proportion to them. A field below 1 means its
// default, so an all-zero record is the defaults.

#include <cstdint>

namespace qorv::torrent {

struct MetadataLimits {
  int64_t MaxMetainfoBytes = 0;  // a whole metainfo file; also all v2 piece layers together
  int64_t MaxInfoBytes = 0;      // the bencoded info dictionary
  int64_t MaxFiles = 0;          // files, pads counted
  int64_t MaxPieces = 0;
  int64_t MaxTrackers = 0;       // tracker URLs of one torrent or magnet link
  int64_t MaxTrackerBytes = 0;   // one tracker URL
  int64_t MaxMagnetBytes = 0;    // one magnet link
};

inline constexpr int64_t kDefaultMaxMetainfoBytes = 20LL << 20;
inline constexpr int64_t kDefaultMaxInfoBytes = 16LL << 20;
inline constexpr int64_t kDefaultMaxFiles = 100'000;
inline constexpr int64_t kDefaultMaxPieces = 4'000'000;
inline constexpr int64_t kDefaultMaxTrackers = 256;
inline constexpr int64_t kDefaultMaxTrackerBytes = 4096;
inline constexpr int64_t kDefaultMaxMagnetBytes = 65536;

inline MetadataLimits DefaultMetadataLimits() {
  return MetadataLimits{kDefaultMaxMetainfoBytes, kDefaultMaxInfoBytes,    kDefaultMaxFiles,
                        kDefaultMaxPieces,        kDefaultMaxTrackers,     kDefaultMaxTrackerBytes,
                        kDefaultMaxMagnetBytes};
}

inline MetadataLimits NormalizeMetadataLimits(MetadataLimits l) {
  const MetadataLimits d = DefaultMetadataLimits();
  auto pick = [](int64_t v, int64_t def) { return v < 1 ? def : v; };
  return MetadataLimits{pick(l.MaxMetainfoBytes, d.MaxMetainfoBytes), pick(l.MaxInfoBytes, d.MaxInfoBytes),
                        pick(l.MaxFiles, d.MaxFiles),                 pick(l.MaxPieces, d.MaxPieces),
                        pick(l.MaxTrackers, d.MaxTrackers),           pick(l.MaxTrackerBytes, d.MaxTrackerBytes),
                        pick(l.MaxMagnetBytes, d.MaxMagnetBytes)};
}

}  // namespace qorv::torrent
