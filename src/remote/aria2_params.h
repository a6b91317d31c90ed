#pragma once
// Readers that turn the JSON parameters and options of aria2 calls into
// texts, booleans and numbers, with aria2's lenient coercions (a boolean may
// come as "yes", a number as a text) and the refusal texts the clients see.
//
// Parameters keep their JSON kinds; every number counts as a double, as it
// does for aria2 clients. Stateless; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qorv::remote {

// The default text form of a value: a text unchanged, a number in Go's %v
// form, true/false, "<nil>" for null, "[a b]" for arrays and "map[k:v]"
// (keys sorted) for objects.
std::string aria2DefaultText(const Json& value);

// params[index] as a non-blank text, trimmed. Absent: "缺少<label>参数";
// another kind or blank: "<label>参数必须是非空字符串".
Result<std::string> aria2StringParam(const std::vector<Json>& params, size_t index,
                                     std::string_view label);
// The URI list of addUri (the first parameter), each trimmed.
Result<std::vector<std::string>> aria2URIListParam(const std::vector<Json>& params);
// params[index] as an options object; absent or null is an empty object.
Result<Json> aria2OptionsParam(const std::vector<Json>& params, size_t index);
// options[name] as a trimmed text; empty when absent or null.
std::string aria2OptionString(const Json& options, std::string_view name);
// A boolean option: JSON true/false or true/yes/1, false/no/0 in any case.
Result<bool> aria2Bool(const Json& value, std::string_view name);
// A seeding limit: a finite number that is -1 or not negative.
Result<double> aria2SeedLimitFloat(const Json& value, std::string_view name);
// A whole number that fits a signed 64-bit integer, or a text holding one.
Result<int64_t> aria2Integer(const Json& value, std::string_view name);
// The "header" option: none, one line or an array of lines, untrimmed.
Result<std::vector<std::string>> aria2HeaderValues(const Json& value);

}  // namespace qorv::remote
