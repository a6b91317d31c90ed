#pragma once
// FetchHTTPRange: fetches exactly one byte range of an HTTP resource into
// memory and refuses anything else (a full-file answer, another range or
// total, a compressed body, a body shorter or longer than the range). The
// BitTorrent web-seed transport runs many at once, each on its own thread
// with its own request copy and buffer; nothing is shared or written to
// disk here.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "network/http_client.h"

namespace qorv::downloader {

// Called after every read that returned bytes, with their count, on the
// fetching thread; it may block to hold a rate. An error aborts the fetch.
using RangeReadLimiter = std::function<Status(const ContextPtr& ctx, int64_t n)>;

// `start`..`end` inclusive within a resource of `total` bytes. The
// template's headers are sent as they are, except that the method becomes
// GET, the body is dropped and Range and Accept-Encoding are set; the
// template itself is not changed. A null `ctx` is never cancelled; a null
// `limiter` means no rate limiting. Gives exactly end - start + 1 bytes; a
// failed close of the response after all of them arrived does not spoil
// them, and is not reported.
Result<std::vector<char>> FetchHTTPRange(const ContextPtr& ctx, network::Client* client, const network::Request* tmpl,
                            int64_t start, int64_t end, int64_t total, const RangeReadLimiter& limiter = nullptr);

// Nil when `resp` is the 206 answer of exactly that range and total.
Status validateFetchedHTTPRange(const network::Response& resp, int64_t start, int64_t end, int64_t total);

// A reader over a response body that reads at most 128 KiB at a time and
// consults the limiter after every read that returned bytes.
class rangeFetcherLimitedReader {
 public:
  static constexpr size_t kMaxRead = 128 * 1024;
  rangeFetcherLimitedReader(ContextPtr ctx, network::BodyReader* reader, const RangeReadLimiter* limiter)
      : ctx_(std::move(ctx)), reader_(reader), limiter_(limiter) {}
  network::ReadResult Read(std::span<char> buf);

 private:
  ContextPtr ctx_;
  network::BodyReader* reader_;       // not owned
  const RangeReadLimiter* limiter_;   // not owned, may be null
};

}  // namespace qorv::downloader
