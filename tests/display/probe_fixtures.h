#pragma once
// Fixtures for readiness tests: loopback TCP ports that refuse or accept, and a sink that
// collects the debug-log events the probe mirrors.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "debuglog/debuglog.h"
#include "support/https_test_server.h"

namespace quorvane::display::testing {

// A port on 127.0.0.1 that refuses connections until listen() is called. Connects succeed
// from the backlog alone, so nothing needs to accept.
class LoopbackPort {
 public:
  LoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPort() { ::close(fd_); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  void listen(int backlog = 16) { ::listen(fd_, backlog); }

  // A connection attempt left to the kernel; closed when the handle goes.
  class Client {
   public:
    explicit Client(int fd) : fd_(fd) {}
    Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Client() {
      if (fd_ >= 0) ::close(fd_);
    }

   private:
    int fd_;
  };
  Client connectWithoutWaiting() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return Client(fd);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Switches the debug log on for its lifetime, mirroring every event to a local endpoint.
class ProbeEvents {
 public:
  ProbeEvents() : sink_([](const quorvane::testing::TestRequest&) {
      return quorvane::testing::TestReply{};
    }, /*tls=*/false) {
    ::setenv("QUORVANE_DEBUG", "1", 1);
    debuglog::Init(sink_.baseURL(), "");
  }
  ~ProbeEvents() {
    ::unsetenv("QUORVANE_DEBUG");
    debuglog::Init("", "");
  }

  // The mirrored events with this message, once at least `n` have arrived (mirroring runs in
  // the background) or after a few seconds.
  std::vector<nlohmann::json> withMessage(const std::string& message, std::size_t n) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::vector<nlohmann::json> out;
      for (const auto& request : sink_.requests()) {
        nlohmann::json event = nlohmann::json::parse(request.body);
        if (event["message"] == message) out.push_back(std::move(event));
      }
      if (out.size() >= n || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  quorvane::testing::HttpsTestServer sink_;
};

}  // namespace quorvane::display::testing
