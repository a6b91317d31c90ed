#include "base/json.h"

#include <fmt/format.h>

#include "base/json_parse_error.h"

namespace qorv {

std::string_view JsonKindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

void DecodeErrors::Add(std::string_view key, std::string_view want, const Json& got) {
  if (first_.valid()) return;
  first_ = Errorf("json: cannot unmarshal {} into field {} of type {}", JsonKindName(got), key, want);
}

void DecodeErrors::AddText(std::string message) {
  if (!first_.valid()) first_ = Error::New(std::move(message));
}

void DecodeValue(const Json& j, bool& out, DecodeErrors& errs, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return errs.Add(key, "bool", j);
  out = j.get<bool>();
}

void DecodeValue(const Json& j, std::string& out, DecodeErrors& errs, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_string()) return errs.Add(key, "string", j);
  out = j.get<std::string>();
}

void DecodeValue(const Json& j, double& out, DecodeErrors& errs, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_number()) return errs.Add(key, "number", j);
  out = j.get<double>();
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // The parser names no field for its excerpt of the input: it is the
    // tail of its text, after "; last read:" (this is the one place that
    // reads the parser's wording).
    std::string message = e.what();
    std::string description = message.substr(0, message.find("; last read:"));
    return Fail(Error::Typed(JsonParseError{std::move(description), e.byte}, std::move(message)));
  } catch (const Json::exception& e) {
    return Fail(Error::New(e.what()));
  }
}

std::string DumpIndented(const Json& j) {
  // Invalid UTF-8 in a value is replaced rather than aborting the write.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qorv
