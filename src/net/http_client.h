#pragma once
// Blocking HTTPS requests to the service (libcurl). Safe to call from any thread; each call uses
// its own handle. Proxy variables are honoured as libcurl does by default; SSL_CERT_FILE and
// SSL_CERT_DIR, when set, replace the default trusted roots.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvane::net {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpOptions {
  // Whole-request limit; zero means none.
  std::chrono::milliseconds timeout{0};
  // Bytes of the body kept; the rest is read and dropped. Zero keeps everything.
  std::size_t maxBodyBytes = 0;
  // Ends the request once the status and headers are in; the body is never read.
  bool headersOnly = false;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Form post (application/x-www-form-urlencoded); the fields go out in ascending key order.
base::Result<HttpResponse> postForm(const std::string& url, FormFields fields,
                                    const HttpOptions& options = {});
// POST of a JSON text with Content-Type "application/json".
base::Result<HttpResponse> postJson(const std::string& url, const std::string& json,
                                    const HttpOptions& options = {});
// GET without following redirects.
base::Result<HttpResponse> get(const std::string& url, const HttpOptions& options = {});

// "a=1&b=x+y": fields sorted by key, each part escaped as a form value.
std::string encodeForm(FormFields fields);

}  // namespace quorvane::net
