#pragma once
// The manager's own metadata service for builds without magnet
// inspectors: previews of .torrent files and uploaded .torrent bytes, kept
// under random tokens for 15 minutes (at most 64 at once; a new preview
// replaces the one that expires first). It runs no magnet inspection: a
// start is refused with BT_INSPECTION_CLIENT_ERROR and no inspection id is
// ever known. Thread-safe; one mutex guards the previews and is never held
// while parsing.

#include <memory>

#include "base/clock.h"
#include "manager/bt_metadata.h"
#include "manager/bt_services.h"

namespace qorv::manager {

std::unique_ptr<BTMetadataService> NewTorrentPreviewService(BTMetadataServiceDeps deps, std::shared_ptr<Clock> clock);

}  // namespace qorv::manager
