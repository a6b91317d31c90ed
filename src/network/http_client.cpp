#include "network/http_client.h"

#include <algorithm>

#include "base/quote.h"

namespace qorv::network {

namespace {

// Bytes of a redirect's body read so that its connection can be reused;
// a longer body just closes the connection.
constexpr size_t kRedirectDrainLimit = 4096;

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// "Get", "Head": the operation name of request errors.
std::string opName(const std::string& method) {
  std::string op = ToLowerASCII(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// Credentials follow a redirect only to the same host or one of its
// subdomains.
bool sameOrSubdomain(const URL& initial, const URL& dest) {
  std::string a = ToLowerASCII(initial.Hostname()), b = ToLowerASCII(dest.Hostname());
  return a == b || (b.size() > a.size() && b.ends_with("." + a));
}

void drainAndClose(Response& resp) {
  if (!resp.Body) return;
  char buf[1024];
  size_t total = 0;
  while (total < kRedirectDrainLimit) {
    auto r = resp.Body->Read(buf);
    total += r.n;
    if (r.err) break;
  }
  resp.Body->Close();
}

class EmptyBody final : public BodyReader {
 public:
  ReadResult Read(std::span<char>) override { return {0, ErrEOF}; }
  Status Close() override { return Ok(); }
};

}  // namespace

const ContextPtr& Request::Context() const {
  static const ContextPtr kBackground = Context::Background();
  return Ctx ? Ctx : kBackground;
}

Result<Request> NewRequest(const ContextPtr& ctx, std::string method, std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  Request r;
  r.Method = std::move(method);
  r.Url = std::move(*u);
  r.Ctx = ctx;
  return r;
}

Result<std::string> ReadAll(BodyReader& body, std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto r = body.Read(buf);
    out.append(buf, r.n);
    if (out.size() > limit) return Fail(Errorf("body larger than {} bytes", limit));
    if (r.err) {
      if (r.err.Is(ErrEOF)) return out;
      return Fail(r.err);
    }
  }
}

Result<std::string> ReadUpTo(BodyReader& body, std::size_t limit) {
  constexpr std::size_t kReadStep = 64 * 1024;
  std::string out;
  std::string buf(kReadStep, '\0');
  while (out.size() <= limit) {
    const std::size_t want = std::min(buf.size(), limit + 1 - out.size());
    auto r = body.Read(std::span<char>(buf.data(), want));
    out.append(buf.data(), r.n);
    if (r.err) {
      if (r.err.Is(ErrEOF)) break;
      return Fail(r.err);
    }
  }
  return out;
}

Client::Client(std::shared_ptr<RoundTripper> http) : http_(std::move(http)) {}
Client::~Client() = default;

void Client::RegisterProtocol(std::string scheme, std::shared_ptr<RoundTripper> transport) {
  std::lock_guard lock(mu_);
  protocols_[ToLowerASCII(scheme)] = std::move(transport);
}

void Client::SetCookieJar(std::shared_ptr<CookieJar> jar) { jar_ = std::move(jar); }

void Client::CloseIdleConnections() {
  http_->CloseIdleConnections();
  std::lock_guard lock(mu_);
  for (auto& [scheme, t] : protocols_) t->CloseIdleConnections();
}

std::shared_ptr<RoundTripper> Client::transportFor(const std::string& scheme) const {
  std::lock_guard lock(mu_);
  if (auto it = protocols_.find(scheme); it != protocols_.end()) return it->second;
  if (scheme == "http" || scheme == "https") return http_;
  return nullptr;
}

Result<Response> Client::send(const Request& req) {
  auto t = transportFor(req.Url.Scheme);
  if (!t) return Fail(Errorf("unsupported protocol scheme {}", Quote(req.Url.Scheme)));
  auto resp = t->RoundTrip(req);
  if (resp && !resp->Body) resp->Body = std::make_unique<EmptyBody>();
  return resp;
}

Result<Response> Client::Do(Request req) {
  const Request initial = req;
  const std::string op = opName(req.Method);
  for (int hops = 0;; ++hops) {
    Request cur = req;
    if (jar_) {
      std::string cookies = cur.Headers.Get("Cookie");
      for (const auto& c : jar_->Cookies(cur.Url)) {
        if (!cookies.empty()) cookies += "; ";
        cookies += c.Name + "=" + c.Value;
      }
      if (!cookies.empty()) cur.Headers.Set("Cookie", cookies);
    }
    auto resp = send(cur);
    if (!resp) return Fail(Wrapf("{} {}: {}", op, Quote(cur.Url.Redacted()), resp.error()));
    if (jar_) {
      auto set = resp->Headers.Values("Set-Cookie");
      if (!set.empty()) jar_->SetCookies(cur.Url, set);
    }
    if (!isRedirect(resp->StatusCode)) return resp;
    std::string location = resp->Headers.Get("Location");
    if (location.empty()) return resp;
    auto next_url = cur.Url.Resolve(location);
    if (!next_url) {
      resp->Body->Close();
      return Fail(Wrapf("{} {}: failed to parse Location header {}: {}", op, Quote(cur.Url.Redacted()),
                        Quote(location), next_url.error()));
    }
    drainAndClose(*resp);
    if (hops + 1 > kMaxRedirects)
      return Fail(Errorf("{} {}: stopped after {} redirects", op, Quote(next_url->Redacted()), kMaxRedirects));
    Request next = initial;
    next.Url = std::move(*next_url);
    int code = resp->StatusCode;
    if ((code == 301 || code == 302 || code == 303) && req.Method != "GET" && req.Method != "HEAD") {
      next.Method = "GET";
      next.Body.clear();
    } else {
      next.Method = req.Method;
      next.Body = req.Body;
    }
    if (!sameOrSubdomain(initial.Url, next.Url)) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.Headers.Del(h);
    }
    if (!next.Headers.Has("Referer") && !(cur.Url.Scheme == "https" && next.Url.Scheme == "http")) {
      URL ref = cur.Url;
      ref.HasUser = ref.HasPassword = false;
      ref.Username.clear();
      ref.Password.clear();
      ref.Fragment.clear();
      next.Headers.Set("Referer", ref.String());
    }
    req = std::move(next);
  }
}

}  // namespace qorv::network
