// The file-name normaliser that turns what a server or a URL offers
// (Content-Disposition, query keys, path elements) into a name in the save
// folder: whatever comes in, what comes out is one path element that
// names no folder above, holds no control or reserved character and fits
// the file system.
#include "downloader/probe_attempt.h"
#include "fuzz_support.h"

using namespace qorv;
using namespace qorv::downloader;

namespace {
void check(const std::string& name) {
  if (name.empty()) return;
  if (name == "." || name == ".." || name.size() > kMaxCandidateFileNameBytes) __builtin_trap();
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|') {
      __builtin_trap();
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  check(normalizeCandidateFileName(text, false));
  check(normalizeCandidateFileName(text, true));
  check(extractFileNameFromContentDisposition(text));
  return 0;
}
