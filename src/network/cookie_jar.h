#pragma once
// MemoryCookieJar: an in-memory RFC 6265 cookie store for one caller (the
// URL probe attaches one per probe, so redirect cookies accumulate across
// its attempts). Host-only and domain cookies, paths, Secure, Max-Age and
// Expires; no public-suffix list, so a Domain attribute must name the
// request host or one of its parents. Thread-safe.

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "network/http_client.h"

namespace qorv::network {

class MemoryCookieJar final : public CookieJar {
 public:
  explicit MemoryCookieJar(std::shared_ptr<Clock> clock = nullptr);

  void SetCookies(const URL& url, const std::vector<std::string>& set_cookie_values) override;
  // Matching cookies, longer paths first, then older first.
  std::vector<Cookie> Cookies(const URL& url) const override;

 private:
  struct Entry {
    std::string name, value, domain, path;
    bool host_only = true;
    bool secure = false;
    bool persistent = false;
    WallTime expires{};
    uint64_t seq = 0;
  };
  void setOne(const URL& url, std::string_view line);

  std::shared_ptr<Clock> clock_;  // set at construction
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  uint64_t next_seq_ = 0;       // guarded by mu_
};

}  // namespace qorv::network
