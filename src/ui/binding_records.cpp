/*
 * Turns a magnet inspection request into a JSON object and back under the same two keys; input
 * that is not an object leaves the caller's record untouched.
 */
#include "ui/binding_records.h"

namespace qorv::manager {

void DecodeValue(const Json& j, MagnetInspectionRequest& out, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "MagnetInspectionRequest")) return;
  ReadField(j, "magnet_uri", out.MagnetURI, errs);
  ReadField(j, "allow_public_discovery", out.AllowPublicDiscovery, errs);
}

Json ToJson(const MagnetInspectionRequest& r) {
  Json j = Json::object();
  j["magnet_uri"] = r.MagnetURI;
  j["allow_public_discovery"] = r.AllowPublicDiscovery;
  return j;
}

}  // namespace qorv::manager
