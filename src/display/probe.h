#pragma once
// One readiness probe of a public URL: an HTTP GET for web kinds, a TCP connect for the others.
// Blocking; runs on the probe thread, never on the network thread.
#include <chrono>
#include <string>

#include "base/error.h"
#include "display/probe_url.h"

namespace quorvane::display {

struct ProbeClient {
  // Limit of one probe, name lookup and connect included.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

// Web kinds: "http", "https" or anything starting with "http", in any case.
bool isHTTPProtocol(const std::string& protocol);

// True when the URL answered: any HTTP status (redirects are not followed), or an accepted TCP
// connection. Failures only go to the debug log.
bool pingOnce(const ProbeClient& client, const ProbeURL& url, const std::string& protocol);

// The TCP address a probe of a non-web kind dials: the URL's host and port. A "tls" tunnel's
// URL without a port gets the service's TLS port 8443; other kinds have no port to assume.
std::string probeAddress(const ProbeURL& url, const std::string& protocol);

// TCP connect to "host:port" ("[v6]:port" for IPv6) within `limit`; closed again at once.
base::Status tcpConnect(const std::string& address, std::chrono::milliseconds limit);

}  // namespace quorvane::display
