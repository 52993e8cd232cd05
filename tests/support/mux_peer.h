#pragma once
// A scripted multiplexer peer: one end of a socket pair runs a MuxSession, the test holds the
// other end and writes and checks raw frame bytes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "mux/frame.h"
#include "mux/mux_session.h"
#include "support/run_async.h"

namespace quorvane::testing {

using namespace std::chrono_literals;

// "00 01 00 02" -> the four bytes.
inline std::string hexBytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string frameBytes(mux::FrameType type, std::uint16_t flags, std::uint32_t id,
                              std::uint32_t length, std::string_view payload = {}) {
  mux::HeaderBytes h = mux::encodeHeader(mux::makeHeader(type, flags, id, length));
  std::string out(h.begin(), h.end());
  out += payload;
  return out;
}

class MuxPeer {
 public:
  MuxPeer() : peer_(io_) {}
  ~MuxPeer() {
    if (session) {
      auto s = session;
      try {
        runAsync(io_, s->close(), 5s);
      } catch (...) {
      }
    }
    session.reset();
  }

  // Settings with the keep-alive off and the log captured; tests change what they need.
  mux::MuxConfig config() {
    mux::MuxConfig c;
    c.keepAliveEnabled = false;
    c.logOutput = [this](std::string_view line) { logs.emplace_back(line); };
    return c;
  }

  void start(mux::MuxConfig c, mux::MuxSession::Role role = mux::MuxSession::Role::Client) {
    asio::local::stream_protocol::socket mine(io_);
    asio::local::connect_pair(mine, peer_);
    auto conn = mux::makeLocalStream(std::move(mine));
    auto started = role == mux::MuxSession::Role::Client
                       ? mux::MuxSession::startClient(std::move(conn), std::move(c))
                       : mux::MuxSession::startServer(std::move(conn), std::move(c));
    session = std::move(started.value());
  }
  void start() { start(config()); }

  asio::awaitable<void> send(std::string bytes) {
    co_await asio::async_write(peer_, asio::buffer(bytes), asio::use_awaitable);
  }

  // The next n bytes the session sends; fewer if the connection ends first.
  asio::awaitable<std::string> receive(std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(peer_, asio::buffer(out), mux::kNoThrow);
    out.resize(got);
    co_return out;
  }

  // Whatever the session sends within `quiet`, up to `max` bytes.
  asio::awaitable<std::string> receiveFor(std::chrono::milliseconds quiet, std::size_t max = 4096) {
    std::string out(max, '\0');
    std::size_t got = 0;
    asio::steady_timer timer(io_, quiet);
    timer.async_wait([this](std::error_code ec) {
      if (!ec) peer_.cancel();
    });
    while (got < max) {
      auto [ec, n] = co_await peer_.async_read_some(asio::buffer(out.data() + got, max - got), mux::kNoThrow);
      got += n;
      if (ec) break;
    }
    timer.cancel();
    out.resize(got);
    co_return out;
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(io_, d);
    co_await t.async_wait(mux::kNoThrow);
  }

  void closePeer() { peer_.close(); }
  void run(asio::awaitable<void> work, std::chrono::milliseconds limit = 10s) {
    runAsync(io_, std::move(work), limit);
  }

  // Log lines without their date and time.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : logs) out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
  }

  asio::io_context& io() { return io_; }

  std::shared_ptr<mux::MuxSession> session;
  std::vector<std::string> logs;

 private:
  asio::io_context io_;
  asio::local::stream_protocol::socket peer_;
};

}  // namespace quorvane::testing
