#pragma once
// How a bound method's result becomes the JSON answered to the page:
// Status gives null or its error, Result<T> its value or its error,
// records their ToJson, optionals and shared pointers null or their value,
// vectors arrays. Stateless; any thread.

#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "ui/codec_traits.h"

namespace qorv::ui::detail {

template <class T>
Json EncodeValue(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return v ? EncodeValue(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& item : v) a.push_back(EncodeValue(item));
    return a;
  } else if constexpr (EncodableRecord<T>) {
    return ToJson(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this result type");
  }
}

template <class R>
Result<Json> EncodeReturn(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Status>) {
    if (!r) return Fail(r.error());
    return Json(nullptr);
  } else if constexpr (IsResult<T>::value) {
    if (!r) return Fail(r.error());
    return EncodeValue(*r);
  } else {
    return EncodeValue(r);
  }
}

}  // namespace qorv::ui::detail
