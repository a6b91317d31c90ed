#pragma once
// The type tests the argument decoder and the result encoder of the bound
// methods (arg_codec.h) choose their branch by: containers, optionals,
// shared pointers, results, and records with their JSON functions.
// Compile-time only.

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qorv::ui::detail {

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

}  // namespace qorv::ui::detail
