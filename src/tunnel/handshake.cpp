/*
 * Builds the one-line handshake of blank-separated key=value fields, trims the server's reply and
 * decides what it means. White space and control characters are judged per decoded UTF-8 code
 * point, not per byte. The same space set is used both to refuse unsendable tokens and subdomains
 * and to trim replies from both ends.
 */
#include "tunnel/handshake.h"

#include "base/text.h"

namespace quorvane::tunnel {
namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Covers the C0 controls, DEL and the C1 controls.
bool isControlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// True when every code point can stand in one blank-separated field of the line.
bool fitsInField(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune d = base::decodeRune(s);
    if (isSpaceRune(d.rune) || isControlRune(d.rune)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::size_t leadingSpace(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size()) {
    base::DecodedRune d = base::decodeRune(s.substr(n));
    if (!isSpaceRune(d.rune)) break;
    n += d.size;
  }
  return n;
}

std::size_t trailingSpace(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size()) {
    // A UTF-8 sequence is at most four bytes; find where the last one starts.
    std::size_t end = s.size() - n;
    std::size_t start = end - 1;
    // Steps back over continuation bytes (10xxxxxx), at most three, to reach a lead byte. Example:
    // "a" followed by E3 80 80 gives end=4, then start moves 3→2→1, so the three bytes from offset
    // 1 are decoded.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    base::DecodedRune d = base::decodeRune(s.substr(start, end - start));
    // When the decoded length differs from the bytes found, the sequence is malformed, and
    // trimming stops instead of cutting into it.
    if (d.size != end - start || !isSpaceRune(d.rune)) break;
    n += d.size;
  }
  return n;
}

}  // namespace

base::Result<Handshake> buildHandshake(const std::string& token, const AssignResponse& assignment,
                                       const std::string& protocol, int localPort) {
  if (!fitsInField(token)) {
    return fatalError(base::Error(
        "the token holds white space or a control character and cannot be sent to the server"));
  }
  if (!fitsInField(assignment.Subdomain)) {
    return fatalError(base::Error("the assigned subdomain " + base::quote(assignment.Subdomain) +
                                  " holds white space or a control character"));
  }
  // Built without the token so that forLog can be logged. Example: subdomain "demo", protocol
  // "http", ports 3000 and 0 give "subdomain=demo type=http local_port=3000 public_port=0".
  std::string rest = "subdomain=" + assignment.Subdomain + " type=" + protocol +
                     " local_port=" + std::to_string(localPort) +
                     " public_port=" + std::to_string(assignment.PublicPort);
  return Handshake{"token=" + token + " " + rest + "\n", rest};
}

std::string_view trimSpace(std::string_view s) {
  s.remove_prefix(leadingSpace(s));
  s.remove_suffix(trailingSpace(s));
  return s;
}

base::Result<std::string> interpretReply(std::string_view trimmedReply,
                                         const std::string& assignedURL) {
  constexpr std::string_view kRefusal = "error:";
  constexpr std::string_view kRefusalWithBlank = "error: ";
  if (trimmedReply.starts_with(kRefusal)) {
    std::string_view reason = trimmedReply;
    // The reason is cut only after "error: " with its blank. Example: "error: busy" gives "busy",
    // but "error:busy" keeps its whole text as the message.
    if (reason.starts_with(kRefusalWithBlank)) reason.remove_prefix(kRefusalWithBlank.size());
    return fatalError(base::Error(std::string(reason)));
  }
  // An empty reply means the server accepted and names no other URL.
  if (trimmedReply.empty()) return assignedURL;
  return std::string(trimmedReply);
}

}  // namespace quorvane::tunnel
