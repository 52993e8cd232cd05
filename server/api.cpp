/*
 * Routes HTTP requests by path and method to handlers that build JSON or HTML responses. /log
 * reads a JSON body. Every other route parses a form from the body for POST, or from the query
 * string otherwise, and a malformed form gets 400. Handlers check tokens through
 * Accounts::emailFor and hand the work to Accounts and Tunnels. A known path with the wrong method
 * gets 405 and any other path 404.
 */
#include "server/api.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "server/crypto.h"

namespace quorvane::server {
namespace {

using base::Json;

Response json(int status, const Json& body) {
  Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Response jsonError(int status, std::string_view message) {
  return json(status, Json{{"error", message}});
}

// Only the title is escaped here; content goes in as given, so callers escape client text in it.
Response html(int status, std::string_view title, const std::string& content) {
  Response r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
           "</title><style>body{font-family:sans-serif;max-width:36em;margin:4em auto}"
           "input{font-size:1em;padding:.3em}</style></head><body><h1>" +
           htmlEscape(title) + "</h1>" + content + "</body></html>\n";
  return r;
}

// Strips one leading v or V, cuts at the first '-' or '+', then reads numbers separated by dots:
// "v1.2.3-rc1" gives {1,2,3}. An empty text, "1.", "1..2" and "1.x" give none.
std::optional<std::vector<long>> versionParts(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));  // pre-release and build texts are not compared
  std::vector<long> parts;
  while (true) {
    long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc()) return std::nullopt;
    parts.push_back(n);
    v.remove_prefix(static_cast<std::size_t>(end - v.data()));
    if (v.empty()) return parts;
    if (v.front() != '.') return std::nullopt;
    v.remove_prefix(1);
  }
}

std::string signInForm(const std::string& code, std::string_view error) {
  std::string out;
  if (!error.empty()) out += "<p style=\"color:#b00\">" + htmlEscape(error) + "</p>";
  out += "<p>Enter your e-mail address to sign in or register, then return to the terminal.</p>"
         "<form method=\"post\" action=\"/auth/link\">"
         "<input type=\"hidden\" name=\"device_code\" value=\"" + htmlEscape(code) + "\">"
         "<input type=\"email\" name=\"email\" required autofocus placeholder=\"you@example.com\"> "
         "<button type=\"submit\">Approve</button></form>";
  return out;
}

std::string bearerToken(const RequestHead& head) {
  std::string_view auth = head.header("Authorization").value_or("");
  // The scheme is compared case-insensitively; the rest is taken as it stands, without trimming.
  if (base::toLower(auth.substr(0, 7)) != "bearer ") return {};
  return std::string(auth.substr(7));
}

// A client-supplied text made safe for one log line: quoted, with control characters escaped.
std::string logSafe(std::string_view text) {
  // The text is cut to 300 characters before quoting, and "..." goes after the closing quote.
  constexpr std::size_t kMax = 300;
  return base::quote(text.substr(0, kMax)) + (text.size() > kMax ? "..." : "");
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  std::optional<std::vector<long>> pa = versionParts(a);
  std::optional<std::vector<long>> pb = versionParts(b);
  // An unparsable version ranks below a parsable one, and two unparsable versions compare equal.
  if (!pa || !pb) return !pa && !pb ? 0 : (!pa ? -1 : 1);
  // Missing parts count as zero, so "1.2" equals "1.2.0" and is below "1.2.1".
  for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    long x = i < pa->size() ? (*pa)[i] : 0;
    long y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Api::Api(Accounts& accounts, Tunnels& tunnels, const ServerOptions& options, LogLine log)
    : accounts_(accounts), tunnels_(tunnels), options_(options), log_(std::move(log)) {}

Response Api::handle(const RequestHead& head, std::string_view body,
                     Accounts::Clock::time_point now) {
  const std::string path = head.path();
  const bool post = head.method == "POST";
  const bool get = head.method == "GET" || head.method == "HEAD";
  // /log is handled before form parsing because its body is JSON, not form data.
  if (path == "/log" && post) return clientLog(body);
  base::Result<Form> form = parseForm(post ? body : std::string_view(head.query()));
  if (!form) return jsonError(400, "malformed form data");
  if (post) {
    if (path == "/tunnels/assign") return assign(*form);
    if (path == "/auth/guest") return guest(*form);
    if (path == "/auth/device_code") return deviceCode(*form, now);
    if (path == "/auth/device_token") return deviceToken(*form, now);
    if (path == "/auth/link") return approve(*form, now);
    if (path == "/dashboard") return dashboard(head, *form);
  }
  if (get) {
    if (path == "/auth/link") return linkPage(head, now);
    if (path == "/dashboard") return dashboard(head, {});
  }
  // Only these paths get 405 for another method, for example GET /tunnels/assign.
  static const std::vector<std::string> kKnown = {"/tunnels/assign", "/auth/guest",
                                                  "/auth/device_code", "/auth/device_token",
                                                  "/auth/link", "/log", "/dashboard"};
  for (const std::string& known : kKnown) {
    if (path == known) return jsonError(405, "method not allowed");
  }
  return jsonError(404, "not found");
}

Response Api::assign(const Form& form) {
  const std::string version = formValue(form, "version");
  // An empty version comes with re-assignments, which the first request already checked.
  if (!options_.minVersion.empty() && !version.empty() &&
      compareVersions(version, options_.minVersion) < 0) {
    return json(426, Json{{"error", "client version " + version + " is no longer supported"},
                          {"min_version", options_.minVersion}});
  }
  const std::string token = formValue(form, "token");
  // An empty or unknown token is refused before Tunnels is asked for anything.
  if (!accounts_.emailFor(token)) return jsonError(401, "invalid or unknown token");
  base::Result<Assignment> a =
      tunnels_.assign(token, formValue(form, "name"), formValue(form, "type"));
  if (!a) {
    // A conflict is recognised only by this wording in the error text; any other text gives 400.
    bool inUse = a.error().text().find("already in use") != std::string::npos;
    return jsonError(inUse ? 409 : 400, a.error().text());
  }
  log_("assigned " + a->subdomain + " (" + std::string(typeName(a->type)) + ") " + a->publicUrl);
  return json(200, Json{{"server_addr", options_.advertisedTunnelHost() + ":" +
                                            std::to_string(options_.tunnelPort)},
                        {"subdomain", a->subdomain},
                        {"public_port", a->publicPort},
                        {"public_url", a->publicUrl},
                        {"message", ""}});
}

Response Api::guest(const Form& form) {
  const std::string fingerprint = formValue(form, "fingerprint");
  if (!isFingerprint(fingerprint))
    return jsonError(400, "fingerprint must be 64 lower-case hex digits");
  IssuedToken issued = accounts_.issueGuest(fingerprint);
  return json(200, Json{{"api_token", issued.token}, {"email", issued.email}});
}

Response Api::deviceCode(const Form& form, Accounts::Clock::time_point now) {
  base::Status s = accounts_.registerCode(formValue(form, "device_code"), now);
  if (!s) return jsonError(400, s.error().text());
  // The lifetime is reported in whole seconds, truncated.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.deviceCodeLifetime);
  return json(201, Json{{"expires_in", seconds.count()}});
}

Response Api::deviceToken(const Form& form, Accounts::Clock::time_point now) {
  Accounts::Poll poll = accounts_.pollCode(formValue(form, "device_code"), now);
  // Ready gives 200 with the token and Pending gives 428. Gone covers unknown, expired and already
  // exchanged codes and falls through to 410.
  switch (poll.state) {
    case Accounts::PollState::Ready:
      log_("signed in " + logSafe(poll.issued.email));
      return json(200, Json{{"api_token", poll.issued.token}, {"email", poll.issued.email}});
    case Accounts::PollState::Pending:
      return jsonError(428, "authorization_pending");
    case Accounts::PollState::Gone:
      break;
  }
  return jsonError(410, "expired_token");
}

Response Api::linkPage(const RequestHead& head, Accounts::Clock::time_point now) {
  base::Result<Form> query = parseForm(head.query());
  // A malformed query yields an empty code, which codeValid refuses, so the page shows as expired.
  const std::string code = query ? formValue(*query, "device_code") : std::string();
  if (!accounts_.codeValid(code, now))
    return html(410, "Sign-in link expired", "<p>Run the login in your terminal again.</p>");
  return html(200, "Sign in to quorvane", signInForm(code, ""));
}

Response Api::approve(const Form& form, Accounts::Clock::time_point now) {
  const std::string code = formValue(form, "device_code");
  const std::string email = formValue(form, "email");
  base::Status s = accounts_.approveCode(code, email, now);
  // On failure the form is shown again with the error, and the hidden field keeps the same code.
  if (!s) return html(400, "Sign in to quorvane", signInForm(code, s.error().text()));
  return html(200, "Signed in",
              "<p>Signed in as <b>" + htmlEscape(email) +
                  "</b>. You can close this page and return to the terminal.</p>");
}

Response Api::clientLog(std::string_view body) {
  base::Result<Json> doc = base::decodeWhole(body);
  if (!doc || !doc->is_object()) return jsonError(400, "body must be a JSON object");
  std::string token, level, message;
  base::JsonObjectReader reader(*doc);
  reader.text("token", token).text("level", level).text("message", message);
  // A member present with a type the reader refuses ends the request here with the reader's error.
  if (!reader.status()) return jsonError(400, reader.status().error().text());
  std::optional<std::string> email = accounts_.emailFor(token);
  if (!email) return jsonError(401, "invalid or unknown token");
  const Json* metadata = base::findMember(*doc, "metadata");
  // Every client-supplied field goes through logSafe; metadata is first serialised back to JSON.
  log_("client " + logSafe(*email) + " " + logSafe(level) + " " + logSafe(message) +
       (metadata != nullptr ? " " + logSafe(metadata->dump()) : ""));
  return json(200, Json::object());
}

Response Api::dashboard(const RequestHead& head, const Form& form) {
  std::string token = formValue(form, "token");
  // A form token comes first, then the Authorization bearer token; GET passes an empty form, so
  // only the header applies.
  if (token.empty()) token = bearerToken(head);
  const std::string tokenForm =
      "<form method=\"post\" action=\"/dashboard\"><input type=\"password\" name=\"token\" "
      "placeholder=\"API token\" required> <button type=\"submit\">Show my tunnels</button></form>";
  if (token.empty()) return html(200, "quorvane dashboard", tokenForm);
  std::optional<std::string> email = accounts_.emailFor(token);
  if (!email) return html(401, "quorvane dashboard", "<p>Unknown token.</p>" + tokenForm);
  std::string rows;
  // Live tunnels are looked up by the token's SHA-256 digest, the same form Accounts stores.
  for (const LiveTunnel* t : tunnels_.liveFor(sha256Hex(token))) {
    const std::string& url = t->assignment.publicUrl;
    rows += "<tr><td>" + htmlEscape(t->assignment.subdomain) + "</td><td>" +
            std::string(typeName(t->assignment.type)) + "</td><td><a href=\"" + htmlEscape(url) +
            "\">" + htmlEscape(url) + "</a></td></tr>";
  }
  if (rows.empty()) rows = "<tr><td colspan=\"3\">No live tunnels.</td></tr>";
  return html(200, "quorvane dashboard",
              "<p>Signed in as " + htmlEscape(*email) +
                  "</p><table><tr><th>Subdomain</th><th>Type</th><th>Public URL</th></tr>" +
                  rows + "</table>");
}

}  // namespace quorvane::server
