/*
 * Posts a form to BaseURL + "/tunnels/assign" and sorts the reply into one of five outcomes. A
 * transport failure comes back wrapped but not fatal. Status 426 becomes a fatal "client outdated"
 * error. An undecodable body becomes a plain error. A non-empty "error" field becomes a fatal
 * refusal. Anything else is the assignment. No status code other than 426 is checked, so the body
 * alone decides every other case.
 */
#include "tunnel/assign.h"

#include "base/json.h"
#include "debuglog/debuglog.h"
#include "net/http_client.h"

namespace quorvane::tunnel {
namespace {

using base::Error;
using base::Result;

// Builds the text for status 426. The minimum version is included only when the body decodes as
// JSON and "min_version" reads cleanly. Example: version "1.2" with {"min_version":"1.5"} gives
// "client outdated (current: 1.2, minimum: 1.5)" followed by the link.
Error outdated(const config::Config& cfg, const std::string& version, const std::string& body) {
  std::string dashboardURL = cfg.BaseURL + "/dashboard";
  // Underlined bright red text that is also a terminal hyperlink to the dashboard.
  std::string redLink = "\033[4;91m\033]8;;" + dashboardURL + "\a" + dashboardURL +
                        "\033]8;;\a\033[0m";
  std::string minVersion;
  Result<base::Json> doc = base::decodeFirstValue(body);
  if (doc) {
    std::string ignoredError;
    base::JsonObjectReader reader(*doc);
    reader.text("error", ignoredError).text("min_version", minVersion);
    // A reader failure, such as a field of the wrong type, discards any partly read version, so
    // the shorter message is used.
    if (!reader.status()) minVersion.clear();
  }
  // The error is wrapped as fatal either way, so the outdated client is never retried.
  if (minVersion.empty()) return fatalError(Error("client outdated. Please update at: " + redLink));
  return fatalError(Error("client outdated (current: " + version + ", minimum: " + minVersion +
                          ")\n\nPlease update at: " + redLink));
}

Result<AssignResponse> decodeAssignment(const std::string& body) {
  Result<base::Json> doc = base::decodeFirstValue(body);
  if (!doc) return doc.error();
  AssignResponse a;
  base::JsonObjectReader reader(*doc);
  reader.text("server_addr", a.ServerAddr)
      .text("subdomain", a.Subdomain)
      .integer("public_port", a.PublicPort)
      .text("public_url", a.PublicURL)
      .text("message", a.Message)
      .text("error", a.Error);
  // One field of the wrong type fails the whole decode, even if the other fields read cleanly.
  if (!reader.status()) return reader.status().error();
  return a;
}

Error refusal(const std::string& text) {
  std::string message = text;
  // The hint is added only when this substring appears. Example: "name demo already in use" ends
  // with the try-again line, while any other refusal text is passed through unchanged.
  if (text.find("already in use") != std::string::npos) {
    message += "\n\nTry again in a minute or choose a different name.";
  }
  return fatalError(Error(std::move(message)));
}

}  // namespace

Result<AssignResponse> assignTunnel(const config::Config& cfg, const std::string& token,
                                    const std::string& domain, const std::string& version,
                                    const std::string& protocol,
                                    std::chrono::milliseconds timeLimit) {
  std::string apiURL = cfg.BaseURL + "/tunnels/assign";
  net::FormFields form{{"token", token}, {"name", domain}, {"version", version}, {"type", protocol}};
  debuglog::Debug("assigning tunnel",
                  {{"api_url", apiURL}, {"domain", domain}, {"protocol", protocol}});

  Result<net::HttpResponse> reply = net::postForm(apiURL, std::move(form), {.timeout = timeLimit});
  if (!reply) {
    debuglog::Error("assign request failed", {{"error", reply.error().text()}});
    // Not marked fatal, unlike the 426 and refusal paths, so the caller can still treat this as a
    // passing failure.
    return Error::wrap("cannot reach " + apiURL, reply.error());
  }
  if (reply->status == 426) return outdated(cfg, version, reply->body);

  Result<AssignResponse> assigned = decodeAssignment(reply->body);
  if (!assigned) {
    debuglog::Error("invalid response from server", {{"error", assigned.error().text()}});
    // The decoder's own error is only logged; the returned text stays generic and is not fatal.
    return Error("invalid response from server");
  }
  if (!assigned->Error.empty()) {
    debuglog::Error("assign error", {{"error", assigned->Error}});
    return refusal(assigned->Error);
  }
  debuglog::Debug("assign response", {{"server_addr", assigned->ServerAddr},
                                      {"subdomain", assigned->Subdomain},
                                      {"public_port", assigned->PublicPort},
                                      {"public_url", assigned->PublicURL}});
  return assigned;
}

}  // namespace quorvane::tunnel
