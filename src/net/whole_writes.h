#pragma once
// asio::async_write's default rule hands the socket at most 64 KiB per system call, so a batch
// of frames or records just over that size leaves as one full and one tiny segment. This rule
// hands over everything that is left, every time.
#include <cstddef>
#include <limits>
#include <system_error>

namespace quorvane::net {

struct WholeWrites {
  std::size_t operator()(const std::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace quorvane::net
