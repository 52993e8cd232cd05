#pragma once
// Outgoing TCP connections on the network thread. Every address the resolver returns is tried in
// turn, so a service listening on only one address family of "localhost" is still reached.
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "base/error.h"

namespace quorvane::net {

struct HostPort {
  std::string host;  // without brackets for IPv6 literals
  std::string port;
};

// "host:port" or "[v6]:port". Fails when there is no port.
base::Result<HostPort> splitHostPort(std::string_view address);

// Connects to the first address of `host` that accepts, with TCP_NODELAY set (small request and
// response traffic otherwise waits on delayed acknowledgements). No time limit of its own; wrap
// it in withDeadline for one. The error names the address and the last failure.
asio::awaitable<base::Result<asio::ip::tcp::socket>> tcpConnect(std::string host, std::string port);

// The two halves of tcpConnect, for a caller that keeps the resolver's answer for a while.
asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> resolveTcp(std::string host,
                                                                               std::string port);
asio::awaitable<base::Result<asio::ip::tcp::socket>> connectFirst(
    std::vector<asio::ip::tcp::endpoint> addresses, std::string host, std::string port);

}  // namespace quorvane::net
