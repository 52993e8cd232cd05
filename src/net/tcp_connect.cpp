/*
 * Turns a host and port into a connected TCP socket. tcpConnect() resolves the name with
 * resolveTcp(), then connectFirst() tries the addresses in order. Failures come back as errors
 * prefixed "dial tcp host:port: ", with IPv6 hosts bracketed by joinHostPort().
 */
#include "net/tcp_connect.h"

#include <asio/experimental/as_tuple.hpp>

namespace quorvane::net {
namespace {
// Completion errors come back as values in a tuple instead of as exceptions.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string joinHostPort(const std::string& host, const std::string& port) {
  // A colon marks an IPv6 literal, so "::1" and "443" give "[::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string dialPrefix(const std::string& host, const std::string& port) {
  return "dial tcp " + joinHostPort(host, port) + ": ";
}

}  // namespace

base::Result<HostPort> splitHostPort(std::string_view address) {
  // Splits at the last colon and strips surrounding brackets, so "[::1]:443" gives host "::1" and
  // port "443".
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error("address " + std::string(address) + ": missing port in address");
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> resolveTcp(std::string host,
                                                                               std::string port) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (ec) co_return base::Error(dialPrefix(host, port) + ec.message());
  std::vector<asio::ip::tcp::endpoint> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint());
  co_return addresses;
}

asio::awaitable<base::Result<asio::ip::tcp::socket>> connectFirst(
    std::vector<asio::ip::tcp::endpoint> addresses, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  // Reported when the address list is empty. Otherwise the error from the last address tried is
  // reported.
  std::error_code last = asio::error::host_not_found;
  for (const asio::ip::tcp::endpoint& address : addresses) {
    asio::ip::tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(address, kNoThrow);
    // A cancellation, such as one from a deadline, stops the loop at once instead of moving on to
    // the next address.
    if (ec == asio::error::operation_aborted) co_return base::Error(dialPrefix(host, port) + ec.message());
    if (ec) {
      last = ec;
      continue;
    }
    // With the error_code overload, a failure to disable Nagle's algorithm is ignored and the
    // connected socket is still returned.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return std::move(socket);
  }
  co_return base::Error(dialPrefix(host, port) + last.message());
}

asio::awaitable<base::Result<asio::ip::tcp::socket>> tcpConnect(std::string host, std::string port) {
  base::Result<std::vector<asio::ip::tcp::endpoint>> addresses = co_await resolveTcp(host, port);
  if (!addresses) co_return addresses.error();
  co_return co_await connectFirst(std::move(*addresses), std::move(host), std::move(port));
}

}  // namespace quorvane::net
