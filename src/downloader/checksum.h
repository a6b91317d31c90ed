#pragma once
// File checksums: verifying a downloaded file against a published digest and
// computing a digest on request. MD5 and SHA-256 are supported.
//
// Both operations run on the caller's thread, stream the file through one
// 64 KiB buffer (never loading it whole) and share nothing, so several may
// run at once, on the same file too. ComputeChecksum notices cancellation
// between blocks.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qorv::downloader {

// The verdict of a verification, serialised for the UI. A mismatch is a
// result, not an error.
struct ChecksumResult {
  std::string Algorithm;  // trimmed, lower-cased: "md5" or "sha256"
  std::string Expected;   // as entered, trimmed and lower-cased
  std::string Actual;     // lower-case hexadecimal digest of the file
  bool Match = false;     // Expected == Actual, byte for byte
};

// {"algorithm", "expected", "actual", "match"}.
Json ToJson(const ChecksumResult& r);

// Hashes the file at `path` with `algorithm` and compares the digest with
// `expected` (both trimmed and lower-cased first).
Result<ChecksumResult> VerifyChecksum(const std::string& path, std::string_view algorithm,
                                      std::string_view expected);

// The lower-case hexadecimal digest of the file; ctx's error (never a partial
// digest) when ctx ends before the end of the file. A null ctx is never done.
Result<std::string> ComputeChecksum(const ContextPtr& ctx, const std::string& path,
                                    std::string_view algorithm);

}  // namespace qorv::downloader
