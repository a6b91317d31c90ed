// multipart/form-data bodies of torrent uploads from any client that
// reaches the extension API: the body fed in pieces of a chosen size, each
// part's data bounded by the reader's own promise (never more than the
// body, a part header never past kMaxPartHeaderBytes).
//
// Input: a byte for the piece size, then the body; the boundary is fixed.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "remote/ext_multipart.h"

using namespace qorv;
using namespace qorv::remote;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  FuzzedDataProvider in(data, size);
  const std::size_t step = in.ConsumeIntegralInRange<std::size_t>(1, 300);
  const std::string body = in.ConsumeRemainingBytesAsString();
  auto boundary = MultipartReader::BoundaryOf("multipart/form-data; boundary=XyZ-42");
  if (!boundary) __builtin_trap();
  std::size_t data_bytes = 0;
  int parts = 0;
  MultipartReader reader(*boundary, {
                                        .on_part =
                                            [&](const MultipartPartHeader& h) {
                                              ++parts;
                                              if (h.name.size() > MultipartReader::kMaxPartHeaderBytes) __builtin_trap();
                                              return Status();
                                            },
                                        .on_data =
                                            [&](std::string_view piece) {
                                              if (piece.empty() || parts == 0) __builtin_trap();
                                              data_bytes += piece.size();
                                              return Status();
                                            },
                                    });
  Status st;
  for (std::size_t at = 0; at < body.size() && st; at += step) {
    st = reader.Feed(std::string_view(body).substr(at, step));
  }
  if (st) (void)reader.Finish();
  if (data_bytes > body.size()) __builtin_trap();
  return 0;
}
