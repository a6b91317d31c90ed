#pragma once
// zlib-backed decoders behind WrapDecompressionReader: gzip (RFC 1952, one
// member after another until the body ends), zlib (RFC 1950) and raw deflate
// (RFC 1951). Internal to the content-coding helpers.

#include <memory>

#include "base/error.h"
#include "network/http_client.h"

namespace qorv::downloader::detail {

enum class InflateFormat { kGzip, kZlib, kRaw };

// A decoder of `format` over `src` (not owned). For gzip the first member's
// header is read before this returns.
Result<std::unique_ptr<network::BodyReader>> NewInflateReader(network::BodyReader* src, InflateFormat format);

// Looks at the first two bytes of `src` and decodes it as zlib when they form
// a zlib header, as raw deflate otherwise.
Result<std::unique_ptr<network::BodyReader>> NewDeflateReader(network::BodyReader* src);

}  // namespace qorv::downloader::detail
