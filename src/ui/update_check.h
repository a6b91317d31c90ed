#pragma once
// The update check: compares the program's version with the version text
// published on the update endpoint, with at most one request per process.
//
// The endpoint is a build option (QORV_UPDATE_ENDPOINT, a full URL); the
// default is empty, which means that no request is ever made and every
// check answers "no update". The body is read up to kMaxUpdateBodyBytes;
// a longer one is a read failure.
//
// Threads: Check from any number of threads at once. The first call takes
// the checked-once flag (an atomic test-and-set) before its request goes
// out; a call that comes while that request runs does not wait for it and
// answers "no update" at once, and calls after it answer the stored result
// with needs_notify false. The lines the check prints go to the printer
// (the standard output by default: in GUI mode the log capture forwards
// them to the page).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qorv::ui {

// The program's version as the page and the update check see it.
inline constexpr std::string_view kAppVersion = "1.0.4";
inline constexpr std::string_view kUpdateUserAgent = "Qorv/1.0";
inline constexpr size_t kMaxUpdateBodyBytes = 4096;
// For the whole exchange: connect, request, headers and body.
inline constexpr std::chrono::seconds kUpdateTimeout{10};

struct CheckUpdateResult {
  bool has_update = false;
  std::string local_version;
  std::string remote_version;
  bool needs_notify = false;
  bool operator==(const CheckUpdateResult&) const = default;
};
// {"has_update", "local_version", "remote_version", "needs_notify"}.
Json ToJson(const CheckUpdateResult& r);

// One number for a version text: four "."-separated parts, each a base-10
// integer with an optional sign (anything else counts 0), combined as
// ((p1*1000 + p2)*1000 + p3)*1000 + p4; parts after the fourth are
// ignored and a part of 1000 or more carries into the one before. "1.0.4"
// is 1000004000. Checked arithmetic: a part beyond the 64-bit range counts
// 0, and a combination that leaves the range saturates at its end.
int64_t ParseVersion(std::string_view text);

// Where a fetch failed; each stage prints its own line.
enum class FetchStage { kRequest, kSend, kRead };
struct FetchFailure {
  FetchStage stage;
  Error error;
};

// Gets the published text. Thread-safe.
class UpdateFetcher {
 public:
  virtual ~UpdateFetcher() = default;
  virtual std::expected<std::string, FetchFailure> Fetch(const std::string& url) = 0;
};
// GET with User-Agent kUpdateUserAgent within kUpdateTimeout, certificates
// verified; any status; the body up to kMaxUpdateBodyBytes.
std::shared_ptr<UpdateFetcher> NewHTTPUpdateFetcher();

// The endpoint this build was configured with (empty: none).
std::string_view BuiltInUpdateEndpoint();

class UpdateChecker {
 public:
  using Printer = std::function<void(std::string_view line)>;

  // `print` null: the standard output.
  UpdateChecker(std::string endpoint, std::shared_ptr<UpdateFetcher> fetcher, Printer print = {});
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  CheckUpdateResult Check();

 private:
  CheckUpdateResult firstCheck();

  // ---- set at construction ----
  const std::string endpoint_;
  const std::shared_ptr<UpdateFetcher> fetcher_;
  const Printer print_;

  std::atomic_flag checked_ = ATOMIC_FLAG_INIT;
  std::mutex mu_;  // leaf; never held during the request
  std::optional<CheckUpdateResult> cached_;  // guarded by mu_
};

}  // namespace qorv::ui
