#pragma once
// BTMetadataService: what the manager's BitTorrent facade needs of the
// metadata service (magnet inspections and the previews kept under
// tokens), as an interface, so that the manager is built and tested
// without the engine's inspectors.
//
// The manager creates one service at construction (also without a task
// database and while BitTorrent is switched off) and closes it at shutdown
// after the BitTorrent task manager. Every method is called from UI
// bindings, server handlers and the task manager's command threads at
// once and must be thread-safe; none may call back into the manager.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "torrent/core/metainfo.h"

namespace qorv::manager {

// A preview held under its token until it expires or is released.
struct BTMetadataPreview {
  std::string Token;
  WallTime ExpiresAt{};
  torrent::Metadata Meta{};
};
// {"token", "expires_at" (RFC 3339), "metadata"}.
Json ToJson(const BTMetadataPreview& preview);

struct MagnetInspectionRequest {
  std::string MagnetURI;             // "magnet_uri"
  bool AllowPublicDiscovery = false;  // "allow_public_discovery"
};

class BTMetadataService {
 public:
  virtual ~BTMetadataService() = default;
  virtual Result<BTMetadataPreview> InspectTorrentFile(const std::string& path) = 0;
  virtual Result<BTMetadataPreview> InspectTorrentBytes(std::string_view bytes) = 0;
  // Gives the inspection id at once; the inspection runs in the background.
  virtual Result<std::string> StartMagnetInspectionWithOptions(const MagnetInspectionRequest& request) = 0;
  // Until the inspection ends or `ctx` does (BT_INSPECTION_CANCELLED).
  virtual Result<BTMetadataPreview> WaitInspection(const ContextPtr& ctx, const std::string& inspection_id) = 0;
  virtual Status CancelInspection(const std::string& inspection_id) = 0;
  virtual Result<BTMetadataPreview> GetPreview(const std::string& token) = 0;
  virtual Result<std::shared_ptr<const torrent::PreviewSource>> ResolvePreview(const std::string& token) = 0;
  // A token that is not held is ignored.
  virtual void RemovePreview(const std::string& token) = 0;
  // Cancels the running inspections, waits until their inspectors are
  // released, then runs `commit` (a settings save storing new inspector
  // settings) while no inspector built from the old ones exists.
  virtual Status ReconfigureInspectors(const std::function<Status()>& commit) = 0;
  // Refuses new work, cancels the inspections, drops the previews; later
  // calls give the first call's result.
  virtual Status Close() = 0;
};

}  // namespace qorv::manager
