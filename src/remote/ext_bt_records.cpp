#include "remote/ext_bt_records.h"

#include <algorithm>
#include <cmath>

#include "base/time_format.h"
#include "manager/bt_task_summary.h"

namespace qorv::remote {

// The manager's summary, so the extension's records and the window's
// bt_task_updated events cannot drift apart.
Json ExtBTTaskSummary(const torrent::Task& t) { return manager::BTTaskSummaryJson(t); }

Json ExtBTPreviewRecord(const ExtBTPreview& preview) {
  Json p = Json::object();
  p["token"] = preview.Token;
  p["expires_at"] = FormatRFC3339Nano(preview.ExpiresAt);
  p["metadata"] = torrent::ToJson(preview.Meta);
  Json body = Json::object();
  body["preview"] = std::move(p);
  return body;
}

}  // namespace qorv::remote
