/*
 * Turns the command line into ServerOptions. parseArgs starts from the struct defaults plus a
 * state directory under HOME, then looks up each argument's name in a table of setters. Each
 * setter parses and range-checks its value before storing it. Ports, port ranges and millisecond
 * limits all go through parseNumber, so every numeric error names the flag and the allowed range.
 * The first failing argument stops parsing with its error, and --help stops it with no options at
 * all.
 */
#include "server/options.h"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>

#include "build_settings.h"

namespace quorvane::server {
namespace {

using base::Error;
using base::Result;

// from_chars must consume the whole text, so "80x", "", " 80" and "-1" all fail. Values outside
// [min, max] fail too, such as --api-port 0 or 70000.
Result<std::uint64_t> parseNumber(const std::string& flag, const std::string& text,
                                  std::uint64_t min, std::uint64_t max) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max)
    return Error("invalid value \"" + text + "\" for " + flag + ": want a number from " +
                 std::to_string(min) + " to " + std::to_string(max));
  return n;
}

Result<std::uint16_t> parsePort(const std::string& flag, const std::string& text) {
  Result<std::uint64_t> n = parseNumber(flag, text, 1, 65535);
  if (!n) return n.error();
  // This cannot truncate, because 65535 bounds the value.
  return static_cast<std::uint16_t>(*n);
}

// The text splits at the first dash: "20000-20999" gives both ports, "5-" fails on the empty LAST,
// and "10-5" is reversed. A single port is written as "80-80".
Result<PortRange> parseRange(const std::string& flag, const std::string& text) {
  std::size_t dash = text.find('-');
  if (dash == std::string::npos) return Error("invalid value \"" + text + "\" for " + flag + ": want FIRST-LAST");
  Result<std::uint16_t> first = parsePort(flag, text.substr(0, dash));
  if (!first) return first.error();
  Result<std::uint16_t> last = parsePort(flag, text.substr(dash + 1));
  if (!last) return last.error();
  if (*last < *first) return Error("invalid value \"" + text + "\" for " + flag + ": FIRST is above LAST");
  return PortRange{*first, *last};
}

Result<std::chrono::milliseconds> parseMillis(const std::string& flag, const std::string& text) {
  // The upper bound, 86,400,000 ms, is one day.
  Result<std::uint64_t> n = parseNumber(flag, text, 1, 86'400'000);
  if (!n) return n.error();
  return std::chrono::milliseconds(*n);
}

using Setter = std::function<base::Status(ServerOptions&, const std::string&)>;

// Every flag takes one value, given as "--flag VALUE" or "--flag=VALUE".
const std::map<std::string, Setter>& setters() {
  // The table is built once, on the first call. Lookups are exact and case-sensitive, so
  // "--API-PORT" is unknown.
  static const std::map<std::string, Setter> table{
      {"--listen", [](ServerOptions& o, const std::string& v) -> base::Status { o.listenAddress = v; return {}; }},
      {"--api-port", [](ServerOptions& o, const std::string& v) -> base::Status {
         auto p = parsePort("--api-port", v); if (!p) return p.error(); o.apiPort = *p; return {}; }},
      {"--tunnel-port", [](ServerOptions& o, const std::string& v) -> base::Status {
         auto p = parsePort("--tunnel-port", v); if (!p) return p.error(); o.tunnelPort = *p; return {}; }},
      {"--http-port", [](ServerOptions& o, const std::string& v) -> base::Status {
         auto p = parsePort("--http-port", v); if (!p) return p.error(); o.httpPort = *p; return {}; }},
      {"--tls-port", [](ServerOptions& o, const std::string& v) -> base::Status {
         auto p = parsePort("--tls-port", v); if (!p) return p.error(); o.tlsPort = *p; return {}; }},
      {"--tcp-ports", [](ServerOptions& o, const std::string& v) -> base::Status {
         auto r = parseRange("--tcp-ports", v); if (!r) return r.error(); o.tcpPorts = *r; return {}; }},
      {"--domain", [](ServerOptions& o, const std::string& v) -> base::Status { o.domain = v; return {}; }},
      {"--server-domain", [](ServerOptions& o, const std::string& v) -> base::Status { o.serverDomain = v; return {}; }},
      {"--tunnel-host", [](ServerOptions& o, const std::string& v) -> base::Status { o.tunnelHost = v; return {}; }},
      {"--api-name", [](ServerOptions& o, const std::string& v) -> base::Status { o.apiNames.push_back(v); return {}; }},
      {"--state-dir", [](ServerOptions& o, const std::string& v) -> base::Status { o.stateDir = v; return {}; }},
      {"--token", [](ServerOptions& o, const std::string& v) -> base::Status {
         // An empty token is refused. --token and --api-name append, while every other flag
         // overwrites, so the last one given wins.
         if (v.empty()) return Error("--token needs a non-empty value");
         o.tokens.push_back(v); return {}; }},
      {"--min-version", [](ServerOptions& o, const std::string& v) -> base::Status { o.minVersion = v; return {}; }},
      {"--stall-timeout-ms", [](ServerOptions& o, const std::string& v) -> base::Status {
         auto d = parseMillis("--stall-timeout-ms", v); if (!d) return d.error(); o.stallTimeout = *d; return {}; }},
      {"--device-code-ttl-ms", [](ServerOptions& o, const std::string& v) -> base::Status {
         auto d = parseMillis("--device-code-ttl-ms", v); if (!d) return d.error(); o.deviceCodeLifetime = *d; return {}; }},
  };
  return table;
}

// If HOME is unset or empty, the state goes to a directory relative to the working directory.
std::filesystem::path defaultStateDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".quorvane-server";
  return "quorvane-server-state";
}

}  // namespace

// An explicit --tunnel-host wins. A wildcard listen address is not one clients can use, so
// loopback stands in; otherwise the listen address itself is given.
std::string ServerOptions::advertisedTunnelHost() const {
  if (!tunnelHost.empty()) return tunnelHost;
  if (listenAddress == "0.0.0.0" || listenAddress == "::") return "127.0.0.1";
  return listenAddress;
}

Result<ParsedArgs> parseArgs(const std::vector<std::string>& args) {
  ServerOptions options;
  // This is set before the loop so that --state-dir replaces it.
  options.stateDir = defaultStateDir();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // --help returns at once, but earlier arguments were already checked, so "--bogus --help" is
    // an error.
    if (arg == "-h" || arg == "--help") return ParsedArgs{};
    std::size_t eq = arg.find('=');
    // The name is everything before the first '='. With no '=', npos makes it the whole argument.
    std::string name = arg.substr(0, eq);
    auto setter = setters().find(name);
    if (setter == setters().end()) return Error("unknown argument \"" + arg + "\" (see --help)");
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value whatever it looks like. "--listen --api-port 80"
      // sets listenAddress to "--api-port", and "80" then fails as an unknown argument.
      value = args[++i];
    } else {
      return Error("flag " + name + " needs a value");
    }
    if (base::Status s = setter->second(options, value); !s) return s.error();
  }
  return ParsedArgs{std::move(options)};
}

// The defaults listed here repeat the ServerOptions initializers and the build's base domain, so
// changing a default means changing it in both places.
std::string helpText() {
  return R"(quorvane-server: a self-hosted tunnel service for quorvane clients.

Usage: quorvane-server [flags]

Listeners (all on --listen):
  --listen ADDR           address every listener binds to (default 127.0.0.1; 0.0.0.0 for all)
  --api-port PORT         HTTPS API (default 8787)
  --tunnel-port PORT      TLS tunnel server the clients connect to (default 7000)
  --http-port PORT        public HTTP listener, routed by Host (default 8080)
  --tls-port PORT         public TLS listener, routed by SNI (default 8443)
  --tcp-ports FIRST-LAST  ports handed to tcp tunnels (default 20000-20999)

Names:
  --domain DOMAIN         public base domain: URLs are <subdomain>.DOMAIN (default localhost)
  --server-domain DOMAIN  the clients' base domain; the tunnel certificate is issued for
                          <tunnel host with dots as dashes>.DOMAIN (default )" +
         std::string(build::kBaseDomain) + R"()
  --tunnel-host HOST      tunnel server address given to clients (default: the listen address)
  --api-name NAME         extra DNS name or IP for the API certificate (repeatable)

State and access:
  --state-dir DIR         CA, certificates and issued tokens (default $HOME/.quorvane-server)
  --token TOKEN           accept this API token as well (repeatable)
  --min-version VERSION   clients older than VERSION get status 426

Limits:
  --stall-timeout-ms MS   time a peer gets for a request head or handshake (default 30000)
  --device-code-ttl-ms MS lifetime of a sign-in device code (default 600000)

  -h, --help              show this text

Clients trust the server's own CA with SSL_CERT_FILE=<state dir>/ca.pem.
)";
}

}  // namespace quorvane::server
