#pragma once
// The public URL as the readiness probe reads it. Lenient about what is well formed, strict
// about what no request could carry: control characters, broken percent escapes, a port that is
// not a number, an unclosed IPv6 bracket.
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::display {

struct ProbeURL {
  std::string scheme;    // lower case; empty when the text has none
  std::string userinfo;  // before the '@' of the authority, if any
  std::string host;      // host and port as written (an IPv6 address keeps its brackets)
  std::string text;      // the whole URL as a request sends it: unsafe bytes percent-escaped

  // `text` with any password in the user info replaced, for logs.
  std::string redacted() const;
};

// Errors read "parse \"<url>\": <reason>".
base::Result<ProbeURL> parseProbeURL(std::string_view raw);

}  // namespace quorvane::display
