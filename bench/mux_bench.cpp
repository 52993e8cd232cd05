// Multiplexer throughput, latency and memory over loopback TCP, each beside raw TCP through the
// same kind of socket pair. Two network threads, one per side, as in a real tunnel.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "mux/mux_session.h"

namespace {

using namespace quorvane::mux;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using StreamPtr = std::shared_ptr<MuxStream>;

constexpr std::size_t kBulkBytes = 256u << 20;
constexpr int kParallel = 64;
constexpr int kRoundTrips = 20'000;
constexpr int kIdleStreams = 10'000;
constexpr std::size_t kIdleBytes = 16 * 1024;

struct Side {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Side() {
    work.reset();
    io.stop();
    thread.join();
  }
};

std::pair<tcp::socket, tcp::socket> tcpPair(Side& a, Side& b) {
  tcp::acceptor acceptor(b.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket sa(a.io), sb(b.io);
  sa.connect(acceptor.local_endpoint());
  acceptor.accept(sb);
  sa.set_option(tcp::no_delay(true));
  sb.set_option(tcp::no_delay(true));
  return {std::move(sa), std::move(sb)};
}

template <typename F>
double seconds(F&& run) {
  auto t0 = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The best of a few runs: on a shared machine the slowest runs measure the neighbours.
constexpr int kRepeats = 3;
template <typename F>
double bestSeconds(F&& run) {
  double best = 1e30;
  for (int i = 0; i < kRepeats; ++i) best = std::min(best, seconds(run));
  return best;
}

template <typename T>
void waitAll(std::vector<std::future<T>>& fs) {
  for (auto& f : fs) f.get();
}

// ---- raw TCP ----

asio::awaitable<void> rawWrite(tcp::socket& s, std::size_t total) {
  std::vector<char> chunk(1u << 20, 'r');
  while (total > 0) {
    std::size_t n = std::min(total, chunk.size());
    co_await asio::async_write(s, asio::buffer(chunk.data(), n), kNoThrow);
    total -= n;
  }
}

asio::awaitable<void> rawRead(tcp::socket& s, std::size_t total) {
  std::vector<char> buf(256 * 1024);
  while (total > 0) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), std::min(total, buf.size())), kNoThrow);
    if (ec) co_return;
    total -= n;
  }
}

asio::awaitable<void> rawPingPong(tcp::socket& s, bool initiator) {
  char buf[64] = {};
  for (int i = 0; i < kRoundTrips; ++i) {
    if (initiator) co_await asio::async_write(s, asio::buffer(buf), kNoThrow);
    co_await asio::async_read(s, asio::buffer(buf), kNoThrow);
    if (!initiator) co_await asio::async_write(s, asio::buffer(buf), kNoThrow);
  }
}

// ---- mux ----

asio::awaitable<void> muxWrite(StreamPtr s, std::size_t total) {
  std::vector<char> chunk(1u << 20, 'm');
  while (total > 0) {
    std::size_t n = std::min(total, chunk.size());
    if (!(co_await s->write(asio::buffer(chunk.data(), n))).ok()) co_return;
    total -= n;
  }
}

asio::awaitable<void> muxReadExactly(StreamPtr s, char* into, std::size_t total) {
  while (total > 0) {
    IoResult r = co_await s->read(asio::buffer(into, total));
    if (!r.ok()) co_return;
    into += r.count;
    total -= r.count;
  }
}

asio::awaitable<void> muxRead(StreamPtr s, std::size_t total) {
  std::vector<char> buf(256 * 1024);
  while (total > 0) {
    IoResult r = co_await s->read(asio::buffer(buf.data(), std::min(total, buf.size())));
    if (!r.ok()) co_return;
    total -= r.count;
  }
}

asio::awaitable<StreamPtr> open(std::shared_ptr<MuxSession> s) { co_return (co_await s->openStream()).value(); }
asio::awaitable<StreamPtr> accept(std::shared_ptr<MuxSession> s) { co_return (co_await s->acceptStream()).value(); }

asio::awaitable<void> muxPingPong(StreamPtr s, bool initiator) {
  char buf[64] = {};
  for (int i = 0; i < kRoundTrips; ++i) {
    if (initiator) co_await s->write(asio::buffer(buf));
    co_await muxReadExactly(s, buf, sizeof buf);
    if (!initiator) co_await s->write(asio::buffer(buf));
  }
}

struct MuxPair {
  Side a, b;
  std::shared_ptr<MuxSession> client, server;
  MuxPair() {
    auto [sa, sb] = tcpPair(a, b);
    MuxConfig config;
    config.keepAliveEnabled = false;
    client = MuxSession::startClient(makeTcpStream(std::move(sa)), config).value();
    server = MuxSession::startServer(makeTcpStream(std::move(sb)), config).value();
  }
  ~MuxPair() {
    asio::co_spawn(a.io, client->close(), asio::use_future).get();
    asio::co_spawn(b.io, server->close(), asio::use_future).get();
  }
};

template <typename T>
T on(Side& side, asio::awaitable<T> work) {
  return asio::co_spawn(side.io, std::move(work), asio::use_future).get();
}

long rssKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

void report(const char* what, double mux, double raw, const char* unit, double target) {
  std::printf("%-34s mux %10.1f %-6s raw %10.1f %-6s ratio %5.1f%% (target %.0f%%)\n", what, mux, unit, raw,
              unit, 100.0 * mux / raw, target);
}

// 1 and 2: bulk, one stream each way, then 64 in parallel.
void bulk() {
  const double mib = double(kBulkBytes) / (1u << 20);
  double rawAB, rawBA, muxAB, muxBA, rawPar, muxPar;
  {
    Side a, b;
    auto [sa, sb] = tcpPair(a, b);
    rawAB = bestSeconds([&] {
      auto w = asio::co_spawn(a.io, rawWrite(sa, kBulkBytes), asio::use_future);
      auto r = asio::co_spawn(b.io, rawRead(sb, kBulkBytes), asio::use_future);
      w.get();
      r.get();
    });
    rawBA = bestSeconds([&] {
      auto w = asio::co_spawn(b.io, rawWrite(sb, kBulkBytes), asio::use_future);
      auto r = asio::co_spawn(a.io, rawRead(sa, kBulkBytes), asio::use_future);
      w.get();
      r.get();
    });
  }
  {
    MuxPair m;
    StreamPtr ca = on(m.a, open(m.client));
    StreamPtr sb = on(m.b, accept(m.server));
    muxAB = bestSeconds([&] {
      auto w = asio::co_spawn(m.a.io, muxWrite(ca, kBulkBytes), asio::use_future);
      auto r = asio::co_spawn(m.b.io, muxRead(sb, kBulkBytes), asio::use_future);
      w.get();
      r.get();
    });
    muxBA = bestSeconds([&] {
      auto w = asio::co_spawn(m.b.io, muxWrite(sb, kBulkBytes), asio::use_future);
      auto r = asio::co_spawn(m.a.io, muxRead(ca, kBulkBytes), asio::use_future);
      w.get();
      r.get();
    });
  }
  {
    Side a, b;
    std::vector<std::pair<tcp::socket, tcp::socket>> pairs;
    for (int i = 0; i < kParallel; ++i) pairs.push_back(tcpPair(a, b));
    rawPar = bestSeconds([&] {
      std::vector<std::future<void>> fs;
      for (auto& [sa, sb] : pairs) {
        fs.push_back(asio::co_spawn(a.io, rawWrite(sa, kBulkBytes / kParallel), asio::use_future));
        fs.push_back(asio::co_spawn(b.io, rawRead(sb, kBulkBytes / kParallel), asio::use_future));
      }
      waitAll(fs);
    });
  }
  {
    MuxPair m;
    std::vector<std::pair<StreamPtr, StreamPtr>> streams;
    for (int i = 0; i < kParallel; ++i) {
      StreamPtr c = on(m.a, open(m.client));
      streams.emplace_back(c, on(m.b, accept(m.server)));
    }
    muxPar = bestSeconds([&] {
      std::vector<std::future<void>> fs;
      for (auto& [c, s] : streams) {
        fs.push_back(asio::co_spawn(m.a.io, muxWrite(c, kBulkBytes / kParallel), asio::use_future));
        fs.push_back(asio::co_spawn(m.b.io, muxRead(s, kBulkBytes / kParallel), asio::use_future));
      }
      waitAll(fs);
    });
  }
  report("bulk, one stream, client->server", mib / muxAB, mib / rawAB, "MiB/s", 70);
  report("bulk, one stream, server->client", mib / muxBA, mib / rawBA, "MiB/s", 70);
  report("bulk, 64 streams in parallel", mib / muxPar, mib / rawPar, "MiB/s", 70);
}

// 3: 64-byte request/response.
void pingPong() {
  double raw, mux;
  {
    Side a, b;
    auto [sa, sb] = tcpPair(a, b);
    raw = bestSeconds([&] {
      auto x = asio::co_spawn(a.io, rawPingPong(sa, true), asio::use_future);
      auto y = asio::co_spawn(b.io, rawPingPong(sb, false), asio::use_future);
      x.get();
      y.get();
    });
  }
  {
    MuxPair m;
    StreamPtr c = on(m.a, open(m.client));
    StreamPtr s = on(m.b, accept(m.server));
    mux = bestSeconds([&] {
      auto x = asio::co_spawn(m.a.io, muxPingPong(c, true), asio::use_future);
      auto y = asio::co_spawn(m.b.io, muxPingPong(s, false), asio::use_future);
      x.get();
      y.get();
    });
  }
  report("64-byte ping-pong", kRoundTrips / mux, kRoundTrips / raw, "rt/s", 60);
}

// 4: 10,000 server-opened streams moving 16 KiB each way, then held idle.
void manyIdle() {
  MuxPair m;
  std::vector<StreamPtr> idleA, idleB;
  idleA.reserve(kIdleStreams);
  idleB.reserve(kIdleStreams);
  // Peak RSS from here on, against the current RSS as the baseline.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long baseline = rssKiB("VmRSS:");
  const double elapsed = seconds([&] {
    auto acceptor = asio::co_spawn(m.a.io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kIdleStreams; ++i) {
        StreamPtr s = (co_await m.client->acceptStream()).value();
        idleA.push_back(s);
        asio::co_spawn(m.a.io, [s]() -> asio::awaitable<void> {
          std::vector<char> buf(kIdleBytes);
          co_await muxReadExactly(s, buf.data(), buf.size());
          co_await s->write(asio::buffer(buf));
        }, asio::detached);
      }
    }, asio::use_future);
    // Bounded concurrency on the opening side, as a server under a connection burst would be.
    constexpr int kWorkers = 256;
    std::vector<std::future<void>> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.push_back(asio::co_spawn(m.b.io, [&, w]() -> asio::awaitable<void> {
        std::vector<char> buf(kIdleBytes, 'i');
        for (int i = w; i < kIdleStreams; i += kWorkers) {
          StreamPtr s = (co_await m.server->openStream()).value();
          idleB.push_back(s);
          co_await s->write(asio::buffer(buf));
          co_await muxReadExactly(s, buf.data(), buf.size());
        }
      }, asio::use_future));
    }
    waitAll(workers);
    acceptor.get();
  });
  const long peak = rssKiB("VmHWM:");
  std::printf("%-34s %d streams in %.2f s (%.0f streams/s)\n", "10k streams, 16 KiB each way", kIdleStreams, elapsed,
              kIdleStreams / elapsed);
  std::printf("%-34s %.2f KiB per idle stream, both ends counted (peak %ld KiB - baseline %ld KiB; target <= 2 KiB)\n",
              "idle stream memory", double(peak - baseline) / kIdleStreams, peak, baseline);
}

void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  raiseFileLimit();
  bulk();
  pingPong();
  manyIdle();
  return 0;
}
