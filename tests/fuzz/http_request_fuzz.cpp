// The server kit's reading of a request: the header under the limits,
// split wherever the reads happen to end, then the body under a route's
// limit, the target split into path and query, and the query decoded.
//
// Input: the first byte sets where the first read ends; the rest are the
// bytes the client sends.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "remote/http_types.h"
#include "remote/request_head_reader.h"

using namespace qorv::remote;
using Outcome = detail::RequestHeadReader::Outcome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  HttpLimits limits;
  limits.max_header_line_bytes = 1024;
  limits.max_header_bytes = 4096;
  const std::size_t step = in.ConsumeIntegralInRange<std::size_t>(1, 512);
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  detail::RequestHeadReader reader(limits);
  boost::beast::flat_buffer buffer;
  std::size_t fed = 0;
  Outcome outcome = Outcome::kNeedMore;
  while (outcome == Outcome::kNeedMore && fed < bytes.size()) {
    std::size_t n = std::min({step, bytes.size() - fed, reader.ReadAllowance(buffer.size())});
    if (n == 0) __builtin_trap();  // the reader must have decided before its allowance ran out
    auto room = buffer.prepare(n);
    std::memcpy(room.data(), bytes.data() + fed, n);
    buffer.commit(n);
    fed += n;
    outcome = reader.Feed(buffer);
    if (buffer.size() > limits.max_header_bytes + 1 && outcome == Outcome::kNeedMore) __builtin_trap();
  }
  if (outcome != Outcome::kDone) return 0;

  auto& parser = reader.parser();
  // As the connection does: a body known to be too large is never read
  // (the parser would reserve its whole length first).
  constexpr std::uint64_t kBodyLimit = 4096;
  if (auto length = parser.content_length(); length && *length > kBodyLimit) return 0;
  parser.body_limit(kBodyLimit);
  boost::beast::error_code ec;
  while (!ec && !parser.is_done() && buffer.size() > 0) {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      if (used == 0) break;
    }
  }
  auto msg = parser.release();
  std::string path, query;
  auto target = msg.target();
  if (SplitRequestTarget({target.data(), target.size()}, path, query)) (void)ParseQuery(query);
  return 0;
}
