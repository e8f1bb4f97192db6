#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

// An error value: empty when there is no error. Cheap to copy; the text is
// shared. A wrapping error keeps the error it was made from, so callers can
// ask for the cause without parsing the text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : state_(std::make_shared<const State>(State{std::move(text), nullptr})) {}

  // "prefix" followed by the cause's text; the cause stays reachable through Unwrap.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    Error e;
    e.state_ = std::make_shared<const State>(State{std::string(prefix) + cause.message(), cause.state_});
    return e;
  }

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& message() const {
    static const std::string empty;
    return state_ ? state_->text : empty;
  }
  Error Unwrap() const {
    Error e;
    if (state_) e.state_ = state_->cause;
    return e;
  }
  // Errors are equal when they are the same error value (copies included).
  bool Is(const Error& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::string text;
    std::shared_ptr<const State> cause;
  };
  std::shared_ptr<const State> state_;
};

// Builds an error from a format, fmt-style.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The text of an operating-system error, in lower case at the start as
// error texts are when they are embedded in longer messages
// ("no such file or directory").
std::string SystemText(int errnum);

// "<op> <path>: <system reason>", the shape of every failed file operation.
Error PathError(std::string_view op, std::string_view path, int errnum);

// A value together with the error of the operation that produced it; reads
// naturally with structured bindings: auto [value, err] = f();
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const errors::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
