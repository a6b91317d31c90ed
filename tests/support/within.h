#pragma once
// A context that ends `d` from now: the deadline of one step of a test.

#include <chrono>

#include "base/context.h"

namespace qorv::testing {

inline ContextPtr Within(std::chrono::nanoseconds d) { return Context::WithTimeout(Context::Background(), d); }

}  // namespace qorv::testing
