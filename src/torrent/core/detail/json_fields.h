/*
 * Writes optional record fields into JSON objects and reads them back. The writers leave out empty
 * or absent values, and the readers leave their target untouched when the key is missing. Bad
 * values are added to the caller's DecodeErrors and do not change the target either, so a record
 * can report problems field by field.
 */
#pragma once
// Field helpers shared by the records' JSON forms.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time_format.h"

namespace qorv::torrent::detail {

inline void putIfNotEmpty(Json& j, std::string_view key, const std::string& value) {
  if (!value.empty()) j[std::string(key)] = value;
}

inline void putListIfNotEmpty(Json& j, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  j[std::string(key)] = std::move(a);
}

// Presence decides, not the value: an optional holding 0 or false is still written.
template <class T>
void putOptional(Json& j, std::string_view key, const std::optional<T>& value) {
  if (value) j[std::string(key)] = *value;
}

inline void putOptionalTime(Json& j, std::string_view key, const std::optional<WallTime>& value) {
  if (value) j[std::string(key)] = FormatRFC3339Nano(*value);
}

// A time field written as RFC 3339 text; null leaves it alone.
inline void readTime(const Json& obj, std::string_view key, WallTime& out, DecodeErrors& errs) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) return errs.Add(key, "time", *it);
  auto t = ParseRFC3339(it->get<std::string>());
  if (!t) return errs.AddText(t.error().Message());
  out = *t;
}

// An optional time; null makes it absent.
inline void readOptionalTime(const Json& obj, std::string_view key, std::optional<WallTime>& out,
                             DecodeErrors& errs) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  // Null is handled here because readTime ignores it, which would store the zero time instead of
  // clearing the field.
  if (it->is_null()) {
    out.reset();
    return;
  }
  WallTime t{};
  DecodeErrors local;
  readTime(obj, key, t, local);
  if (!local.Ok()) return errs.AddText(local.First().Message());
  out = t;
}

// An optional scalar; null makes it absent.
template <class T>
void readOptional(const Json& obj, std::string_view key, std::optional<T>& out, DecodeErrors& errs) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  T v{};
  // A separate error list shows whether this field failed, regardless of errors already in errs.
  // Only a successful decode reaches the assignment.
  DecodeErrors local;
  DecodeValue(*it, v, local, key);
  if (!local.Ok()) return errs.AddText(local.First().Message());
  out = v;
}

}  // namespace qorv::torrent::detail
