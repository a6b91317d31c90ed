// The JSON form of a metadata preview.

#include "manager/bt_metadata.h"

#include "base/time_format.h"

namespace qorv::manager {

Json ToJson(const BTMetadataPreview& preview) {
  Json j = Json::object();
  j["token"] = preview.Token;
  j["expires_at"] = FormatRFC3339Nano(preview.ExpiresAt);
  j["metadata"] = torrent::ToJson(preview.Meta);
  return j;
}

}  // namespace qorv::manager
