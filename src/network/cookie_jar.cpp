#include "network/cookie_jar.h"

#include <algorithm>
#include <ctime>

#include "base/quote.h"
#include "network/dial_candidates.h"

namespace qorv::network {

namespace {

bool domainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return !parseIPLiteral(host) && host.size() > domain.size() && host.ends_with("." + domain);
}

bool pathMatch(const std::string& req_path, const std::string& cookie_path) {
  if (req_path == cookie_path) return true;
  if (!req_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with("/") || req_path[cookie_path.size()] == '/';
}

std::string defaultPath(const URL& url) {
  std::string p = url.Path;
  if (p.empty() || p[0] != '/') return "/";
  auto last = p.rfind('/');
  return last == 0 ? "/" : p.substr(0, last);
}

// The latest instant the wall clock can hold (year 2262): a cookie dated
// later, or living longer, is kept until then instead of overflowing.
constexpr long long kLatestSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() - 1;

WallTime fromSeconds(long long secs) {
  return WallTime{} + std::chrono::seconds(std::clamp<long long>(secs, -kLatestSeconds, kLatestSeconds));
}

WallTime afterSeconds(WallTime now, long long secs) {
  const long long from = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return secs >= kLatestSeconds - from ? fromSeconds(kLatestSeconds) : now + std::chrono::seconds(secs);
}

// "Wed, 21 Oct 2015 07:28:00 GMT" and its common variants.
bool parseCookieDate(std::string_view text, WallTime* out) {
  std::string s(text);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S", "%a, %d-%b-%Y %H:%M:%S", "%a, %d-%b-%y %H:%M:%S", "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), fmt, &tm);
    if (!end) continue;
    if (tm.tm_year < 70) tm.tm_year += 100;
    *out = fromSeconds(static_cast<long long>(timegm(&tm)));
    return true;
  }
  return false;
}

}  // namespace

MemoryCookieJar::MemoryCookieJar(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : RealClock()) {}

void MemoryCookieJar::SetCookies(const URL& url, const std::vector<std::string>& set_cookie_values) {
  for (const auto& v : set_cookie_values) setOne(url, v);
}

void MemoryCookieJar::setOne(const URL& url, std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= line.size()) {
    size_t semi = line.find(';', start);
    if (semi == std::string_view::npos) semi = line.size();
    parts.push_back(TrimSpace(line.substr(start, semi - start)));
    start = semi + 1;
  }
  auto eq = parts[0].find('=');
  if (eq == std::string_view::npos) return;
  Entry e;
  e.name = std::string(TrimSpace(parts[0].substr(0, eq)));
  e.value = std::string(TrimSpace(parts[0].substr(eq + 1)));
  if (e.name.empty()) return;
  // A control character (NUL, CR, LF ...) in a cookie would be sent back
  // inside the Cookie header: such a cookie is dropped, as browsers do.
  auto has_control = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f;
    });
  };
  if (has_control(e.name) || has_control(e.value)) return;
  if (e.value.size() >= 2 && e.value.front() == '"' && e.value.back() == '"') e.value = e.value.substr(1, e.value.size() - 2);
  std::string host = ToLowerASCII(url.Hostname());
  e.domain = host;
  e.path = defaultPath(url);
  WallTime now = clock_->Now();
  bool have_max_age = false;
  for (size_t i = 1; i < parts.size(); ++i) {
    auto p = parts[i];
    auto peq = p.find('=');
    std::string key = ToLowerASCII(TrimSpace(p.substr(0, peq)));
    std::string val = peq == std::string_view::npos ? std::string() : std::string(TrimSpace(p.substr(peq + 1)));
    if (key == "domain" && !val.empty()) {
      std::string d = ToLowerASCII(val);
      if (d[0] == '.') d.erase(0, 1);
      if (!domainMatch(host, d)) return;  // a server may not set cookies for other sites
      e.domain = d;
      e.host_only = d == host;
    } else if (key == "path" && !val.empty() && val[0] == '/') {
      e.path = val;
    } else if (key == "secure") {
      e.secure = true;
    } else if (key == "max-age") {
      char* end = nullptr;
      long long secs = std::strtoll(val.c_str(), &end, 10);
      if (val.empty() || *end) continue;
      have_max_age = true;
      e.persistent = true;
      e.expires = secs <= 0 ? WallTime{} : afterSeconds(now, secs);
    } else if (key == "expires" && !have_max_age) {
      WallTime t;
      if (parseCookieDate(val, &t)) {
        e.persistent = true;
        e.expires = t;
      }
    }
  }
  std::lock_guard lock(mu_);
  auto same = [&](const Entry& x) { return x.name == e.name && x.domain == e.domain && x.path == e.path; };
  auto it = std::find_if(entries_.begin(), entries_.end(), same);
  bool expired = e.persistent && e.expires <= now;
  if (it != entries_.end()) {
    if (expired) {
      entries_.erase(it);
      return;
    }
    e.seq = it->seq;  // a replaced cookie keeps its creation order
    *it = std::move(e);
    return;
  }
  if (expired) return;
  e.seq = next_seq_++;
  entries_.push_back(std::move(e));
}

std::vector<CookieJar::Cookie> MemoryCookieJar::Cookies(const URL& url) const {
  std::string host = ToLowerASCII(url.Hostname());
  std::string path = url.Path.empty() ? "/" : url.Path;
  bool https = url.Scheme == "https";
  WallTime now = clock_->Now();
  std::vector<const Entry*> hits;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.persistent && e.expires <= now) continue;
      if (e.secure && !https) continue;
      if (e.host_only ? host != e.domain : !domainMatch(host, e.domain)) continue;
      if (!pathMatch(path, e.path)) continue;
      hits.push_back(&e);
    }
    std::sort(hits.begin(), hits.end(), [](const Entry* a, const Entry* b) {
      if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
      return a->seq < b->seq;
    });
    std::vector<Cookie> out;
    for (const auto* e : hits) out.push_back({e->name, e->value});
    return out;
  }
}

}  // namespace qorv::network
