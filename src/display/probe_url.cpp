/*
 * Turns a public URL text into a ProbeURL. It records the lower-cased scheme, the user info and
 * host from the authority, and a request-ready text with unsafe bytes percent-escaped.
 * parseProbeURL works outside in: it rejects control characters, splits off the fragment at the
 * first '#', takes the scheme, splits the query at the first '?', then handles either an opaque
 * remainder or an optional "//authority" followed by a path. The fragment, user info, host and
 * path are checked for broken escapes before they are stored or re-escaped, and the first problem
 * found is returned as a "parse" error.
 */
#include "display/probe_url.h"

#include <optional>
#include <string_view>

#include "base/text.h"

namespace quorvane::display {
namespace {

using base::Error;
using base::Result;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

Error parseError(std::string_view raw, const std::string& reason) {
  // Every error reads as in the header: the raw input quoted, then the reason, e.g. parse "x%zz":
  // invalid URL escape "%zz".
  return Error("parse " + base::quote(raw) + ": " + reason);
}

// The first broken percent escape in `s`: "%zz", or a "%" cut short by the end of the text.
std::optional<std::string> badEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A '%' with fewer than two characters after it yields a shorter piece. For "ab%4", i=2 and
    // i+2=4 reaches the size, so "%4" is returned; for a text ending in '%', only "%" is returned.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return std::string(s.substr(i, 3));
    }
    // Skips the two hex digits of a good escape, so "%2541" counts as one escape followed by "41"
    // and is not read twice.
    i += 2;
  }
  return std::nullopt;
}

std::optional<Error> checkEscapes(std::string_view raw, std::string_view part) {
  if (auto bad = badEscape(part)) return parseError(raw, "invalid URL escape " + base::quote(*bad));
  return std::nullopt;
}

// Bytes a request line cannot carry as they are.
std::string escapeUnsafe(std::string_view s) {
  // Space, every control byte, every byte of 0x80 or more and the listed punctuation become %XX in
  // upper-case hex. A space (0x20) gives '%', kHex[2], kHex[0], which is "%20", and 0xC3 gives
  // "%C3". '%' itself passes through unchanged, so escapes that were already valid stay as they
  // are.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x80 || isOneOf(static_cast<char>(c), "\"<>\\^`{|}")) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool validOptionalPort(std::string_view colonPort) {
  // An absent port and a bare ':' both pass, because the digit loop has nothing to check. ":8080"
  // passes and ":80a" fails.
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::optional<Error> checkHost(std::string_view raw, std::string_view host) {
  std::string_view colonPort;
  // For a bracketed host, only what follows the first ']' can be a port. "[::1]:8080" gives
  // ":8080", and "[::1" with no ']' is an error.
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return parseError(raw, "missing ']' in host");
    colonPort = host.substr(close + 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!validOptionalPort(colonPort)) {
    return parseError(raw, "invalid port " + base::quote(colonPort) + " after host");
  }
  if (auto e = checkEscapes(raw, host)) return e;
  for (char c : host) {
    // Bytes of 0x80 or more pass unchecked, and brackets, quotes and '%' are allowed anywhere in
    // the host. The earlier escape check already covers the '%' cases.
    bool allowed = static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c) ||
                   isOneOf(c, "-._~!$&'()*+,;=:[]<>\"%");
    if (!allowed) {
      return parseError(raw, "invalid character " + base::quote(std::string(1, c)) +
                                 " in host name");
    }
  }
  return std::nullopt;
}

std::optional<Error> checkUserinfo(std::string_view raw, std::string_view userinfo) {
  for (char c : userinfo) {
    // '@' is in the allowed set because takeAuthority splits at the last '@', so "a@b@host" gives
    // the user info "a@b".
    if (!isAlpha(c) && !isDigit(c) && !isOneOf(c, "-._:~!$&'()*+,;=%@")) {
      return parseError(raw, "invalid userinfo");
    }
  }
  return checkEscapes(raw, userinfo);
}

// Splits "scheme:rest". A text that does not start with a letter, or that meets a character
// schemes cannot hold before any ':', has no scheme and is all path.
Result<std::string_view> splitScheme(std::string_view raw, std::string_view& rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || isOneOf(c, "+-.")) {
      // A digit or one of "+-." is legal inside a scheme but not as its first character, so "1:2"
      // has no scheme and is treated as a path.
      if (i == 0) return std::string_view{};
      continue;
    }
    // Any other character before a ':' (for example '/' in "/a:b") means there is no scheme, and
    // `rest` is left untouched.
    if (c != ':') return std::string_view{};
    if (i == 0) return parseError(raw, "missing protocol scheme");
    std::string_view scheme = rest.substr(0, i);
    rest.remove_prefix(i + 1);
    return scheme;
  }
  return std::string_view{};
}

// "userinfo@host:port" into the URL's user info and host.
std::optional<Error> takeAuthority(std::string_view raw, std::string_view authority,
                                   ProbeURL& url) {
  std::string_view host = authority;
  // The last '@' separates the user info from the host. Without an '@', the whole authority is the
  // host and the user info stays empty.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    if (auto e = checkUserinfo(raw, url.userinfo)) return e;
  }
  if (auto e = checkHost(raw, host)) return e;
  // The host is stored only after it passes checkHost. On any error the caller drops the whole url
  // anyway.
  url.host = host;
  return std::nullopt;
}

}  // namespace

std::string ProbeURL::redacted() const {
  std::size_t colon = userinfo.find(':');
  // Nothing is hidden unless the user info contains a ':'. A user name alone is kept as it is.
  if (colon == std::string::npos) return text;
  std::string out = text;
  std::string plain = "//" + userinfo + "@";
  if (std::size_t at = out.find(plain); at != std::string::npos) {
    out.replace(at, plain.size(), "//" + userinfo.substr(0, colon) + ":xxxxx@");
  }
  return out;
}

Result<ProbeURL> parseProbeURL(std::string_view raw) {
  for (char c : raw) {
    // Rejects bytes below 0x20 and DEL anywhere in the input, including the parts that are not
    // escaped later.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return parseError(raw, "invalid control character in URL");
    }
  }
  std::string_view rest = raw;
  std::optional<std::string_view> fragment;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is split off first, so a '?' after the '#' stays inside the fragment.
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (auto e = checkEscapes(raw, *fragment)) return *e;
  }
  Result<std::string_view> scheme = splitScheme(raw, rest);
  if (!scheme) return scheme.error();

  ProbeURL url;
  url.scheme = base::toLower(*scheme);
  std::optional<std::string_view> query;
  // The query is cut at the first '?' of what remains after the fragment and the scheme are
  // removed.
  if (std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  std::string text = url.scheme.empty() ? "" : url.scheme + ":";
  if (!url.scheme.empty() && !rest.starts_with('/')) {
    // An opaque remainder is appended as it stands, without escapeUnsafe, and no host is taken
    // from it.
    text += rest;  // opaque, as in "mailto:someone": nothing to take apart
  } else {
    if (url.scheme.empty() && !rest.starts_with('/') &&
        rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return parseError(raw, "first path segment in URL cannot contain colon");
    }
    if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
      std::string_view authority = rest.substr(2);
      std::size_t slash = authority.find('/');
      // With no '/' after the authority, the path is empty. The authority runs to the first '/'
      // (or the end), which is where `slash` points.
      rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
      authority = authority.substr(0, slash);
      if (auto e = takeAuthority(raw, authority, url)) return *e;
      // The authority goes into the text as written, not re-escaped. redacted() relies on this to
      // find the user info.
      text += "//" + std::string(authority);
    }
    if (auto e = checkEscapes(raw, rest)) return *e;
    // The path's escapes are checked before the path is escaped further. escapeUnsafe then leaves
    // those escapes intact.
    text += escapeUnsafe(rest);
  }
  if (query) text += "?" + escapeUnsafe(*query);
  if (fragment) text += "#" + escapeUnsafe(*fragment);
  url.text = std::move(text);
  return url;
}

}  // namespace quorvane::display
