#pragma once
// JSON forms of the records the bindings pass that have none elsewhere.
// Declared in the records' own namespace so the argument codec finds them.

#include <string_view>

#include "base/json.h"
#include "manager/bt_metadata.h"

namespace qorv::manager {

// {"magnet_uri", "allow_public_discovery"}.
void DecodeValue(const Json& j, MagnetInspectionRequest& out, DecodeErrors& errs, std::string_view key = {});
Json ToJson(const MagnetInspectionRequest& r);

}  // namespace qorv::manager
