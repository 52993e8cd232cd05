/*
 * Stress-tests the multiplexer with two sessions joined by a local socket pair on one io_context,
 * so every coroutine interleaves on one thread. Many streams carry seeded random data both ways at
 * once. A close races a blocked read and write, and a session close must release every waiting
 * write, read, accept and ping. Completion is tracked with plain counters polled by 1 ms timers
 * inside runAsync.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "mux/mux_session.h"
#include "support/run_async.h"

namespace quorvane::mux {
namespace {

using namespace std::chrono_literals;
using StreamPtr = std::shared_ptr<MuxStream>;

// A client and a server session joined by a socket pair on one io_context.
struct SessionPair {
  // Both sessions share this config, so their log lines land in one vector; keep-alive is off so
  // no pings run beside the test traffic.
  SessionPair() {
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    MuxConfig config;
    config.keepAliveEnabled = false;
    config.logOutput = [this](std::string_view line) { logs.emplace_back(line); };
    client = MuxSession::startClient(makeLocalStream(std::move(a)), config).value();
    server = MuxSession::startServer(makeLocalStream(std::move(b)), config).value();
  }
  ~SessionPair() {
    // Closes client and then server by running one coroutine on the pair's io_context before the
    // members are destroyed.
    testing::runAsync(io, [](auto c, auto s) -> asio::awaitable<void> {
      co_await c->close();
      co_await s->close();
    }(client, server), 5s);
  }

  asio::io_context io;
  std::shared_ptr<MuxSession> client, server;
  std::vector<std::string> logs;
};

// Same seed, same string: mt19937's sequence is fixed by the standard, so a reader can rebuild the
// writer's data from the seed alone. The length is the first draw modulo maxSize, so it may be
// zero.
std::string patternFor(std::uint32_t seed, std::size_t maxSize) {
  std::mt19937 rng(seed);
  std::string out(rng() % maxSize, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

asio::awaitable<void> writeInPieces(StreamPtr stream, std::string data, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::size_t at = 0;
  while (at < data.size()) {
    // Pieces are 1 to 100000 bytes, drawn from the seed, and the last is cut to what remains;
    // 250000 bytes might go as 99999, 100000 and 50001.
    std::size_t n = std::min<std::size_t>(data.size() - at, 1 + rng() % 100'000);
    IoResult r = co_await stream->write(asio::buffer(data.data() + at, n));
    EXPECT_TRUE(r.ok());
    if (!r.ok()) break;
    at += n;
  }
  // This close is what the other end's read loop sees as EOF.
  co_await stream->close();
}

asio::awaitable<std::string> readToEnd(StreamPtr stream, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  std::vector<char> buf(70'000);
  for (;;) {
    co_await stream->waitReadable();
    // Read sizes run from 1 byte to the full 70000-byte buffer, so reads end at varied points
    // inside frames.
    IoResult r = co_await stream->read(asio::buffer(buf.data(), 1 + rng() % buf.size()));
    // Appended before the status is checked, since a read may return bytes together with its
    // error.
    out.append(buf.data(), r.count);
    // EOF from the peer's close is the only expected end; another error fails the test but still
    // returns what arrived.
    if (!r.ok()) {
      EXPECT_EQ(r.status.error().text(), "EOF");
      co_return out;
    }
  }
}

// Both ends write their pattern and close, and check what the other end sent.
asio::awaitable<void> exchange(StreamPtr stream, bool opener, int& finished) {
  const std::uint32_t id = stream->id();
  const std::size_t maxSize = 400'000;
  asio::co_spawn(co_await asio::this_coro::executor,
                 writeInPieces(stream, patternFor(id * 2 + (opener ? 0 : 1), maxSize), id), asio::detached);
  // id + 7 only varies the read sizes; the data compared does not depend on it.
  std::string got = co_await readToEnd(stream, id + 7);
  std::string want = patternFor(id * 2 + (opener ? 1 : 0), maxSize);
  EXPECT_EQ(got.size(), want.size()) << "stream " << id;
  EXPECT_TRUE(got == want) << "stream " << id;
  ++finished;
}

TEST(MuxConcurrency, ManyStreamsBothWaysArriveIntact) {
  SessionPair pair;
  // Each side opens 40 streams and accepts the other side's 40: 80 streams with two ends each, so
  // the wait below expects 4 * 40 = 160 finished exchanges.
  constexpr int kPerSide = 40;
  int finished = 0;
  auto ex = pair.io.get_executor();
  // Accepts kPerSide streams, stopping early if the session ends.
  auto acceptAll = [&](std::shared_ptr<MuxSession> s) -> asio::awaitable<void> {
    for (int i = 0; i < kPerSide; ++i) {
      auto accepted = co_await s->acceptStream();
      if (!accepted) co_return;
      asio::co_spawn(ex, exchange(accepted.value(), false, finished), asio::detached);
    }
  };
  auto openAll = [&](std::shared_ptr<MuxSession> s) -> asio::awaitable<void> {
    for (int i = 0; i < kPerSide; ++i) {
      auto opened = co_await s->openStream();
      if (!opened) co_return;
      asio::co_spawn(ex, exchange(opened.value(), true, finished), asio::detached);
    }
  };
  testing::runAsync(pair.io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(ex, acceptAll(pair.server), asio::detached);
    asio::co_spawn(ex, acceptAll(pair.client), asio::detached);
    asio::co_spawn(ex, openAll(pair.client), asio::detached);
    asio::co_spawn(ex, openAll(pair.server), asio::detached);
    asio::steady_timer tick(ex);
    // Polls the shared counter because the exchanges are detached; all run on this thread, so the
    // int needs no lock.
    while (finished < 4 * kPerSide) {
      tick.expires_after(1ms);
      co_await tick.async_wait(kNoThrow);
    }
  }(), 60s);
  EXPECT_EQ(finished, 4 * kPerSide);
  // Window updates may still arrive for streams both sides have closed ("[WARN]"); nothing worse.
  for (const std::string& line : pair.logs) EXPECT_EQ(line.find("[ERR]"), std::string::npos) << line;
}

TEST(MuxConcurrency, CloseRacingReadAndWrite) {
  SessionPair pair;
  auto ex = pair.io.get_executor();
  testing::runAsync(pair.io, [&]() -> asio::awaitable<void> {
    StreamPtr mine = (co_await pair.client->openStream()).value();
    StreamPtr theirs = (co_await pair.server->acceptStream()).value();
    // 1 MiB exceeds the 262144-byte send window, so with nobody reading at the other end the write
    // sends that much and then waits.
    std::string big(1u << 20, 'b');
    IoResult wrote, readResult;
    int done = 0;
    // The writer blocks on the window (nobody reads on the other side), the reader on data.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      wrote = co_await mine->write(asio::buffer(big));
      ++done;
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      char buf[16];
      readResult = co_await mine->read(asio::buffer(buf));
      ++done;
    }, asio::detached);
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(kNoThrow);
    // A local close ends the waiting write but not the pending read, hence done is 1.
    co_await mine->close();
    t.expires_after(5ms);
    co_await t.async_wait(kNoThrow);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(wrote.status.error().text(), "stream closed");
    // The write reports the 262144 bytes the window let through before the close, along with the
    // error.
    EXPECT_EQ(wrote.count, 262144u);
    // The peer's FIN is what ends the waiting read with EOF and takes the stream to CLOSED.
    co_await theirs->close();
    while (done < 2) {
      t.expires_after(1ms);
      co_await t.async_wait(kNoThrow);
    }
    EXPECT_EQ(readResult.status.error().text(), "EOF");
    EXPECT_EQ(mine->state(), MuxStream::State::CLOSED);
  }());
}

TEST(MuxConcurrency, SessionEndReleasesEveryWaiter) {
  // The close comes after 0, 1 or 3 ms, catching waiters at different points in their writes and
  // reads.
  for (int delayMs : {0, 1, 3}) {
    SCOPED_TRACE(delayMs);
    SessionPair pair;
    auto ex = pair.io.get_executor();
    int pending = 0;
    std::set<std::string> errors;
    auto note = [&](const base::Status& s) {
      if (!s.ok()) errors.insert(s.error().text());
    };
    testing::runAsync(pair.io, [&]() -> asio::awaitable<void> {
      // Each stream end writes 1 MiB (more than the window, so it waits), reads until an error,
      // then closes; pending counts ends still running.
      auto busy = [&](StreamPtr s) -> asio::awaitable<void> {
        ++pending;
        std::string data(1u << 20, 'q');
        IoResult wrote = co_await s->write(asio::buffer(data));
        note(wrote.status);
        char buf[1024];
        for (;;) {
          IoResult r = co_await s->read(asio::buffer(buf));
          if (!r.ok()) break;
        }
        base::Status closed = co_await s->close();
        note(closed);
        --pending;
      };
      for (int i = 0; i < 10; ++i) {
        auto opened = co_await pair.client->openStream();
        if (opened) asio::co_spawn(ex, busy(opened.value()), asio::detached);
        auto accepted = co_await pair.server->acceptStream();
        if (accepted) asio::co_spawn(ex, busy(accepted.value()), asio::detached);
      }
      // Counted before spawning, so pending covers this waiter from the moment it is spawned.
      ++pending;
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        // Results go into locals first: GCC 12 mishandles temporaries around co_await in a
        // conditional expression.
        auto accepted = co_await pair.server->acceptStream();
        // No eleventh stream is opened, so this accept, and the ping after it, can only end
        // through the session's close.
        if (!accepted) errors.insert("accept ended");
        base::Status pinged = co_await pair.client->ping();
        note(pinged);
        --pending;
      }, asio::detached);
      asio::steady_timer t(ex, std::chrono::milliseconds(delayMs));
      co_await t.async_wait(kNoThrow);
      // If the close left any waiter blocked, pending would never reach zero and the loop below
      // would not end.
      co_await pair.client->close();
      while (pending > 0) {
        t.expires_after(1ms);
        co_await t.async_wait(kNoThrow);
      }
    }());
    for (const std::string& e : errors) {
      // The server side sees the connection go: its writes may fail with the socket's own error.
      EXPECT_TRUE(e == "stream closed" || e == "session shutdown" || e == "accept ended" ||
                  e == "Broken pipe" || e == "Connection reset by peer")
          << e;
    }
  }
}

}  // namespace
}  // namespace quorvane::mux
