#pragma once
// Compact JSON text in the one exact form that aria2 and extension clients
// compare byte for byte (the form of Go's encoding/json, which the clients
// were written against): no spaces, keys in the record's own order, "<",
// ">" and "&" as \u003c \u003e \u0026, U+2028 and U+2029 escaped, bytes
// that are not valid UTF-8 replaced by U+FFFD, integers as integers and
// doubles in their shortest form (1e+21, 1e-7, 0.000001,
// 100000000000000000000).
//
// Also the other number text that the aria2 records use: the shortest text
// of a double (1, 1.5, 1e+06). Stateless; callable from any thread.

#include <string>
#include <string_view>

#include "base/json.h"

namespace qorv::remote {

// One JSON value, no trailing line break. NaN and infinities, which JSON
// cannot hold, are written as null.
std::string CompactJsonEncode(const Json& value);
// Appends the quoted, escaped form of a text.
void AppendCompactJsonString(std::string& out, std::string_view text);
// A double as a JSON number of that form.
std::string CompactJsonFloat(double value);
// A double's shortest text: the shortest decimal that reads back as the
// same double, in exponent form (at least two exponent digits) when the
// decimal exponent is below -4 or at least 6.
std::string ShortestFloatText(double value);

}  // namespace qorv::remote
