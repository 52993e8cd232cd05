#include "auth/token_response.h"

#include <regex>

namespace quorvane::auth {
namespace {

using Iter = std::string_view::const_iterator;

// End of the value that starts at `it`: a string up to its closing quote (or the end of a cut-off
// text), anything else up to the next delimiter.
Iter valueEnd(Iter it, Iter end) {
  if (it == end) return it;
  if (*it != '"') {
    while (it != end && std::string_view(",}] \t\r\n").find(*it) == std::string_view::npos) ++it;
    return it;
  }
  for (++it; it != end; ++it) {
    if (*it == '\\') {
      if (++it == end) return it;
    } else if (*it == '"') {
      return ++it;
    }
  }
  return it;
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
    it = m[0].second;
    Iter end = valueEnd(it, body.end());
    std::string_view value = body.substr(static_cast<std::size_t>(it - body.begin()),
                                          static_cast<std::size_t>(end - it));
    // An empty or null value is kept: it is what a "missing token" failure needs to show.
    if (value == "\"\"" || value == "null" || value.empty()) {
      out += value;
    } else {
      out += value.front() == '"' ? "\"***\"" : "***";
    }
    it = end;
  }
  out.append(it, body.end());
  return out;
}

base::Error withoutExcerpt(const base::Error& decodeError) {
  const std::string& text = decodeError.text();
  std::size_t cut = text.find("; last read:");
  if (cut == std::string::npos) return decodeError;
  return base::Error(text.substr(0, cut));
}

}  // namespace quorvane::auth
