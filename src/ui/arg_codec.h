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
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "ui/arg_decode.h"
#include "ui/binding_table.h"
#include "ui/codec_traits.h"
#include "ui/result_encode.h"

namespace qorv::ui {

namespace detail {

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
