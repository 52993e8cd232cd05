#include "auth/token_response.h"

#include <algorithm>
#include <regex>

namespace quorvane::auth {
namespace {

using Iter = std::string_view::const_iterator;

struct MaskedValue {
  std::size_t length;       // bytes of the original value
  std::string_view masked;  // what stands in its place
};

// The value at the start of `rest`: a string up to its closing quote (or the end of a cut-off
// text), anything else up to the next delimiter. Empty and null values are kept: they are what a
// "missing token" failure needs to show.
MaskedValue maskValue(std::string_view rest) {
  if (rest.empty() || rest.front() != '"') {
    std::size_t n = std::min(rest.find_first_of(",}] \t\r\n"), rest.size());
    std::string_view value = rest.substr(0, n);
    return {n, value.empty() || value == "null" ? value : std::string_view("***")};
  }
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '\\') {
      ++i;
    } else if (rest[i] == '"') {
      return {i + 1, i == 1 ? std::string_view("\"\"") : std::string_view("\"***\"")};
    }
  }
  return {rest.size(), "\"***"};
}

}  // namespace

base::Result<TokenResponse> readTokenResponse(const base::Json& doc) {
  TokenResponse r;
  base::Status read = base::JsonObjectReader(doc).text("api_token", r.APIToken).text("email", r.Email).status();
  if (!read) return read.error();
  return r;
}

std::string maskToken(std::string_view body) {
  static const std::regex key(R"re("api_token"\s*:\s*)re", std::regex::icase);
  std::string out;
  Iter it = body.begin();
  std::match_results<Iter> m;
  while (std::regex_search(it, body.end(), m, key)) {
    out.append(it, m[0].second);
    MaskedValue value = maskValue(body.substr(static_cast<std::size_t>(m[0].second - body.begin())));
    out += value.masked;
    it = m[0].second + static_cast<std::ptrdiff_t>(value.length);
  }
  out.append(it, body.end());
  return out;
}

}  // namespace quorvane::auth
