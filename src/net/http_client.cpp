/*
 * Sends one blocking HTTP request per call through a fresh libcurl easy handle. postForm() first
 * encodes its fields with encodeForm() and escape(), and every entry point ends in perform(),
 * which sets the options, runs the transfer and turns libcurl's outcome into a Result. Response
 * bytes pass through writeBody() into a BodySink that caps or refuses the body. The only state
 * shared between calls is libcurl's one-time global initialisation.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quorvane::net {
namespace {

using base::Error;
using base::Result;

// curl_global_init is not thread-safe, so call_once runs it once per process, from whichever
// thread asks first.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Requests that nobody waits for (debug mirror, readiness probe) may still be inside OpenSSL
// when the process exits; OpenSSL's own exit-time clean-up would free its state under them and
// crash the exit. The system reclaims it anyway. This must be the process's first OpenSSL call
// (anything earlier, a digest included, registers the clean-up), hence a start-up initialiser.
[[maybe_unused]] const int kNoOpenSslExitCleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A limit of zero keeps the whole body. headersOnly refuses every body byte.
struct BodySink {
  std::string* body;
  std::size_t limit;
  bool headersOnly;
};

// Returning fewer bytes than given makes libcurl abort with CURLE_WRITE_ERROR, which is how
// headersOnly ends the transfer. Otherwise the whole chunk is reported as taken so the transfer
// goes on, and only what fits under the limit is kept. For example, with limit 10, 8 bytes already
// kept and a 5-byte chunk, keep is 2.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * count;
  if (sink->headersOnly) return 0;  // stops the transfer; perform() counts it as an answer
  std::size_t keep = n;
  if (sink->limit != 0) keep = std::min(n, sink->limit - std::min(sink->limit, sink->body->size()));
  sink->body->append(data, keep);
  return n;
}

void applyTrustSettings(CURL* curl) {
  // An empty variable counts as unset.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  }
}

// Unreserved characters pass unchanged, a space becomes '+', and every other byte becomes %XX in
// upper-case hex. For example, "a&b c" gives "a%26b+c".
std::string escape(const std::string& s) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One request. `body` is null for GET. The error text names the method and URL, then libcurl's
// own description of what went wrong.
Result<HttpResponse> perform(const char* method, const std::string& url, const std::string* body,
                             const char* contentType, const HttpOptions& options) {
  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::string where = std::string(method) + " \"" + url + "\"";
  if (!curl) return Error(where + ": cannot create HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  BodySink sink{&response.body, options.maxBodyBytes, options.headersOnly};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when calls run on
  // several threads at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // An empty string offers every encoding libcurl supports, and libcurl decodes the body before
  // writeBody sees it.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  if (options.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  applyTrustSettings(c);
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy the body, so `body` must outlive curl_easy_perform. The header list
    // likewise stays alive in `headers` until the function returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    std::string header = std::string("Content-Type: ") + contentType;
    headers.reset(curl_slist_append(nullptr, header.c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  CURLcode rc = curl_easy_perform(c);
  // The write error that writeBody causes under headersOnly is the expected end of such a request,
  // not a failure.
  if (rc == CURLE_WRITE_ERROR && options.headersOnly) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    Error e(where + ": " + detail,
            rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::Timeout : base::ErrorKind::Other);
    return e;
  }
  // The status is read only after a successful transfer. Failed requests return before it.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

std::string encodeForm(FormFields fields) {
  // The sort compares keys only and is stable, so fields that share a key keep their given order.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += escape(key) + '=' + escape(value);
  }
  return out;
}

base::Result<HttpResponse> postForm(const std::string& url, FormFields fields,
                                    const HttpOptions& options) {
  std::string body = encodeForm(std::move(fields));
  return perform("Post", url, &body, "application/x-www-form-urlencoded", options);
}

base::Result<HttpResponse> postJson(const std::string& url, const std::string& json,
                                    const HttpOptions& options) {
  return perform("Post", url, &json, "application/json", options);
}

base::Result<HttpResponse> get(const std::string& url, const HttpOptions& options) {
  return perform("Get", url, nullptr, nullptr, options);
}

}  // namespace quorvane::net

