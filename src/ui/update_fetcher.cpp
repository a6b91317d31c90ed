// The update check's HTTP fetch, over the transfer engine's client.

#include "base/context.h"
#include "config/download_config.h"
#include "network/client_factory.h"
#include "network/http_client.h"
#include "ui/update_check.h"

namespace qorv::ui {

namespace {

// Each Fetch builds its own context, request and client and the class has no fields, so concurrent
// calls share no state here.
class HTTPUpdateFetcher final : public UpdateFetcher {
 public:
  std::expected<std::string, FetchFailure> Fetch(const std::string& url) override {
    ContextPtr ctx = Context::WithTimeout(Context::Background(), kUpdateTimeout);
    auto req = network::NewRequest(ctx, "GET", url);
    if (!req) return std::unexpected(FetchFailure{FetchStage::kRequest, req.error()});
    req->Headers.Set("User-Agent", std::string(kUpdateUserAgent));

    config::DownloadConfig cfg = config::DefaultConfig();
    cfg.ValidateCertificate = true;
    cfg.TLSFingerprint = "golang";
    cfg.ProxyType = config::ProxyType::kNone;
    auto client = network::NewClient(cfg, "", {});
    auto resp = client->Do(std::move(*req));
    if (!resp) {
      client->CloseIdleConnections();
      return std::unexpected(FetchFailure{FetchStage::kSend, resp.error()});
    }
    // The status is not examined: whatever the server answers is compared.
    auto body = readBounded(*resp->Body);
    (void)resp->Body->Close();
    // The client serves this one fetch, so its idle connections are dropped on this path as on the
    // failed send above; a read error is reported only after this clean-up.
    client->CloseIdleConnections();
    if (!body) return std::unexpected(FetchFailure{FetchStage::kRead, body.error()});
    return std::move(*body);
  }

 private:
  static Result<std::string> readBounded(network::BodyReader& body) {
    std::string out;
    char buf[1024];
    for (;;) {
      auto r = body.Read(buf);
      // Bytes are kept before the error is looked at, so data delivered together with the end of
      // the body is not lost.
      out.append(buf, r.n);
      // Checked after each read, so out never grows past 4096 + 1024 = 5120 bytes. A body of 4096
      // bytes passes; 4097 fails even when the same read reported the end.
      if (out.size() > kMaxUpdateBodyBytes) return Fail(Errorf("版本内容超过 {} 字节", kMaxUpdateBodyBytes));
      if (r.err) {
        if (r.err.Is(network::ErrEOF)) return out;
        return Fail(r.err);
      }
    }
  }
};

}  // namespace

std::shared_ptr<UpdateFetcher> NewHTTPUpdateFetcher() { return std::make_shared<HTTPUpdateFetcher>(); }

}  // namespace qorv::ui
