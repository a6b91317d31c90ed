// File names out of Content-Disposition values: quoted strings, RFC 2231
// and RFC 5987 extended values (charset'language'percent-escapes) and
// their continuations.
#include "downloader/probe_attempt.h"
#include "fuzz_support.h"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value = fuzz::AsText(data, size);
  (void)downloader::extractFileNameFromContentDisposition(value);
  (void)downloader::extractRawContentDispositionFilename(value);
  return 0;
}
