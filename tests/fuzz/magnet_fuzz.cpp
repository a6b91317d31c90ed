// Magnet links as web pages hand them over: the syntax layer (hashes in
// hex and base32, percent escapes, repeated parameters), the checks under
// the limits, tracker placeholders and discovery hints.
#include <string_view>

#include "fuzz_support.h"
#include "torrent/core/magnet.h"

using namespace qorv;
using namespace qorv::torrent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  std::string_view text = fuzz::AsText(data, size);
  (void)ParseMagnetLink(text);
  (void)StripMagnetTrackerPlaceholders(text);

  MetadataLimits limits{};
  limits.MaxTrackers = 4;
  limits.MaxTrackerBytes = 64;
  auto desc = ParseMagnet(text, limits);
  if (!desc) return 0;
  if (desc->InfoHashV1.empty() && desc->InfoHashV2.empty()) __builtin_trap();
  if (!desc->InfoHashV1.empty() && desc->InfoHashV1.size() != 40) __builtin_trap();
  if (!desc->InfoHashV2.empty() && desc->InfoHashV2.size() != 64) __builtin_trap();
  if (desc->Trackers.size() > 4) __builtin_trap();
  for (const auto& tracker : desc->Trackers) {
    if (IsMagnetTrackerPlaceholder(tracker)) __builtin_trap();
  }
  // The cleaned link is itself a link that names the same torrent.
  auto again = ParseMagnet(desc->URI, limits);
  if (!again || again->InfoHashV1 != desc->InfoHashV1 || again->InfoHashV2 != desc->InfoHashV2) __builtin_trap();
  return 0;
}
