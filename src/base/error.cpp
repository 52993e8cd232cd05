/*
 * Builds Error values and their cause chains. The cause is held through a shared pointer to const,
 * so copies of an error share one chain. fatal marks an error without changing its text, and
 * unwrapFatal takes that marker off again.
 */
#include "base/error.h"

namespace quorvane::base {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::wrap(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.text();
  return withCause(std::move(message), std::move(cause));
}

Error Error::withCause(std::string message, Error cause) {
  // Fatal is not passed up: wrapping a fatal marker gives Other, so only the marker itself reads
  // as fatal. Timeout and EndOfStream keep their kind.
  ErrorKind kind = cause.kind() == ErrorKind::Fatal ? ErrorKind::Other : cause.kind();
  Error e(std::move(message), kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::fatal(Error cause) {
  // The marker copies the cause's text, so what the user reads stays the same.
  Error e(cause.text(), ErrorKind::Fatal);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::unwrapFatal() const {
  // Only a fatal error that has a cause is unwrapped; one constructed directly with
  // ErrorKind::Fatal has no cause and comes back as itself.
  if (isFatal() && cause_) return *cause_;
  return *this;
}

}  // namespace quorvane::base
