#include "tunnel/forward.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <asio/experimental/as_tuple.hpp>

#include "mux/byte_stream.h"
#include "test_env.h"

namespace quorvane::tunnel {
namespace {

using namespace std::chrono_literals;
using mux::kNoThrow;
using mux::MuxSession;
using mux::MuxStream;
using testing::runAsync;

// A tunnel server's session and the client's, joined by a socket pair, with the client's accept
// loop running towards `localPort`.
struct Tunnel {
  // The server side opens streams as a visitor would; the client side runs acceptLoop.
  std::shared_ptr<MuxSession> server, client;
  // Empty while acceptLoop runs; set to the error text when it ends.
  std::optional<std::string> acceptDone;

  // The server session is closed before the client's.
  asio::awaitable<void> close() {
    co_await server->close();
    co_await client->close();
  }
};

asio::awaitable<std::shared_ptr<Tunnel>> startTunnel(int localPort) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  auto t = std::make_shared<Tunnel>();
  t->server = *MuxSession::startServer(mux::makeLocalStream(std::move(a)));
  t->client = *MuxSession::startClient(mux::makeLocalStream(std::move(b)));
  // Capturing t keeps the Tunnel alive for as long as the callback is held, so acceptDone can be
  // set after the test drops its pointer.
  asio::co_spawn(ex,
                 acceptLoop(t->client, localPort, [t](base::Error e) { t->acceptDone = e.text(); }),
                 asio::detached);
  co_return t;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Byte i is (i*131 + seed + i/7919) mod 256; with seed 5, bytes 0, 1 and 2 are 5, 136 and 11,
  // and the i/7919 term shifts the sequence every 7919 bytes so it does not merely repeat every
  // 256.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 7919) & 0xFF);
  return s;
}

// Reads until the stream ends; the end must be a clean end of stream.
asio::awaitable<std::string> readToEnd(std::shared_ptr<MuxStream> s) {
  std::string got;
  std::vector<char> buf(32 * 1024);
  for (;;) {
    mux::IoResult r = co_await s->read(asio::buffer(buf));
    // Bytes from a failing read are kept before the end is checked.
    got.append(buf.data(), r.count);
    if (!r.ok()) {
      // Any end other than EndOfStream fails the test, but the bytes read so far are still
      // returned.
      EXPECT_EQ(r.status.error().kind(), base::ErrorKind::EndOfStream) << r.status.error().text();
      co_return got;
    }
  }
}

asio::awaitable<std::string> readExactly(std::shared_ptr<MuxStream> s, std::size_t n) {
  std::string got;
  std::vector<char> buf(32 * 1024);
  while (got.size() < n) {
    mux::IoResult r = co_await s->read(asio::buffer(buf));
    got.append(buf.data(), r.count);
    // Stops on the first error, so fewer than n bytes may come back; callers compare the result.
    if (!r.ok()) break;
  }
  co_return got;
}

// A local service on 127.0.0.1: echoes every connection, or sends `greeting` and closes.
struct LocalService {
  explicit LocalService(asio::any_io_executor ex)
      : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  int port() const { return acceptor.local_endpoint().port(); }
  asio::ip::tcp::acceptor acceptor;
};

// Accepts until the acceptor is closed; each connection runs in its own coroutine, which echoes
// when `greeting` is empty and otherwise writes the greeting and closes.
asio::awaitable<void> serve(std::shared_ptr<LocalService> svc, std::string greeting) {
  for (;;) {
    auto [ec, sock] = co_await svc->acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    // Shared so the detached coroutine owns the socket after this loop moves on.
    auto conn = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
    asio::co_spawn(
        svc->acceptor.get_executor(),
        [conn, greeting]() -> asio::awaitable<void> {
          if (!greeting.empty()) {
            co_await asio::async_write(*conn, asio::buffer(greeting), kNoThrow);
            conn->close();
            co_return;
          }
          std::vector<char> buf(16 * 1024);
          for (;;) {
            auto [rec, n] = co_await conn->async_read_some(asio::buffer(buf), kNoThrow);
            if (rec) co_return;
            // Writes back exactly the n bytes just read.
            auto [wec, m] = co_await asio::async_write(*conn, asio::buffer(buf.data(), n), kNoThrow);
            if (wec) co_return;
          }
        },
        asio::detached);
  }
}

TEST(Forwarding, CopiesSeveralMiBBothWaysUnchanged) {
  bool ok = runAsync([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto svc = std::make_shared<LocalService>(ex);
    asio::co_spawn(ex, serve(svc, ""), asio::detached);
    auto t = co_await startTunnel(svc->port());
    // 3,145,745 bytes for the first visitor; the other three send 200,000 bytes each, made with
    // seeds 1 to 3.
    const std::string payload = pattern(3 * 1024 * 1024 + 17, 5);
    // Several visitors at once, each checked byte for byte.
    int finished = 0;
    bool allEqual = true;
    for (int v = 0; v < 4; ++v) {
      asio::co_spawn(ex, [&, v]() -> asio::awaitable<void> {
        auto s = *co_await t->server->openStream();
        std::string mine = v == 0 ? payload : pattern(200'000, v);
        // The write runs in its own coroutine so the echo can be read while the payload is still
        // being sent.
        asio::co_spawn(ex, [s, &mine]() -> asio::awaitable<void> {
          co_await s->write(asio::buffer(mine));
        }, asio::detached);
        std::string back = co_await readExactly(s, mine.size());
        allEqual = allEqual && back == mine;
        co_await s->close();
        ++finished;
      }, asio::detached);
    }
    asio::steady_timer wait(ex);
    // Polls every 5 ms for up to 2000 rounds, about 10 s.
    for (int i = 0; i < 2000 && finished < 4; ++i) {
      wait.expires_after(5ms);
      co_await wait.async_wait(kNoThrow);
    }
    EXPECT_EQ(finished, 4);
    // The accept loop must still be running after all the visitors have finished.
    EXPECT_FALSE(t->acceptDone.has_value());
    svc->acceptor.close();
    co_await t->close();
    co_return allEqual;
  }(), 30s);
  EXPECT_TRUE(ok);
}

TEST(Forwarding, LocalCloseEndsTheStreamAfterTheLastBytes) {
  std::string got = runAsync([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto svc = std::make_shared<LocalService>(ex);
    // The service sends 1 MiB and closes each connection at once.
    asio::co_spawn(ex, serve(svc, pattern(1 << 20, 9)), asio::detached);
    auto t = co_await startTunnel(svc->port());
    auto s = *co_await t->server->openStream();
    // The local close must reach the visitor as a clean end of stream, after every byte.
    std::string got = co_await readToEnd(s);
    svc->acceptor.close();
    co_await t->close();
    co_return got;
  }());
  // EXPECT_TRUE instead of EXPECT_EQ, so a failure prints only the size rather than 1 MiB of
  // bytes.
  EXPECT_TRUE(got == pattern(1 << 20, 9)) << got.size();
}

TEST(Forwarding, RefusedLocalConnectionClosesOnlyThatStream) {
  runAsync([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // A port that was just free: nothing listens on it.
    int port;
    {
      // The probe is closed at the end of this block, leaving a port that was free and now has no
      // listener.
      asio::ip::tcp::acceptor probe(ex, {asio::ip::make_address("127.0.0.1"), 0});
      port = probe.local_endpoint().port();
    }
    auto t = co_await startTunnel(port);
    for (int i = 0; i < 3; ++i) {
      // Each stream ends with no data and a clean end of stream, and later streams still open
      // normally.
      auto s = *co_await t->server->openStream();
      EXPECT_EQ(co_await readToEnd(s), "");
    }
    EXPECT_FALSE(t->acceptDone.has_value());
    co_await t->close();
    co_return 0;
  }());
}

TEST(Forwarding, SessionEndReportsTunnelClosedOnce) {
  std::optional<std::string> done = runAsync([]() -> asio::awaitable<std::optional<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto svc = std::make_shared<LocalService>(ex);
    asio::co_spawn(ex, serve(svc, ""), asio::detached);
    auto t = co_await startTunnel(svc->port());
    auto s = *co_await t->server->openStream();
    co_await s->write(asio::buffer(std::string("hello")));
    EXPECT_EQ(co_await readExactly(s, 5), "hello");
    co_await t->server->close();  // the tunnel server goes away mid-stream
    asio::steady_timer wait(ex);
    // Waits up to 200 rounds of 5 ms, about 1 s, for acceptLoop to report its end.
    for (int i = 0; i < 200 && !t->acceptDone; ++i) {
      wait.expires_after(5ms);
      co_await wait.async_wait(kNoThrow);
    }
    svc->acceptor.close();
    co_await t->client->close();
    co_return t->acceptDone;
  }());
  ASSERT_TRUE(done.has_value());
  // The recorded error must begin with "tunnel closed: ".
  EXPECT_EQ(done->rfind("tunnel closed: ", 0), 0u) << *done;
}

}  // namespace
}  // namespace quorvane::tunnel
