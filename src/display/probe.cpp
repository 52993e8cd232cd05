/*
 * Checks whether a tunnel's public address answers. Protocols starting with "http" get a
 * headers-only GET of the URL; all others get a plain TCP connect to an address derived from the
 * URL, where a TLS host without a port gets the default port. Each attempt logs its outcome
 * through the debug log and returns a bool. tcpConnect runs its own io_context on the calling
 * thread, bounded by a deadline.
 */
#include "display/probe.h"

#include <asio.hpp>

#include "base/text.h"
#include "debuglog/debuglog.h"
#include "net/deadline.h"
#include "net/http_client.h"
#include "net/tcp_connect.h"

namespace quorvane::display {
namespace {

using base::Error;
using base::Status;

// Added only for the "tls" protocol when the host carries no port.
constexpr int kDefaultTLSPort = 8443;

bool pingHTTP(const ProbeClient& client, const ProbeURL& url) {
  base::Result<net::HttpResponse> response = [&]() -> base::Result<net::HttpResponse> {
    // The HTTP client would also read file:, ftp: and other URLs; a probe only speaks HTTP.
    if (url.scheme != "http" && url.scheme != "https") {
      return Error("Get " + base::quote(url.text) + ": unsupported protocol scheme " +
                   base::quote(url.scheme));
    }
    return net::get(url.text, {.timeout = client.timeout, .headersOnly = true});
  }();
  // The logged URL and error use the redacted form, so the full URL text does not reach the log.
  std::string shown = url.redacted();
  if (!response) {
    std::string error = response.error().text();
    // Only the first occurrence is replaced, and only when redaction changed the text.
    if (std::size_t at = error.find(url.text); at != std::string::npos && shown != url.text) {
      error.replace(at, url.text.size(), shown);
    }
    debuglog::Log("debug", "dns ping failed", {{"url", shown}, {"error", error}});
    return false;
  }
  debuglog::Log("debug", "dns ping succeeded",
                {{"url", shown}, {"status", static_cast<std::int64_t>(response->status)}});
  return true;
}

bool pingTCP(const ProbeClient& client, const std::string& address) {
  if (Status s = tcpConnect(address, client.timeout); !s) {
    debuglog::Log("debug", "dns ping failed", {{"host", address}, {"error", s.error().text()}});
    return false;
  }
  debuglog::Log("debug", "dns ping succeeded", {{"host", address}});
  return true;
}

}  // namespace

// A case-insensitive prefix test, so "http", "HTTPS" and any name starting with those letters take
// the HTTP path.
bool isHTTPProtocol(const std::string& protocol) {
  return base::toLower(protocol).starts_with("http");
}

bool pingOnce(const ProbeClient& client, const ProbeURL& url, const std::string& protocol) {
  if (isHTTPProtocol(protocol)) return pingHTTP(client, url);
  return pingTCP(client, probeAddress(url, protocol));
}

std::string probeAddress(const ProbeURL& url, const std::string& protocol) {
  // A bracketed IPv6 host contains colons anyway, so it has a port only with "]:": "[::1]:443" has
  // one and "[::1]" has none.
  bool hasPort = url.host.starts_with('[')
                     ? url.host.find("]:") != std::string::npos
                     : url.host.find(':') != std::string::npos;
  // For "tls" with host "h" and no port the result is "h:8443"; every other protocol, and an empty
  // host, gets the host unchanged.
  if (hasPort || url.host.empty() || base::toLower(protocol) != "tls") return url.host;
  return url.host + ":" + std::to_string(kDefaultTLSPort);
}

Status tcpConnect(const std::string& address, std::chrono::milliseconds limit) {
  base::Result<net::HostPort> where = net::splitHostPort(address);
  if (!where) return Error("dial tcp: " + where.error().text());
  // An empty host would dial this machine and call a public URL ready that is not.
  if (where->host.empty()) {
    return Error("dial tcp: address " + address + ": missing host in address");
  }
  // A private loop on the probe thread: the network thread never waits on a probe.
  asio::io_context io;
  auto connected = asio::co_spawn(
      io,
      net::withDeadline(net::tcpConnect(where->host, where->port), limit,
                        "dial tcp " + address + ": i/o timeout"),
      asio::use_future);
  // run returns once the spawned task has finished, either connected or stopped by the deadline,
  // so the future is ready for get.
  io.run();
  base::Result<asio::ip::tcp::socket> socket = connected.get();
  if (!socket) return socket.error();
  return {};  // the socket closes as it goes
}

}  // namespace quorvane::display
