#pragma once
// The multiplexer's error values, with the texts its callers show.
#include <system_error>

#include <asio/error.hpp>

#include "base/error.h"

namespace quorvane::mux {

inline base::Error sessionShutdownError() { return base::Error("session shutdown"); }
inline bool isSessionShutdown(const base::Error& e) { return e.text() == "session shutdown"; }
inline base::Error writeTimeoutError() {
  return base::Error("connection write timeout", base::ErrorKind::Timeout);
}
inline base::Error deadlineError() { return base::Error("i/o deadline reached", base::ErrorKind::Timeout); }
inline base::Error endOfStreamError() { return base::Error("EOF", base::ErrorKind::EndOfStream); }
inline base::Error streamClosedError() { return base::Error("stream closed"); }
inline base::Error connectionResetError() { return base::Error("connection reset"); }

// A failure of the connection itself, in the platform's words.
inline base::Error connectionError(const std::error_code& ec) {
  if (ec == asio::error::eof) return endOfStreamError();
  return base::Error(ec.message());
}

}  // namespace quorvane::mux
