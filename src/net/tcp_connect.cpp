#include "net/tcp_connect.h"

#include <asio/experimental/as_tuple.hpp>

namespace quorvane::net {
namespace {
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}
}  // namespace

base::Result<HostPort> splitHostPort(std::string_view address) {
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

asio::awaitable<base::Result<asio::ip::tcp::socket>> tcpConnect(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  const std::string where = "dial tcp " + joinHostPort(host, port) + ": ";
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (rec) co_return base::Error(where + rec.message());
  std::error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    asio::ip::tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), kNoThrow);
    if (ec == asio::error::operation_aborted) co_return base::Error(where + ec.message());
    if (ec) {
      last = ec;
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return std::move(socket);
  }
  co_return base::Error(where + last.message());
}

}  // namespace quorvane::net
