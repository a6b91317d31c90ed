#pragma once
// The generated asset table behind FindUIAsset (ui_assets.h); only the
// generated source and ui_assets.cpp include this.
#include <cstddef>

#include "ui/ui_assets.h"

namespace qorv::ui::detail {
extern const UIAsset kUIAssets[];  // sorted by path
extern const std::size_t kUIAssetCount;
}  // namespace qorv::ui::detail
