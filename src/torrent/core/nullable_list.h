#pragma once
// A list field whose JSON form tells an absent list (null) from an empty one
// ([]), as stored records and the UI expect.
//
// It is a std::vector with one more bit. A default-made list is absent; a
// list made from elements, one decoded from an array, and one given
// MarkPresent() are present. A non-empty list is always written as an
// array; an empty one as [] when present and null when absent.

#include <initializer_list>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qorv::torrent {

template <class T>
class NullableList : public std::vector<T> {
 public:
  NullableList() = default;
  NullableList(std::initializer_list<T> items) : std::vector<T>(items), present_(true) {}
  NullableList(std::vector<T> items) : std::vector<T>(std::move(items)), present_(true) {}

  // An empty list that is written as [].
  static NullableList Empty() {
    NullableList l;
    l.present_ = true;
    return l;
  }

  bool IsNull() const { return this->empty() && !present_; }
  void MarkPresent() { present_ = true; }
  // Back to the absent, empty list.
  void Reset() {
    this->clear();
    present_ = false;
  }

 private:
  bool present_ = false;
};

// JSON of a list whose elements have a ToJson found by lookup (or are
// plain JSON values).
template <class T>
Json NullableListToJson(const NullableList<T>& list) {
  if (list.IsNull()) return nullptr;
  Json a = Json::array();
  for (const auto& item : list) {
    if constexpr (std::is_constructible_v<Json, const T&>) {
      a.push_back(item);
    } else {
      a.push_back(ToJson(item));
    }
  }
  return a;
}

// Tolerant decoding (base/json.h): null gives the absent list, an array a
// present one, anything else is recorded in errs and keeps the list.
template <class T>
void DecodeValue(const Json& j, NullableList<T>& out, DecodeErrors& errs, std::string_view key) {
  if (j.is_null()) {
    out.Reset();
    return;
  }
  if (!j.is_array()) {
    errs.Add(key, "array", j);
    return;
  }
  std::vector<T> items;
  DecodeValue(j, items, errs, key);
  out = NullableList<T>(std::move(items));
}

}  // namespace qorv::torrent
