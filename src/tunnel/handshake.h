#pragma once
// The one-line handshake on the control stream and the server's one-line answer.
#include <string>
#include <string_view>

#include "base/error.h"
#include "tunnel/assign.h"

namespace quorvane::tunnel {

// The server reads at most this many bytes of reply in one read.
inline constexpr std::size_t kReplyBufferSize = 256;

struct Handshake {
  std::string line;      // "token=… subdomain=… type=… local_port=… public_port=…\n"
  std::string forLog;    // the line without the token field and the line feed
};

// Values go out unquoted, so a token or subdomain holding white space or a control character
// would be misread by the server: that is a fatal error (retrying cannot fix it). The error text
// never shows the token.
base::Result<Handshake> buildHandshake(const std::string& token, const AssignResponse& assignment,
                                       const std::string& protocol, int localPort);

// `s` without leading and trailing white space (ASCII and Unicode).
std::string_view trimSpace(std::string_view s);

// The trimmed reply decides: "error:…" is a fatal refusal whose message is the reason (after
// "error: "); otherwise the reply is the public URL, or, when empty, `assignedURL`.
base::Result<std::string> interpretReply(std::string_view trimmedReply,
                                         const std::string& assignedURL);

}  // namespace quorvane::tunnel
