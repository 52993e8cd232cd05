#include "display/probe.h"

#include <asio.hpp>

#include "base/text.h"
#include "debuglog/debuglog.h"
#include "net/http_client.h"

namespace quorvane::display {
namespace {

using base::Error;
using base::Status;

constexpr int kDefaultTLSPort = 8443;

// Splits "host:port" / "[v6]:port". Errors read like the dial errors they stand in for.
base::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& address) {
  auto fail = [&](const std::string& why) { return Error("address " + address + ": " + why); };
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  // An empty host would dial this machine and call a public URL ready that is not.
  if (host.empty()) return fail("missing host in address");
  if (port.empty()) return fail("missing port in address");
  return std::pair{host, port};
}

bool pingHTTP(const ProbeClient& client, const ProbeURL& url) {
  base::Result<net::HttpResponse> response = [&]() -> base::Result<net::HttpResponse> {
    // The HTTP client would also read file:, ftp: and other URLs; a probe only speaks HTTP.
    if (url.scheme != "http" && url.scheme != "https") {
      return Error("Get " + base::quote(url.text) + ": unsupported protocol scheme " +
                   base::quote(url.scheme));
    }
    return net::get(url.text, {.timeout = client.timeout, .maxBodyBytes = 1});
  }();
  std::string shown = url.redacted();
  if (!response) {
    std::string error = response.error().text();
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

bool isHTTPProtocol(const std::string& protocol) {
  return base::toLower(protocol).starts_with("http");
}

bool pingOnce(const ProbeClient& client, const ProbeURL& url, const std::string& protocol) {
  if (isHTTPProtocol(protocol)) return pingHTTP(client, url);
  return pingTCP(client, probeAddress(url, protocol));
}

std::string probeAddress(const ProbeURL& url, const std::string& protocol) {
  bool hasPort = url.host.starts_with('[')
                     ? url.host.find("]:") != std::string::npos
                     : url.host.find(':') != std::string::npos;
  if (hasPort || url.host.empty() || base::toLower(protocol) != "tls") return url.host;
  return url.host + ":" + std::to_string(kDefaultTLSPort);
}

Status tcpConnect(const std::string& address, std::chrono::milliseconds limit) {
  auto hostPort = splitHostPort(address);
  if (!hostPort) return Error("dial tcp: " + hostPort.error().text());
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket socket(io);
  asio::steady_timer timer(io, limit);
  asio::error_code result;
  bool finished = false;
  bool timedOut = false;
  auto finish = [&](const asio::error_code& ec) {
    result = ec;
    finished = true;
    timer.cancel();
  };
  resolver.async_resolve(hostPort->first, hostPort->second,
                         [&](const asio::error_code& ec, asio::ip::tcp::resolver::results_type r) {
                           if (ec || timedOut) return finish(ec);
                           asio::async_connect(socket, r, [&](const asio::error_code& e, auto&&) {
                             finish(e);
                           });
                         });
  timer.async_wait([&](const asio::error_code& ec) {
    if (ec || finished) return;
    timedOut = true;
    resolver.cancel();
    asio::error_code ignored;
    socket.close(ignored);
  });
  // A name lookup under way cannot be interrupted; the system resolver's own limits bound it.
  io.run();
  if (timedOut) return Error("dial tcp " + address + ": i/o timeout", base::ErrorKind::Timeout);
  if (result) return Error("dial tcp " + address + ": " + result.message());
  return {};
}

}  // namespace quorvane::display
