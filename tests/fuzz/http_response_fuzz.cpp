// The HTTP client's reading of a server's answer: the response head
// (status line, fields, interim 1xx answers, the length rules) and the body
// behind it, chunked or by length, read through the engine's codec with
// small reads.
//
// Input: the first byte's low bit asks with HEAD instead of GET; the rest
// are the bytes a server sends, then closes.
#include "fuzz_support.h"
#include "loopback_pair.h"
#include "network/conn_pool.h"
#include "network/http1_codec.h"

using namespace qorv;
namespace codec = qorv::network::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  static auto pool = std::make_shared<codec::ConnPool>(codec::PoolLimits{.max_idle = 1, .max_idle_per_host = 1});
  if (size == 0) return 0;
  auto req = network::NewRequest(Context::Background(), (data[0] & 1) ? "HEAD" : "GET", "http://127.0.0.1/f");
  if (!req) __builtin_trap();
  auto conn = fuzz::ConnReading(fuzz::AsText(data + 1, size - 1));
  auto res = codec::readResponse(*req, pool, "fuzz", std::move(conn), 512, std::chrono::seconds(5));
  if (!res) return 0;
  char buf[700];
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = res->Body->Read(std::span<char>(buf, sizeof buf));
    if (r.err) break;
    if (r.n == 0) __builtin_trap();  // a read that gives nothing must say why
  }
  (void)res->Body->Close();
  return 0;
}
