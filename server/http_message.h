#pragma once
// HTTP/1.1 request heads and responses, as far as this server needs them: parsing is bounded
// and never reads past the head it is given.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvane::server {

inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderCount = 100;

struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query
  int minorVersion = 1;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive), trimmed; none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  std::string path() const;   // target up to '?'
  std::string query() const;  // after '?', may be empty
  bool keepAlive() const;
};

// Where the head ends in `buffer` (one past the blank line), or none while it is incomplete.
// A head longer than kMaxHeadBytes is an error.
base::Result<std::optional<std::size_t>> findHeadEnd(std::string_view buffer);
// Parses a complete head (as delimited by findHeadEnd).
base::Result<RequestHead> parseHead(std::string_view head);

// The request body length from Content-Length (0 when absent); chunked bodies are refused.
base::Result<std::size_t> bodyLength(const RequestHead& head, std::size_t limit);

// application/x-www-form-urlencoded fields, decoded; a malformed escape is an error.
using Form = std::vector<std::pair<std::string, std::string>>;
base::Result<Form> parseForm(std::string_view text);
// The first value of `key`, empty when absent.
std::string formValue(const Form& form, std::string_view key);

// The first label of a Host header value (port removed, lower-cased): "a.b:80" gives "a".
std::string hostFirstLabel(std::string_view host);

std::string htmlEscape(std::string_view text);

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  bool close = false;  // ask the peer to close after this response
};

std::string serialize(const Response& response);
// A complete error reply for the public listeners, with a small HTML page.
std::string htmlErrorPage(int status, std::string_view message);

}  // namespace quorvane::server
