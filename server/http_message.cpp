/*
 * Turns raw request bytes into a RequestHead and builds response text. findHeadEnd finds the
 * head's end in a buffer that grows read by read, and parseHead splits that head into its parts.
 * bodyLength checks Content-Length against a caller's limit, and parseForm decodes a urlencoded
 * body. On the way out, serialize writes each Response with fixed framing headers, and
 * htmlErrorPage builds a closing error reply from it. No function keeps state between calls.
 */
#include "server/http_message.h"

#include <charconv>

#include "base/text.h"

namespace quorvane::server {
namespace {

using base::Error;
using base::Result;

// Strips spaces and tabs at both ends and a trailing CR, so inner spaces in a header value
// survive.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Method names and header names may use only these characters.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::toLower(a) == base::toLower(b);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '+' becomes a space, and '%' must be followed by two hex digits: "a%2Bb" gives "a+b", while
// "%4" or "%zz" is an error. A decoded byte can be any value, NUL included.
Result<std::string> formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      // For "%41" at i=0 the size is 3, so 2 < 3 and both digits exist. For a trailing "%4" the
      // check fails and hi becomes -1.
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Error("malformed form escape");
      out += static_cast<char>(hi * 16 + lo);
      // This skips the two digits, and the loop's ++i then moves past the second one.
      i += 2;
    }
  }
  return out;
}

// Codes missing from this list still serialize, with the phrase "Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// A linear scan where the first match wins. The view points into this head's own string and is
// valid only while the head lives.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// With no '?', find gives npos and substr keeps the whole target.
std::string RequestHead::path() const { return target.substr(0, target.find('?')); }

std::string RequestHead::query() const {
  std::size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

bool RequestHead::keepAlive() const {
  std::string connection = base::toLower(header("Connection").value_or(""));
  if (connection.find("close") != std::string::npos) return false;
  return minorVersion >= 1 || connection.find("keep-alive") != std::string::npos;
}

// A blank line ending within 16 KiB is found even if bytes past it are in the buffer. If there is
// no blank line by 16 KiB, or it ends beyond that, the result is an error. A shorter buffer
// without one just means reading more.
Result<std::optional<std::size_t>> findHeadEnd(std::string_view buffer) {
  std::size_t end = buffer.find("\r\n\r\n");
  if (end != std::string_view::npos && end + 4 <= kMaxHeadBytes) return std::optional(end + 4);
  if (buffer.size() >= kMaxHeadBytes) return Error("request head too large");
  return std::optional<std::size_t>();
}

Result<RequestHead> parseHead(std::string_view head) {
  std::size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) return Error("malformed request line");
  std::string_view line = head.substr(0, lineEnd);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  // Equal positions mean there is only one space, so the version is missing.
  if (sp1 == std::string_view::npos || sp2 == sp1) return Error("malformed request line");
  RequestHead out;
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  // The line splits at its first and last space, so a space inside the target stays in it and is
  // refused here.
  if (out.method.empty() || out.target.empty() || out.target.find(' ') != std::string::npos)
    return Error("malformed request line");
  for (char c : out.method) {
    if (!isTokenChar(c)) return Error("malformed request line");
  }
  if (version == "HTTP/1.1") {
    out.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    out.minorVersion = 0;
  } else {
    return Error("unsupported HTTP version");
  }
  std::size_t pos = lineEnd + 2;
  // A folded continuation line is refused, since it either has no colon or whitespace lands in the
  // name.
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) return Error("malformed header");
    // The head from findHeadEnd ends with CRLFCRLF, so the loop stops here.
    if (end == pos) break;  // the blank line
    std::string_view field = head.substr(pos, end - pos);
    std::size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Error("malformed header");
    for (char c : field.substr(0, colon)) {
      if (!isTokenChar(c)) return Error("malformed header");
    }
    // The check runs before adding, so 100 headers are kept and a 101st is an error.
    if (out.headers.size() == kMaxHeaderCount) return Error("too many headers");
    out.headers.emplace_back(std::string(field.substr(0, colon)),
                             std::string(trim(field.substr(colon + 1))));
    pos = end + 2;
  }
  return out;
}

// Any Transfer-Encoding is refused, whatever its value. Only the first Content-Length is read, and
// text like "12abc", "-1" or "" is refused. With a limit of 65536, a Content-Length of 70000 is an
// error.
Result<std::size_t> bodyLength(const RequestHead& head, std::size_t limit) {
  if (head.header("Transfer-Encoding")) return Error("chunked request bodies are not supported");
  std::optional<std::string_view> text = head.header("Content-Length");
  if (!text) return std::size_t{0};
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return Error("invalid Content-Length");
  if (n > limit) return Error("request body too large");
  return n;
}

// "a=1&&b" gives ("a","1") and ("b",""). Empty parts are skipped, a part without '=' gets an empty
// value, and repeated keys are kept in order.
Result<Form> parseForm(std::string_view text) {
  Form form;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    Result<std::string> key = formDecode(part.substr(0, eq));
    Result<std::string> value =
        formDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) return Error("malformed form");
    form.emplace_back(std::move(*key), std::move(*value));
  }
  return form;
}

// The match is exact and case-sensitive. An absent key and an empty value both return "".
std::string formValue(const Form& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return {};
}

// "Foo.Example.com:443" gives "foo", and "localhost:8080" gives "localhost".
std::string hostFirstLabel(std::string_view host) {
  host = trim(host);
  std::size_t end = host.find_first_of(".:");
  return base::toLower(host.substr(0, end));
}

// Escaping these five characters makes the result usable in text and in attribute values under
// either quote.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Content-Length always comes from the body size, and no-store is always sent. Connection: close
// is added only when close is set.
std::string serialize(const Response& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    reasonPhrase(response.status) + "\r\n";
  out += "Content-Type: " + response.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  if (response.close) out += "Connection: close\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

// Sets close so the peer drops the connection after the page. The message is escaped, and the
// status appears in both the title and the heading.
std::string htmlErrorPage(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.close = true;
  r.body = "<!doctype html><html><head><title>" + std::to_string(status) +
           "</title></head><body><h1>" + std::to_string(status) + " " + reasonPhrase(status) +
           "</h1><p>" + htmlEscape(message) + "</p></body></html>\n";
  return serialize(r);
}

}  // namespace quorvane::server
