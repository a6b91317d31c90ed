// The engine adapter's metadata service behind the manager's interface.

#include "manager/bt_metadata_service.h"

#include "torrent/engine/metadata_service.h"

namespace qorv::manager {

namespace {

// Puts the engine's metadata service behind the manager's interface, so that callers see only the
// manager's types. Calls go straight to the one wrapped service; a preview that comes back has its
// fields moved into the manager's struct, and an error passes through unchanged. The adapter adds
// no state or lock of its own, so tokens, running inspections and locking are the wrapped
// service's concern. The closing function maps the manager's dependencies to the service's
// options.
BTMetadataPreview fromEngine(torrent::MetadataPreview p) {
  return BTMetadataPreview{.Token = std::move(p.Token), .ExpiresAt = p.ExpiresAt, .Meta = std::move(p.Meta)};
}

// The error has to be handed on before the value is touched, because a failed result holds no
// preview to move from.
Result<BTMetadataPreview> fromEngine(Result<torrent::MetadataPreview> p) {
  if (!p) return Fail(p.error());
  return fromEngine(std::move(*p));
}

class EngineMetadataService final : public BTMetadataService {
 public:
  explicit EngineMetadataService(torrent::MetadataServiceOptions options)
      : service_(Context::Background(), std::move(options)) {}

  Result<BTMetadataPreview> InspectTorrentFile(const std::string& path) override {
    return fromEngine(service_.InspectTorrentFile(path));
  }
  Result<BTMetadataPreview> InspectTorrentBytes(std::string_view bytes) override {
    return fromEngine(service_.InspectTorrentBytes(bytes));
  }
  Result<std::string> StartMagnetInspectionWithOptions(const MagnetInspectionRequest& r) override {
    return service_.StartMagnetInspectionWithOptions(
        torrent::MagnetInspectionRequest{.MagnetURI = r.MagnetURI, .AllowPublicDiscovery = r.AllowPublicDiscovery});
  }
  Result<BTMetadataPreview> WaitInspection(const ContextPtr& ctx, const std::string& id) override {
    return fromEngine(service_.WaitInspection(ctx, id));
  }
  Status CancelInspection(const std::string& id) override { return service_.CancelInspection(id); }
  Result<BTMetadataPreview> GetPreview(const std::string& token) override {
    return fromEngine(service_.GetPreview(token));
  }
  Result<std::shared_ptr<const torrent::PreviewSource>> ResolvePreview(const std::string& token) override {
    auto source = service_.ResolvePreview(token);
    if (!source) return Fail(source.error());
    // The resolved source is moved into a shared const object, so the caller can keep it after
    // this call but cannot change it through the pointer.
    return std::shared_ptr<const torrent::PreviewSource>(std::make_shared<torrent::PreviewSource>(std::move(*source)));
  }
  void RemovePreview(const std::string& token) override { service_.RemovePreview(token); }
  Status ReconfigureInspectors(const std::function<Status()>& commit) override {
    return service_.ReconfigureInspectors(Context::Background(), commit);
  }
  Status Close() override { return service_.Close(); }

 private:
  torrent::MetadataService service_;
};

}  // namespace

// The factories move into the returned service and live as long as it does. Those from
// BTServices::OpenMetadata capture that object's this pointer, so the service must not outlive it.
std::unique_ptr<BTMetadataService> NewEngineMetadataService(BTMetadataServiceDeps deps, std::shared_ptr<Clock> clock) {
  torrent::MetadataServiceOptions options;
  options.Factory = std::move(deps.private_factory);
  options.PublicFactory = std::move(deps.public_factory);
  options.Lookup = std::move(deps.duplicate_lookup);
  options.Now = std::move(clock);
  return std::make_unique<EngineMetadataService>(std::move(options));
}

}  // namespace qorv::manager
