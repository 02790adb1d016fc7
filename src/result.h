// Result<T>: a value or a failure message, passed back by value. No exceptions cross modules.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kelvane {

// A failure: the one-line message the user eventually sees.
struct Error {
  std::string message;
};

// Either a T or an Error. Cheap to move; not thread-safe to mutate (like any value).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }

  const std::string& error() const { return std::get<Error>(state_).message; }

 private:
  std::variant<T, Error> state_;
};

}  // namespace kelvane
