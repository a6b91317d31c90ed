#pragma once
// InspectorClient: what the metadata service asks of a magnet inspector.
// The service obtains a fresh client from an InspectorFactory for every
// magnet inspection, runs one FetchMetainfo under the inspection's own
// deadline, reads the responsive global trackers when the client offers
// InspectorTrackerEvidence, and closes the client.
//
// Contract the service relies on:
// - FetchMetainfo returns the bencoded metainfo (the info dictionary, the
//   v2 piece layers when the torrent has v2 files, the magnet's own
//   tracker tiers as announce-list); the bytes belong to the caller.
// - A context that ends (deadline or cancellation) comes back as the
//   context's own error (ErrDeadlineExceeded / ErrCanceled), not wrapped,
//   so the service can tell a time-out from other failures; every other
//   failure is a coded error.
// - Close releases everything the client holds and may be called more
//   than once; every call returns the result of the first.
//
// Threads: FetchMetainfo runs on the service's inspection runner; Close
// and ResponsiveGlobalTrackers may be called from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qorv::torrent {

class InspectorClient {
 public:
  virtual ~InspectorClient() = default;
  // A null context never ends.
  virtual Result<std::string> FetchMetainfo(const ContextPtr& ctx, const std::string& magnet_uri) = 0;
  virtual Status Close() = 0;
};

// Optional capability of an InspectorClient: the global trackers that
// answered during the fetch, in the order of their first answer.
class InspectorTrackerEvidence {
 public:
  virtual ~InspectorTrackerEvidence() = default;
  virtual std::vector<std::string> ResponsiveGlobalTrackers() const = 0;
};

using InspectorClientPtr = std::shared_ptr<InspectorClient>;

// Builds a new inspector from the current settings; called once per magnet
// inspection, on the inspection's runner thread.
using InspectorFactory = std::function<Result<InspectorClientPtr>()>;

}  // namespace qorv::torrent
