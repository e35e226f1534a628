// Error values: a message that may wrap a cause, in the style "step: cause".
// A default-constructed Error means "no error"; `if (auto err = f()) return err;`
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tovan {

class Error {
 public:
  Error() = default;

  // A plain error with the given message.
  static Error make(std::string message) {
    Error e;
    e.present_ = true;
    e.message_ = std::move(message);
    return e;
  }

  // An error from a system call: the message is given by the caller (it usually
  // names the path and the strerror text) and the code stays available to `is`.
  static Error system(std::error_code code, std::string message) {
    Error e = make(std::move(message));
    e.code_ = code;
    return e;
  }

  // "context: cause", keeping the cause reachable through cause().
  static Error wrap(std::string_view context, const Error& cause) {
    return wrapAs(std::string(context) + ": " + cause.message(), cause);
  }

  // An error whose whole message is given (for formats such as "x %w y"),
  // keeping the cause reachable.
  static Error wrapAs(std::string message, const Error& cause) {
    Error e = make(std::move(message));
    if (cause) e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // A usage error: the command line itself is wrong (a bad flag, a missing or
  // extra argument, flags that exclude each other), so the command's usage is
  // worth showing beside it. Any other error is reported alone.
  static Error usage(std::string message) {
    Error e = make(std::move(message));
    e.usage_ = true;
    return e;
  }
  bool isUsage() const { return usage_; }

  // True when this holds an error.
  explicit operator bool() const { return present_; }
  bool ok() const { return !present_; }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The system error code of this error or of the nearest cause that has one.
  std::error_code code() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_) return e->code_;
    }
    return {};
  }

  // Whether this error or any cause carries the given condition.
  bool is(std::errc condition) const { return code() == std::make_error_condition(condition); }

 private:
  bool present_ = false;
  bool usage_ = false;
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace tovan
