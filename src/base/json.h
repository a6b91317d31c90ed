#pragma once
// JSON records.
//
// Records are nlohmann::ordered_json objects so keys keep the order they
// were written in. Decoding is tolerant per field, as stored files and UI
// payloads require: a field whose value has the wrong JSON kind keeps its
// current value, the first such problem is remembered in DecodeErrors, and
// every other field is still read. null leaves scalars alone and empties
// lists and maps. Unknown keys are ignored.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qorv {

using Json = nlohmann::ordered_json;

// Remembers the first decoding problem of a record.
class DecodeErrors {
 public:
  void Add(std::string_view key, std::string_view want, const Json& got);
  void AddText(std::string message);
  bool Ok() const { return !first_.valid(); }
  const Error& First() const { return first_; }

 private:
  Error first_;
};

std::string_view JsonKindName(const Json& j);

// Scalars.
void DecodeValue(const Json& j, bool& out, DecodeErrors& errs, std::string_view key);
void DecodeValue(const Json& j, std::string& out, DecodeErrors& errs, std::string_view key);
void DecodeValue(const Json& j, double& out, DecodeErrors& errs, std::string_view key);
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void DecodeValue(const Json& j, I& out, DecodeErrors& errs, std::string_view key) {
  if (j.is_null()) return;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    auto v = j.get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
      errs.Add(key, "integer in range", j);
      return;
    }
    out = static_cast<I>(v);
    return;
  }
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      errs.Add(key, "integer in range", j);
      return;
    }
    out = static_cast<I>(v);
    return;
  }
  errs.Add(key, "integer", j);
}

template <class T>
void DecodeValue(const Json& j, std::vector<T>& out, DecodeErrors& errs, std::string_view key) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) {
    errs.Add(key, "array", j);
    return;
  }
  std::vector<T> items;
  items.reserve(j.size());
  for (const auto& e : j) {
    T item{};
    DecodeValue(e, item, errs, key);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

template <class V>
void DecodeValue(const Json& j, std::map<std::string, V>& out, DecodeErrors& errs,
                 std::string_view key) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_object()) {
    errs.Add(key, "object", j);
    return;
  }
  std::map<std::string, V> items;
  for (auto it = j.begin(); it != j.end(); ++it) {
    V v{};
    DecodeValue(it.value(), v, errs, key);
    items[it.key()] = std::move(v);
  }
  out = std::move(items);
}

// Starts decoding a record: false (nothing to read) for null, and for a
// value that is not an object, which is also recorded in errs.
inline bool ExpectObject(const Json& j, DecodeErrors& errs, std::string_view key,
                         std::string_view type) {
  if (j.is_null()) return false;
  if (!j.is_object()) {
    errs.Add(key, type, j);
    return false;
  }
  return true;
}

// Encodes a list of records that have a ToJson found by lookup.
template <class T>
Json ListToJson(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(ToJson(i));
  return a;
}

// Reads obj[key] into out when present (records call this per field).
template <class T>
void ReadField(const Json& obj, std::string_view key, T& out, DecodeErrors& errs) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  DecodeValue(*it, out, errs, key);
}

// Maps encode as objects even when empty.
template <class V>
Json MapToJson(const std::map<std::string, V>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// Parses text; a syntax error becomes an Error with the parser's message.
Result<Json> ParseJson(std::string_view text);

// Two-space indented text with no trailing newline.
std::string DumpIndented(const Json& j);

}  // namespace qorv
