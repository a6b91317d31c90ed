#pragma once
// How a bound method's positional JSON arguments become its C++ parameters
// and how its result becomes JSON. Bind<&Class::Method> deduces both from
// the method's signature, so the generated registry holds no hand-written
// decoding: a parameter of type
//   std::string, bool, int32_t, int64_t, double   reads that JSON kind
//                                                  (integers must be whole
//                                                  and in range)
//   Json                                           any value, as it is
//   std::vector<T>                                 an array (null: empty)
//   std::optional<T>                               null: missing; else T
//   a record with DecodeValue                      an object (null: the
//                                                  record's defaults); every
//                                                  field must have its kind
// A wrong kind is an error naming the method, the argument's position and
// name and what was wanted; nothing is called then. Results: Status and
// void give null; Result<T> gives T or the error; records their ToJson,
// shared pointers null or their record, vectors arrays.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "ui/binding_table.h"

namespace qorv::ui {

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

template <class T>
concept DecodableRecord = std::is_class_v<T> && requires(const Json& j, T& t, DecodeErrors& e) {
  DecodeValue(j, t, e, std::string_view{});
};
template <class T>
concept EncodableRecord = requires(const T& t) {
  { ToJson(t) } -> std::convertible_to<Json>;
};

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

template <class M>
struct MethodTraits;
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...)> {
  using Class = C;
  using Return = R;
  using Params = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...) const> : MethodTraits<R (C::*)(A...)> {};

Error ArgumentCountError(std::string_view method, size_t want, const Json& args);
Error ArgumentError(std::string_view method, size_t index, std::string_view name, std::string_view problem);

}  // namespace detail

// The decoded type of parameter I of method M (the generated registry
// checks each against the manifest).
template <auto M, size_t I>
using ParamType = std::tuple_element_t<I, typename detail::MethodTraits<decltype(M)>::Params>;
template <auto M>
inline constexpr size_t kParamCount = std::tuple_size_v<typename detail::MethodTraits<decltype(M)>::Params>;
// Whether M's result carries an error (Status or Result<T>).
template <auto M>
inline constexpr bool kMethodFails =
    detail::IsResult<std::decay_t<typename detail::MethodTraits<decltype(M)>::Return>>::value;

// An invoker that decodes the arguments of `M` and calls it on `obj`,
// which must outlive the table. `param_names` name the arguments in errors.
template <auto M, class C>
BindingInvoker Bind(C& obj, std::string qualified_name,
                    std::array<std::string_view, kParamCount<M>> param_names) {
  using Traits = detail::MethodTraits<decltype(M)>;
  using Params = typename Traits::Params;
  constexpr size_t kN = std::tuple_size_v<Params>;
  return [&obj, name = std::move(qualified_name), param_names](const Json& args) -> Result<Json> {
    if (!args.is_array() || args.size() != kN) return Fail(detail::ArgumentCountError(name, kN, args));
    Params decoded{};
    Error err;
    [&]<size_t... I>(std::index_sequence<I...>) {
      auto one = [&](auto index, auto& slot) {
        if (err) return;
        auto problem = detail::DecodeArg(args[index.value], slot);
        if (!problem.empty()) err = detail::ArgumentError(name, index.value, param_names[index.value], problem);
      };
      (one(std::integral_constant<size_t, I>{}, std::get<I>(decoded)), ...);
      (void)one;  // a method without parameters uses none
    }(std::make_index_sequence<kN>{});
    if (err) return Fail(err);
    return std::apply(
        [&](auto&... a) -> Result<Json> {
          if constexpr (std::is_void_v<typename Traits::Return>) {
            (obj.*M)(a...);
            return Json(nullptr);
          } else {
            return detail::EncodeReturn((obj.*M)(a...));
          }
        },
        decoded);
  };
}

}  // namespace qorv::ui
