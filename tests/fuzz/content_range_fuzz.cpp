// Content-Range and Content-Encoding values as servers send them.
#include "fuzz_support.h"
#include "network/content_range.h"

using namespace qorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value = fuzz::AsText(data, size);
  if (auto r = network::ParseStrictContentRange(value)) {
    // What the parser accepts is a range that fits its total.
    if (r->start < 0 || r->end < r->start || r->total <= r->end) __builtin_trap();
  }
  std::string coding = network::NormalizeContentEncoding(value);
  if (network::NormalizeContentEncoding(coding) != coding) __builtin_trap();  // normal forms stay
  return 0;
}
