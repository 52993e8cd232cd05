/*
 * Keeps the subdomain assignments and the live tunnels for the tunnel server, and parses the
 * client's handshake line. A subdomain is the normalized name plus a six-digit HMAC code, which
 * assign computes and admit recomputes to check what a handshake claims. Both end in record, which
 * settles the public port (a shared listener's port, or a tcp port from the configured range
 * tracked in portOwners_) and stores the assignment. goLive and goDown keep live_ in step with
 * connections, and route answers the public side from live_ and assignments_.
 */
#include "server/tunnels.h"

#include <charconv>
#include <utility>

#include "base/text.h"
#include "server/crypto.h"

namespace quorvane::server {
namespace {

using base::Error;
using base::Result;

// Room for "-" and the six-digit code inside one 63-byte DNS label.
constexpr std::size_t kMaxNameLength = 56;
// The code is the first six hex digits of the HMAC, so each name has 16^6 possible codes.
constexpr std::size_t kCodeLength = 6;

// Lower-cases first and validates the result, so "MyApp" and "myapp" normalize alike and get the
// same code. Inner dashes are allowed, as in "my-app"; admit splits at the last dash, so it still
// finds the code.
Result<std::string> normalizeName(std::string_view wanted) {
  std::string name = base::toLower(wanted);
  if (name.empty()) return Error("a subdomain name is required");
  if (name.size() > kMaxNameLength)
    return Error("subdomain name is longer than " + std::to_string(kMaxNameLength) + " characters");
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return Error("subdomain name may contain only letters, digits and '-'");
  }
  if (name.front() == '-' || name.back() == '-')
    return Error("subdomain name may not begin or end with '-'");
  return name;
}

// The whole value must be a decimal number from 0 to 65535: "8080x" leaves text unparsed, "-1" is
// below the range, and from_chars rejects a leading '+' or space.
Result<int> parsePortField(std::string_view key, std::string_view value) {
  int n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 0 || n > 65535)
    return Error("invalid " + std::string(key));
  return n;
}

}  // namespace

// Exact, case-sensitive match, so "HTTP" is unknown.
std::optional<TunnelType> parseTunnelType(std::string_view text) {
  if (text == "http") return TunnelType::Http;
  if (text == "tcp") return TunnelType::Tcp;
  if (text == "tls") return TunnelType::Tls;
  return std::nullopt;
}

std::string_view typeName(TunnelType type) {
  switch (type) {
    case TunnelType::Http: return "http";
    case TunnelType::Tcp: return "tcp";
    case TunnelType::Tls: return "tls";
  }
  // Reached only for a value outside the three enumerators.
  return "http";
}

// Expects the five fields in exactly this order, separated by single spaces, e.g. "token=t
// subdomain=app-1a2b3c type=tcp local_port=3000 public_port=0". Values cannot contain spaces but
// may be empty; a doubled space yields an empty field that fails the key check.
Result<Handshake> parseHandshake(std::string_view line) {
  static constexpr std::string_view kKeys[] = {"token", "subdomain", "type", "local_port",
                                               "public_port"};
  Handshake out;
  std::size_t pos = 0;
  for (std::string_view key : kKeys) {
    std::size_t end = line.find(' ', pos);
    std::string_view field = line.substr(pos, end == std::string_view::npos ? end : end - pos);
    // The character after the key must be '=', so "tokens=x" does not pass as "token".
    if (field.substr(0, key.size()) != key || field.substr(key.size(), 1) != "=")
      return Error("malformed handshake: expected " + std::string(key));
    std::string_view value = field.substr(key.size() + 1);
    if (key == "token") out.token = value;
    if (key == "subdomain") out.subdomain = value;
    if (key == "type") out.type = value;
    if (key == "local_port" || key == "public_port") {
      Result<int> n = parsePortField(key, value);
      if (!n) return Error("malformed handshake: " + n.error().text());
      (key == "local_port" ? out.localPort : out.publicPort) = *n;
    }
    // `pos` moves past the space, or to the end of the line when no space followed.
    pos = end == std::string_view::npos ? line.size() : end + 1;
    // Running out of text before public_port means fields are missing.
    if (end == std::string_view::npos && key != kKeys[std::size(kKeys) - 1])
      return Error("malformed handshake: missing fields");
  }
  // Catches text after the last field, e.g. "... public_port=0 extra".
  if (pos != line.size()) return Error("malformed handshake: unexpected text after public_port");
  return out;
}

Tunnels::Tunnels(Settings settings) : settings_(std::move(settings)) {}

// Later records and URLs use these ports; assignments already stored keep their earlier port and
// URL.
void Tunnels::setListenerPorts(std::uint16_t httpPort, std::uint16_t tlsPort) {
  settings_.httpPort = httpPort;
  settings_.tlsPort = tlsPort;
}

// HMAC-SHA256 keyed with the server secret over "subdomain", the token and the name joined by
// newlines, cut to its first six hex digits. It depends only on secret, token and name, so it
// repeats across restarts while the secret stays the same.
std::string Tunnels::codeFor(std::string_view token, std::string_view name) const {
  std::string data = "subdomain\n" + std::string(token) + "\n" + std::string(name);
  return hmacSha256Hex(settings_.secret, data).substr(0, kCodeLength);
}

std::string Tunnels::publicUrl(const std::string& subdomain, TunnelType type,
                               std::uint16_t port) const {
  switch (type) {
    case TunnelType::Tcp:
      return "tcp://" + settings_.domain + ":" + std::to_string(port);
    case TunnelType::Tls:
      return "https://" + subdomain + "." + settings_.domain +
             (port == 443 ? "" : ":" + std::to_string(port));
    case TunnelType::Http:
      break;
  }
  return "http://" + subdomain + "." + settings_.domain +
         (port == 80 ? "" : ":" + std::to_string(port));
}

// Walks the whole range from a start derived from the name, wrapping around. For range 20000–20099
// (size 100) and a hash prefix of 0x00000135 (309), start is 9, so it tries 20009…20099 and then
// 20000…20008. The first pass takes only unowned ports; the second may take one whose owner is
// another subdomain that is not live. `avoid` is skipped in both passes.
Result<std::uint16_t> Tunnels::allocatePort(const std::string& subdomain, std::uint16_t avoid) {
  const PortRange& range = settings_.tcpPorts;
  const std::uint32_t size = range.last - range.first + 1u;
  // Start at a place that depends on the name, so restarts tend to give the same port.
  std::uint32_t start = std::stoul(sha256Hex(subdomain).substr(0, 8), nullptr, 16) % size;
  // First a port nobody holds; failing that, one held by an assignment that is not live.
  for (bool steal : {false, true}) {
    for (std::uint32_t i = 0; i < size; ++i) {
      auto port = static_cast<std::uint16_t>(range.first + (start + i) % size);
      if (port == avoid) continue;
      auto owner = portOwners_.find(port);
      if (owner != portOwners_.end() && (!steal || owner->second == subdomain ||
                                         live_.contains(owner->second)))
        continue;
      // Having no owner is not enough; the port must also be bindable right now.
      if (!settings_.portFree(port)) continue;
      // Taking a port from an owner that is not live drops that owner's whole assignment, so its
      // next record starts over.
      if (owner != portOwners_.end()) assignments_.erase(owner->second);
      portOwners_[port] = subdomain;
      return port;
    }
  }
  return Error("no free tcp port left on this server");
}

// http and tls use the shared listener's port. A subdomain already assigned as tcp keeps its port
// and ignores `wantedPort`. Otherwise the wanted port is used if it lies in the range, has no
// owner and is free; failing that, allocatePort chooses one. A subdomain switching away from tcp
// gives its port back.
Result<Assignment> Tunnels::record(std::string subdomain, TunnelType type,
                                   std::string tokenDigest, std::uint16_t wantedPort) {
  auto it = assignments_.find(subdomain);
  std::uint16_t port = type == TunnelType::Http ? settings_.httpPort : settings_.tlsPort;
  if (type == TunnelType::Tcp) {
    if (it != assignments_.end() && it->second.type == TunnelType::Tcp) {
      port = it->second.publicPort;
    } else if (wantedPort >= settings_.tcpPorts.first && wantedPort <= settings_.tcpPorts.last &&
               !portOwners_.contains(wantedPort) && settings_.portFree(wantedPort)) {
      port = wantedPort;
      portOwners_[port] = subdomain;
    } else {
      Result<std::uint16_t> p = allocatePort(subdomain, 0);
      if (!p) return p.error();
      port = *p;
    }
  } else if (it != assignments_.end() && it->second.type == TunnelType::Tcp) {
    portOwners_.erase(it->second.publicPort);
  }
  Assignment a{subdomain, type, port, publicUrl(subdomain, type, port), std::move(tokenDigest)};
  // Overwrites any earlier assignment of this subdomain.
  assignments_[subdomain] = a;
  return a;
}

// An empty type means http. This call builds the subdomain from a raw name and refuses it while it
// is live, whereas admit lets a reconnect through. Wanted port 0 means no wish.
Result<Assignment> Tunnels::assign(std::string_view token, std::string_view name,
                                   std::string_view type) {
  std::optional<TunnelType> kind = parseTunnelType(type.empty() ? "http" : type);
  if (!kind) return Error("unknown tunnel type \"" + std::string(type) + "\"");
  Result<std::string> normalized = normalizeName(name);
  if (!normalized) return normalized.error();
  std::string subdomain = *normalized + "-" + codeFor(token, *normalized);
  if (live_.contains(subdomain))
    return Error("subdomain \"" + subdomain + "\" is already in use by another live tunnel");
  return record(std::move(subdomain), *kind, sha256Hex(token), 0);
}

Result<Assignment> Tunnels::admit(const Handshake& handshake) {
  std::optional<TunnelType> kind = parseTunnelType(handshake.type);
  if (!kind) return Error("unknown tunnel type \"" + handshake.type + "\"");
  const std::string& subdomain = handshake.subdomain;
  // Splits at the last dash because names may contain dashes; a dash at index 0 would leave an
  // empty name and is refused.
  std::size_t dash = subdomain.rfind('-');
  if (dash == std::string::npos || dash == 0 ||
      subdomain.substr(dash + 1) != codeFor(handshake.token, subdomain.substr(0, dash)))
    return Error("subdomain \"" + subdomain + "\" is not assigned to this token");
  auto it = assignments_.find(subdomain);
  // Once recorded, a subdomain keeps its type; a handshake asking for another type is refused.
  if (it != assignments_.end() && it->second.type != *kind)
    return Error("subdomain \"" + subdomain + "\" is assigned as a " +
                 std::string(typeName(it->second.type)) + " tunnel");
  // parseHandshake already limited the value to 0–65535, so the cast keeps it unchanged.
  auto wanted = static_cast<std::uint16_t>(handshake.publicPort);
  return record(subdomain, *kind, sha256Hex(handshake.token), wanted);
}

// Gives up ownership of the failed port and allocates another, passing the failed port as `avoid`
// so it is not picked again; the stored assignment takes the new port and URL.
Result<Assignment> Tunnels::reassignPort(const std::string& subdomain, std::uint16_t badPort) {
  auto it = assignments_.find(subdomain);
  if (it == assignments_.end()) return Error("no assignment for \"" + subdomain + "\"");
  portOwners_.erase(badPort);
  Result<std::uint16_t> port = allocatePort(subdomain, badPort);
  if (!port) return port.error();
  it->second.publicPort = *port;
  it->second.publicUrl = publicUrl(subdomain, it->second.type, *port);
  return it->second;
}

// Replaces any live entry of the same subdomain and returns it, so the caller can close the older
// session.
std::optional<LiveTunnel> Tunnels::goLive(LiveTunnel tunnel) {
  std::optional<LiveTunnel> replaced;
  auto it = live_.find(tunnel.assignment.subdomain);
  if (it != live_.end()) replaced = std::move(it->second);
  // The key is copied before `tunnel` is moved into the map.
  std::string key = tunnel.assignment.subdomain;
  live_[key] = std::move(tunnel);
  return replaced;
}

// Example: connection 7 is replaced by connection 8 under the same subdomain; when 7's loop ends,
// goDown(sub, 7) finds id 8 there and leaves it live.
void Tunnels::goDown(const std::string& subdomain, std::uint64_t id) {
  auto it = live_.find(subdomain);
  if (it != live_.end() && it->second.id == id) live_.erase(it);
}

// Live needs a live tunnel of the asked type, and Down needs a stored assignment of that type.
// Anything else is Unknown, such as an http subdomain asked for on the tls listener.
Tunnels::Route Tunnels::route(std::string_view subdomain, TunnelType type) const {
  if (const LiveTunnel* t = live(subdomain); t != nullptr && t->assignment.type == type)
    return Route::Live;
  auto it = assignments_.find(subdomain);
  if (it != assignments_.end() && it->second.type == type) return Route::Down;
  return Route::Unknown;
}

// The pointer points into live_ and stays valid only until that entry is erased.
const LiveTunnel* Tunnels::live(std::string_view subdomain) const {
  auto it = live_.find(subdomain);
  return it == live_.end() ? nullptr : &it->second;
}

// Scans every live tunnel and compares its stored token digest.
std::vector<const LiveTunnel*> Tunnels::liveFor(std::string_view tokenDigest) const {
  std::vector<const LiveTunnel*> out;
  for (const auto& [name, tunnel] : live_) {
    if (tunnel.assignment.tokenDigest == tokenDigest) out.push_back(&tunnel);
  }
  return out;
}

}  // namespace quorvane::server
