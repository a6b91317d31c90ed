// The content-coding readers over a stranger's body: gzip (several
// members), zlib, raw deflate and the sniffing deflate reader, read in
// small pieces. Output is bounded, so a bomb only costs its bound.
//
// Input: the first byte chooses the coding; the rest is the body.
#include <algorithm>
#include <cstring>

#include "downloader/content_encoding.h"
#include "downloader/content_encoding_inflate.h"
#include "fuzz_support.h"
#include "network/conn.h"
#include "network/http_client.h"

using namespace qorv;
using namespace qorv::downloader;

namespace {

constexpr std::size_t kMaxOutput = 4 << 20;

class MemoryBody final : public network::BodyReader {
 public:
  explicit MemoryBody(std::string_view bytes) : bytes_(bytes) {}
  network::ReadResult Read(std::span<char> buf) override {
    if (pos_ >= bytes_.size()) return {0, network::ErrEOF};
    std::size_t n = std::min({buf.size(), bytes_.size() - pos_, std::size_t{777}});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  Status Close() override { return Ok(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  MemoryBody body(fuzz::AsText(data + 1, size - 1));
  Result<std::unique_ptr<network::BodyReader>> reader = Fail(Error::New("none"));
  switch (data[0] % 5) {
    case 0: reader = downloader::detail::NewInflateReader(&body, downloader::detail::InflateFormat::kGzip); break;
    case 1: reader = downloader::detail::NewInflateReader(&body, downloader::detail::InflateFormat::kZlib); break;
    case 2: reader = downloader::detail::NewInflateReader(&body, downloader::detail::InflateFormat::kRaw); break;
    case 3: reader = downloader::detail::NewDeflateReader(&body); break;
    default: reader = WrapDecompressionReader(&body, "deflate"); break;
  }
  if (!reader) return 0;
  char buf[1000];
  std::size_t total = 0;
  while (total < kMaxOutput) {
    auto r = (*reader)->Read(std::span<char>(buf, sizeof buf));
    total += r.n;
    if (r.err) break;
    if (r.n == 0) __builtin_trap();
  }
  (void)(*reader)->Close();
  return 0;
}
