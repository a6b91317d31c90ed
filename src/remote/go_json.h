#pragma once
// JSON text in the exact form of Go's encoding/json, which aria2 clients
// written against Go servers compare byte for byte: no spaces, keys in the
// record's own order, "<", ">" and "&" as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, bytes that are not valid UTF-8 replaced by U+FFFD,
// integers as integers and doubles in Go's shortest form (1e+21, 1e-7,
// 0.000001, 100000000000000000000).
//
// Also the two other number texts of Go that the aria2 records use: the
// default text form of a double (%v: 1, 1.5, 1e+06). Stateless; callable
// from any thread.

#include <string>
#include <string_view>

#include "base/json.h"

namespace qorv::remote {

// One JSON value, no trailing line break. NaN and infinities, which JSON
// cannot hold, are written as null.
std::string GoJsonEncode(const Json& value);
// Appends the quoted, escaped form of a text.
void AppendGoJsonString(std::string& out, std::string_view text);
// A double as encoding/json writes it.
std::string GoJsonFloat(double value);
// A double in Go's default text form (%v): the shortest decimal that reads
// back as the same double, in exponent form (at least two exponent digits)
// when the decimal exponent is below -4 or at least 6.
std::string GoFormatFloat(double value);

}  // namespace qorv::remote
