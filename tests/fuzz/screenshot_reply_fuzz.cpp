// The preview service's JSON answer to a screenshot query, with any status:
// whatever it holds, only distinct https image URLs on the service's own
// host (or a subdomain) are passed on.
//
// Input: a byte for the status class, then the reply body. The manager
// library is not part of this tree, so the client's own source (it needs
// the base, network and torrent core libraries) is compiled here.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "manager/screenshot_client.cpp"

using namespace qorv;

namespace {

class StringBody final : public network::BodyReader {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  network::ReadResult Read(std::span<char> buf) override {
    if (pos_ >= bytes_.size()) return {0, network::ErrEOF};
    std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  Status Close() override { return Ok(); }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

class CannedService final : public network::RoundTripper {
 public:
  CannedService(int status, std::string body) : status_(status), body_(std::move(body)) {}
  Result<network::Response> RoundTrip(const network::Request& req) override {
    network::Response resp;
    resp.StatusCode = status_;
    resp.Status = std::to_string(status_);
    resp.Body = std::make_unique<StringBody>(body_);
    resp.Req = req;
    return resp;
  }

 private:
  int status_;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  FuzzedDataProvider in(data, size);
  const int status = in.PickValueInArray({200, 204, 302, 404, 500});
  manager::ScreenshotClientOptions options;
  options.transport = std::make_shared<CannedService>(status, in.ConsumeRemainingBytesAsString());
  options.endpoint = "https://preview.example/api/v1/link";
  manager::ScreenshotClient client(std::move(options));
  auto shots = client.Screenshots(Context::Background(), std::string(40, 'a'));
  if (!shots) return 0;
  for (std::size_t i = 0; i < shots->size(); ++i) {
    auto url = network::ParseURL((*shots)[i]);
    if (!url || url->Scheme != "https") __builtin_trap();
    std::string host = ToLowerASCII(url->Hostname());
    if (host != "preview.example" && !host.ends_with(".preview.example")) __builtin_trap();
    if (std::find(shots->begin(), shots->begin() + i, (*shots)[i]) != shots->begin() + i) __builtin_trap();
  }
  return 0;
}
