/*
 * Turns version texts into comparable numbers and answers whether the remote one is newer. Check
 * lets one caller through to firstCheck, which fetches, trims, parses and prints, then stores its
 * result in cached_ under mu_; callers after that read the stored copy. The flag is never cleared,
 * so a fetch that fails or yields a blank body leaves cached_ empty and is not tried again by that
 * checker.
 */
#include "ui/update_check.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/quote.h"

#ifndef QORV_UPDATE_ENDPOINT
#define QORV_UPDATE_ENDPOINT ""
#endif

namespace qorv::ui {

namespace {

constexpr int kVersionParts = 4;
constexpr int64_t kPartScale = 1000;

// strconv.Atoi's rule: an optional sign and digits, nothing else, in range.
std::optional<int64_t> readInteger(std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulated negatively so that the most negative value reads too.
  int64_t value = 0;
  for (char c : digits) {
    if (__builtin_mul_overflow(value, int64_t{10}, &value) || __builtin_sub_overflow(value, int64_t{c - '0'}, &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  // 9223372036854775808 without a minus accumulates to the minimum, which has no positive
  // counterpart, so it is refused; with a minus it was returned above.
  if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return -value;
}

int64_t saturate(bool towards_max) {
  return towards_max ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

void printStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Json ToJson(const CheckUpdateResult& r) {
  Json j = Json::object();
  j["has_update"] = r.has_update;
  j["local_version"] = r.local_version;
  j["remote_version"] = r.remote_version;
  j["needs_notify"] = r.needs_notify;
  return j;
}

// Folds the parts left to right: "2.1500" goes 2, 3500, 3500000, 3500000000, the same number as
// "3.500". Missing parts add nothing but still multiply, so short and long texts compare on one
// scale.
int64_t ParseVersion(std::string_view text) {
  int64_t result = 0;
  size_t start = 0;
  bool more = true;
  for (int i = 0; i < kVersionParts; ++i) {
    std::optional<int64_t> part;
    if (more) {
      const size_t dot = text.find('.', start);
      // After a trailing dot, start equals text.size(), which substr accepts; the empty piece then
      // counts 0.
      const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      part = readInteger(piece);
      if (dot == std::string_view::npos) {
        more = false;
      } else {
        start = dot + 1;
      }
    }
    int64_t next = 0;
    // Saturating ends the parse at once, so later parts cannot pull the value back from the limit.
    if (__builtin_mul_overflow(result, kPartScale, &next)) return saturate(result > 0);
    if (part && __builtin_add_overflow(next, *part, &next)) return saturate(*part > 0);
    result = next;
  }
  return result;
}

std::string_view BuiltInUpdateEndpoint() { return QORV_UPDATE_ENDPOINT; }

UpdateChecker::UpdateChecker(std::string endpoint, std::shared_ptr<UpdateFetcher> fetcher, Printer print)
    : endpoint_(std::move(endpoint)), fetcher_(std::move(fetcher)), print_(print ? std::move(print) : Printer(printStdout)) {}

CheckUpdateResult UpdateChecker::Check() {
  if (checked_.test_and_set(std::memory_order_acq_rel)) {
    std::lock_guard lock(mu_);
    CheckUpdateResult r = cached_.value_or(CheckUpdateResult{false, std::string(kAppVersion), "", false});
    // The stored copy may still say true; only the call that ran the check passes that on.
    r.needs_notify = false;
    return r;
  }
  CheckUpdateResult r = firstCheck();
  return r;
}

CheckUpdateResult UpdateChecker::firstCheck() {
  CheckUpdateResult result{false, std::string(kAppVersion), "", false};
  // Without an endpoint the check is off: no request, no update.
  if (TrimSpace(endpoint_).empty() || !fetcher_) return result;

  auto body = fetcher_->Fetch(endpoint_);
  if (!body) {
    switch (body.error().stage) {
      case FetchStage::kRequest: print_(fmt::format("版本检测失败: 创建请求错误 {}\n", body.error().error)); break;
      case FetchStage::kSend: print_(fmt::format("版本检测失败: {}\n", body.error().error)); break;
      case FetchStage::kRead: print_(fmt::format("版本检测失败: 读取内容错误 {}\n", body.error().error)); break;
    }
    return result;
  }
  const std::string_view remote = TrimSpace(*body);
  if (remote.empty()) {
    print_("版本检测失败: 返回内容为空\n");
    return result;
  }
  result.remote_version = std::string(remote);
  const int64_t local_number = ParseVersion(kAppVersion);
  const int64_t remote_number = ParseVersion(remote);
  print_(fmt::format("版本检查: 本地 {}({}) vs 远程 {}({})\n", local_number, kAppVersion, remote_number, remote));
  // Strictly newer only. A body that is no version, such as "Not Found", parses to 0 and so
  // reports no update.
  if (local_number < remote_number) {
    result.has_update = true;
    result.needs_notify = true;
  }
  // Locked only now, after the request and the printing, so that a concurrent Check does not wait
  // for the network.
  std::lock_guard lock(mu_);
  cached_ = result;
  return result;
}

}  // namespace qorv::ui
