#pragma once
// The metadata service the manager builds by default: the engine
// adapter's MetadataService (magnet inspections through the inspector
// factories, .torrent previews, tokens, lifetimes and capacities at their
// defaults) behind BTMetadataService. Thread-safe like the service.

#include <memory>

#include "base/clock.h"
#include "manager/bt_metadata.h"
#include "manager/bt_services.h"

namespace qorv::manager {

// `clock` null: the real clock.
std::unique_ptr<BTMetadataService> NewEngineMetadataService(BTMetadataServiceDeps deps, std::shared_ptr<Clock> clock);

}  // namespace qorv::manager
