#pragma once
// Content codings of response bodies.
//
// Every request asks for the identity coding, yet some servers compress the
// body anyway. These helpers bring a Content-Encoding value into one normal
// form (lower-cased, trimmed codings without empty items and without
// "identity", joined by ", ") and open a decompressing reader for the codings
// the engine can undo: gzip (several members in a row included) and deflate,
// which servers send either zlib-wrapped or raw.
//
// The decoders are network::BodyReader objects that pull from another
// BodyReader (the response body), so the streaming download reads a
// compressed and a plain body alike: bytes, then ErrEOF at the clean end,
// ErrUnexpectedEOF when the compressed stream stops early, another error for
// corrupt data. Errors are sticky. A decoder is used by one thread at a
// time; the normalisation functions are pure.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "network/http_client.h"

namespace qorv::downloader {

// The normal form as a list; empty for an empty value.
std::vector<std::string> splitContentEncoding(std::string_view value);
std::string NormalizeContentEncoding(std::string_view value);
// At least one coding other than identity.
bool HasNonIdentityContentEncoding(std::string_view value);
// One of the codings is gzip or deflate.
bool IsForcedCompressedEncoding(std::string_view value);

// A decompressing reader over `body` for exactly one supported coding. `body`
// is not owned and must outlive the result; closing the result releases the
// decoder only (the caller closes the body). A gzip header is read at once,
// and its error returned here.
Result<std::unique_ptr<network::BodyReader>> WrapDecompressionReader(network::BodyReader* body, std::string_view coding);

// A zlib or raw deflate reader over `body`, chosen by its first two bytes;
// no byte is lost by looking at them. A body shorter than two bytes fails
// with the error of that read (ErrEOF or ErrUnexpectedEOF).
Result<std::unique_ptr<network::BodyReader>> newDeflateReader(network::BodyReader* body);

}  // namespace qorv::downloader
