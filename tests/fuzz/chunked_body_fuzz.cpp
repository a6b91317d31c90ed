// Chunked framing of a response body: chunk sizes, extensions, trailers and
// their ends, behind a fixed response head.
//
// Input: the body bytes as sent after the head.
#include "fuzz_support.h"
#include "loopback_pair.h"
#include "network/conn_pool.h"
#include "network/http1_codec.h"

using namespace qorv;
namespace codec = qorv::network::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  static auto pool = std::make_shared<codec::ConnPool>(codec::PoolLimits{.max_idle = 1, .max_idle_per_host = 1});
  auto req = network::NewRequest(Context::Background(), "GET", "http://127.0.0.1/f");
  if (!req) __builtin_trap();
  std::string stream = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  stream.append(fuzz::AsText(data, std::min(size, fuzz::kMaxStreamBytes - stream.size())));
  auto res = codec::readResponse(*req, pool, "fuzz", fuzz::ConnReading(stream), 512, std::chrono::seconds(5));
  if (!res) __builtin_trap();  // the head is always well formed
  char buf[300];
  std::size_t total = 0;
  for (;;) {
    auto r = res->Body->Read(std::span<char>(buf, sizeof buf));
    total += r.n;
    if (r.err) break;
    if (r.n == 0) __builtin_trap();
  }
  if (total > size) __builtin_trap();  // framing never makes bytes out of nothing
  (void)res->Body->Close();
  return 0;
}
