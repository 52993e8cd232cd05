#pragma once
// Errors are values: the exact text the user reads, an optional wrapped cause, and the few
// kinds that callers branch on. Nothing is thrown across module boundaries.
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace quorvane::base {

enum class ErrorKind { Other, Fatal, Timeout, EndOfStream };

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // "context: cause". Timeout and end-of-stream carry through the wrap (callers ask "is this,
  // anywhere in the chain, a timeout?"); Fatal does not: only an error marked fatal itself is.
  static Error wrap(std::string_view context, Error cause);
  // A whole message that already contains the cause's text; the cause stays attached.
  static Error withCause(std::string message, Error cause);
  // Same text as `cause`, marked so that no retry and no fallback happen.
  static Error fatal(Error cause);

  const std::string& text() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool isFatal() const { return kind_ == ErrorKind::Fatal; }
  const Error* cause() const { return cause_.get(); }
  // The wrapped error of a fatal marker; the error itself otherwise.
  Error unwrapFatal() const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// A value or an Error. A default-constructed Result holds the error "no result", so that an
// unset result never reads as success.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result() : v_(Error("no result")) {}
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;  // success
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

using Status = Result<void>;

}  // namespace quorvane::base
