// Feeds arbitrary bytes to a client session as the peer's side of the connection, accepting
// and echoing any streams they open, and checks that the session always ends once the peer's
// side ends: no crash, no hang, no runaway memory.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <asio.hpp>

#include "mux/mux_session.h"

namespace {

using namespace quorvane::mux;
using namespace std::chrono_literals;

asio::awaitable<void> echo(std::shared_ptr<MuxStream> stream) {
  char buf[4096];
  for (;;) {
    IoResult got = co_await stream->read(asio::buffer(buf));
    if (got.count > 0 && !(co_await stream->write(asio::buffer(buf, got.count))).ok()) break;
    if (!got.ok()) break;
  }
  co_await stream->close();
}

asio::awaitable<void> acceptAll(std::shared_ptr<MuxSession> session) {
  for (;;) {
    auto accepted = co_await session->acceptStream();
    if (!accepted) co_return;
    asio::co_spawn(session->executor(), echo(accepted.value()), asio::detached);
  }
}

asio::awaitable<void> openOne(std::shared_ptr<MuxSession> session) {
  auto opened = co_await session->openStream();
  if (opened) co_await echo(opened.value());
}

// Writes the input, then half-closes; reads and drops whatever the session sends.
asio::awaitable<void> drain(asio::local::stream_protocol::socket& socket) {
  char sink[65536];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) co_return;
  }
}

asio::awaitable<void> peer(asio::local::stream_protocol::socket& socket, std::string input) {
  asio::co_spawn(socket.get_executor(), drain(socket), asio::detached);
  co_await asio::async_write(socket, asio::buffer(input), kNoThrow);
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> closeSession(std::shared_ptr<MuxSession> session, bool& stopped) {
  co_await session->close();
  stopped = true;
}

void runOne(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  asio::local::stream_protocol::socket mine(io), theirs(io);
  asio::local::connect_pair(mine, theirs);
  MuxConfig config;
  config.keepAliveInterval = 20ms;
  config.writeTimeout = 50ms;
  config.streamOpenTimeout = 100ms;
  config.streamCloseTimeout = 20ms;
  config.logOutput = [](std::string_view) {};
  auto session = MuxSession::startClient(makeLocalStream(std::move(mine)), config).value();
  asio::co_spawn(io, acceptAll(session), asio::detached);
  asio::co_spawn(io, openOne(session), asio::detached);
  asio::co_spawn(io, peer(theirs, std::string(reinterpret_cast<const char*>(data), size)), asio::detached);

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!session->isClosed() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(10ms);
  }
  // The peer's side has ended, so the session must have ended too.
  if (!session->isClosed()) std::abort();
  bool stopped = false;
  asio::co_spawn(io, closeSession(session, stopped), asio::detached);
  while (!stopped && std::chrono::steady_clock::now() < deadline + 5s) {
    io.restart();
    io.run_for(10ms);
  }
  if (!stopped) std::abort();
  theirs.close();
  io.restart();
  io.run_for(10ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  runOne(data, size);
  return 0;
}
