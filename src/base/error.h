#pragma once
// Error values shared by every subsystem.
//
// An Error is an immutable, cheaply copied handle (a shared node) holding a
// message text, an ErrorCode naming the condition, an optional system error
// code, an optional typed payload and its causes. Operations return
// Result<T> or Status (std::expected); nothing is thrown across subsystem
// boundaries. Behaviour is chosen by code (Code(), Has()), by identity with
// Is() against sentinel errors, or by a typed payload (As<T>()), never by
// the text: the text is for people and clients to read and stays as it is.
// Safe to copy and read from any thread.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeindex>
#include <vector>

#include <fmt/format.h>

#include "base/error_code.h"

namespace qorv {

class Error {
 public:
  // A leaf error with the given text.
  static Error New(std::string message);
  static Error New(ErrorCode code, std::string message);
  // An error carrying a system error code; the message is the full text and
  // the ErrorCode is ErrorCodeOf(code) unless given.
  static Error FromCode(std::error_code code, std::string message);
  static Error FromCode(std::error_code code, ErrorCode kind, std::string message);
  // An errno value; the text is "<op>: <strerror>" (or just strerror when op
  // is empty).
  static Error FromErrno(int errnum, std::string_view op = {});
  // An error whose text is `message` and whose causes are `causes`
  // (the `%w` of a format). The message is expected to already contain the
  // causes' texts where the format wanted them.
  static Error Wrap(std::string message, std::vector<Error> causes);
  static Error Wrap(std::string message, Error cause);
  // A wrapper that names its own condition, whatever its causes name.
  static Error Wrap(ErrorCode code, std::string message, std::vector<Error> causes);
  // Joins errors: the text is their texts one per line; Is/As see all of them.
  // Gives nullopt-like empty error when the list is empty (check with ok()).
  static Error Join(std::vector<Error> errors);

  // A typed error: `payload` can be read back with As<T>().
  template <class T>
  static Error Typed(T payload, std::string message, std::vector<Error> causes = {}) {
    auto err = Wrap(std::move(message), std::move(causes));
    err.setPayload(std::make_shared<const T>(std::move(payload)), typeid(T));
    return err;
  }
  template <class T>
  static Error Typed(ErrorCode code, T payload, std::string message, std::vector<Error> causes = {}) {
    auto err = Wrap(code, std::move(message), std::move(causes));
    err.setPayload(std::make_shared<const T>(std::move(payload)), typeid(T));
    return err;
  }

  Error() = default;  // the empty error; valid() is false

  bool valid() const { return node_ != nullptr; }
  explicit operator bool() const { return valid(); }

  const std::string& Message() const;
  // This error's own code, else the first code its causes name (depth
  // first); kUnspecified when none does.
  ErrorCode Code() const;
  // True when this error or any error in its cause tree carries the code.
  bool Has(ErrorCode code) const;
  // The first system error code found in this error or its causes.
  std::error_code SystemCode() const;
  // True when `target` is this error or any error in its cause tree.
  bool Is(const Error& target) const;
  // True when any error in the tree carries the system code.
  bool HasSystemCode(std::error_code code) const;
  // True for the result of Join: its text is its members' texts, one a line.
  bool Joined() const;
  const std::vector<Error>& Causes() const;

  // The first payload of type T in the tree, or nullptr.
  template <class T>
  const T* As() const {
    const void* p = findPayload(typeid(T));
    return static_cast<const T*>(p);
  }

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  void setPayload(std::shared_ptr<const void> payload, std::type_index type);
  const void* findPayload(std::type_index type) const;

  std::shared_ptr<Node> node_;
};

// Formats like fmt::format; every Error argument is printed by its message.
// The result has no causes (the `%v` of an error).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args);
// The same with the condition it stands for.
template <class... Args>
Error Errorf(ErrorCode code, fmt::format_string<Args...> format, Args&&... args);

// Like Errorf, but every Error argument also becomes a cause (the `%w`).
template <class... Args>
Error Wrapf(fmt::format_string<Args...> format, Args&&... args);
// The same, naming its own condition whatever the causes name.
template <class... Args>
Error Wrapf(ErrorCode code, fmt::format_string<Args...> format, Args&&... args);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A Status carrying no error.
inline Status Ok() { return {}; }

// Common sentinels.
extern const Error ErrCanceled;          // "context canceled", kCanceled
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded", kDeadlineExceeded

}  // namespace qorv

template <>
struct fmt::formatter<qorv::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qorv::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        err.valid() ? std::string_view(err.Message()) : std::string_view("<nil>"), ctx);
  }
};

namespace qorv {
namespace detail {
template <class T>
void collectCause(std::vector<Error>& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (arg.valid()) out.push_back(arg);
  }
}
}  // namespace detail

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
Error Errorf(ErrorCode code, fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(code, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
Error Wrapf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::collectCause(causes, args), ...);
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

template <class... Args>
Error Wrapf(ErrorCode code, fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::collectCause(causes, args), ...);
  return Error::Wrap(code, fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}
}  // namespace qorv
