#pragma once
// Assignments and live tunnels. An assigned subdomain is the wanted name, "-" and a code derived
// from the token and the name, so it stays the same for the same token and name (also across
// restarts) and the tunnel server can check that a handshake's subdomain belongs to its token.
// Lives on the network thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/options.h"

namespace quorvane::mux {
class MuxSession;
}

namespace quorvane::server {

enum class TunnelType { Http, Tcp, Tls };
std::optional<TunnelType> parseTunnelType(std::string_view text);
std::string_view typeName(TunnelType type);

struct Assignment {
  std::string subdomain;
  TunnelType type = TunnelType::Http;
  std::uint16_t publicPort = 0;  // http and tls: the shared listener's port; tcp: its own
  std::string publicUrl;
  std::string tokenDigest;
};

struct LiveTunnel {
  Assignment assignment;
  std::shared_ptr<mux::MuxSession> session;
  std::uint64_t id = 0;
};

// The client's handshake line, parsed.
struct Handshake {
  std::string token;
  std::string subdomain;
  std::string type;
  int localPort = 0;
  int publicPort = 0;
};
base::Result<Handshake> parseHandshake(std::string_view line);

class Tunnels {
 public:
  struct Settings {
    std::string domain;
    std::uint16_t httpPort = 0;
    std::uint16_t tlsPort = 0;
    PortRange tcpPorts;
    std::string secret;
    // Whether a tcp port can be bound now; asked before a port is handed out.
    std::function<bool(std::uint16_t)> portFree;
  };
  explicit Tunnels(Settings settings);
  // The shared listeners' ports once bound (they may have been chosen by the system).
  void setListenerPorts(std::uint16_t httpPort, std::uint16_t tlsPort);

  // A new or repeated assignment for a valid token. Refused when the subdomain is live.
  base::Result<Assignment> assign(std::string_view token, std::string_view name,
                                  std::string_view type);
  // The assignment a handshake of a valid token claims, or the reason to refuse it.
  base::Result<Assignment> admit(const Handshake& handshake);
  // A tcp tunnel whose reserved port could not be bound gets another one.
  base::Result<Assignment> reassignPort(const std::string& subdomain, std::uint16_t badPort);

  // Registers a live tunnel; returns the one it replaces (same subdomain), if any.
  std::optional<LiveTunnel> goLive(LiveTunnel tunnel);
  // Removes the live tunnel `id`; a later tunnel under the same subdomain stays.
  void goDown(const std::string& subdomain, std::uint64_t id);

  enum class Route { Unknown, Down, Live };
  // How the public side should treat a first label and a listener type.
  Route route(std::string_view subdomain, TunnelType type) const;
  const LiveTunnel* live(std::string_view subdomain) const;
  std::vector<const LiveTunnel*> liveFor(std::string_view tokenDigest) const;
  // Forgets every live tunnel (at shutdown, so that sessions end with the network loop).
  void dropLive() { live_.clear(); }

  std::uint64_t nextId() { return ++lastId_; }

 private:
  std::string codeFor(std::string_view token, std::string_view name) const;
  std::string publicUrl(const std::string& subdomain, TunnelType type, std::uint16_t port) const;
  base::Result<std::uint16_t> allocatePort(const std::string& subdomain, std::uint16_t avoid);
  base::Result<Assignment> record(std::string subdomain, TunnelType type,
                                  std::string tokenDigest, std::uint16_t wantedPort);

  Settings settings_;
  std::map<std::string, Assignment, std::less<>> assignments_;
  std::map<std::uint16_t, std::string> portOwners_;
  std::map<std::string, LiveTunnel, std::less<>> live_;
  std::uint64_t lastId_ = 0;
};

}  // namespace quorvane::server
