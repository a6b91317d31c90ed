#pragma once
// How one positional JSON argument becomes a bound method's C++ parameter
// (the kinds are listed in arg_codec.h). The decoder gives a text of what
// was wrong, which the binding turns into an error naming the method and
// the argument. Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json.h"
#include "ui/codec_traits.h"

namespace qorv::ui::detail {

// What a problem text says about a JSON value: its kind, and for short
// scalars the value itself, so a log of the error shows what the page sent.
std::string DescribeJson(const Json& j);

// Empty when `j` decoded into `out`; otherwise what was wrong.
template <class T>
std::string DecodeArg(const Json& j, T& out) {
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return "want string, got " + DescribeJson(j);
    out = j.get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return "want bool, got " + DescribeJson(j);
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view kWant = sizeof(T) <= 4 ? "want int" : "want int64";
    if (j.is_number_unsigned()) {
      const uint64_t v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::string(kWant) + ", got " + DescribeJson(j) + " (out of range)";
      out = static_cast<T>(v);
      return {};
    }
    if (j.is_number_integer()) {
      const int64_t v = j.get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return std::string(kWant) + ", got " + DescribeJson(j) + " (out of range)";
      }
      out = static_cast<T>(v);
      return {};
    }
    return std::string(kWant) + ", got " + DescribeJson(j);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return "want number, got " + DescribeJson(j);
    out = j.get<double>();
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    auto problem = DecodeArg(j, v);
    if (problem.empty()) out = std::move(v);
    return problem;
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return "want array, got " + DescribeJson(j);
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      auto problem = DecodeArg(j[i], v);
      if (!problem.empty()) return "element " + std::to_string(i) + ": " + problem;
      out.push_back(std::move(v));
    }
    return {};
  } else if constexpr (DecodableRecord<T>) {
    out = T{};
    if (j.is_null()) return {};
    if (!j.is_object()) return "want object, got " + DescribeJson(j);
    DecodeErrors errs;
    DecodeValue(j, out, errs, std::string_view{});
    if (!errs.Ok()) return errs.First().Message();
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this parameter type");
  }
}

}  // namespace qorv::ui::detail
