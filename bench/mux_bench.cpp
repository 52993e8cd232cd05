// Multiplexer throughput, latency and memory over loopback TCP, each beside raw TCP through the
// same kind of socket pair. Two network threads, one per side, as in a real tunnel.
//
// Method: raw TCP and the multiplexer run in alternating rounds on connections set up once, and
// each round yields one mux/raw ratio. On a shared machine the load drifts between rounds; a
// ratio taken within one round compares like with like, and the median over the rounds (with the
// min-max beside it) shows whether a target holds reliably rather than on one lucky run.
//
// The multiplexer's 256 KiB stream window makes one stream's bulk transfer sensitive to how fast
// each side's thread gets the CPU back: raw TCP keeps megabytes in flight, a stream at most one
// window. On a machine whose cores are busy with other work the single-stream ratios drop for that
// reason alone; read them beside the load average printed first.
//
// Usage: mux_bench [--rounds N] [--client-window BYTES] [scenario...]; scenarios: up down
// parallel pingpong idle. --client-window gives the client role a larger receive window than the
// product's fixed default, to show how much of the one-stream "down" figure the window costs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "mux/mux_session.h"
#include "net/whole_writes.h"

namespace {

using namespace quorvane::mux;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using StreamPtr = std::shared_ptr<MuxStream>;

constexpr std::size_t kBulkBytes = 256u << 20;
constexpr std::size_t kWriteChunk = 1u << 20;
// Reads of 64 KiB, the size of the client forwarder's reads from a stream.
constexpr std::size_t kReadChunk = 64u << 10;
// The server role grants what quorvane-server grants (tunnelMuxConfig); the client role keeps
// the defaults it is bound to.
constexpr std::uint32_t kServerStreamWindow = 8u << 20;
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

double seconds(const std::function<void()>& run) {
  auto t0 = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <typename T>
void waitAll(std::vector<std::future<T>>& fs) {
  for (auto& f : fs) f.get();
}

template <typename T>
T on(Side& side, asio::awaitable<T> work) {
  return asio::co_spawn(side.io, std::move(work), asio::use_future).get();
}

// ---- raw TCP: the same chunk sizes as the mux side, so both do equivalent work ----

asio::awaitable<void> rawWrite(tcp::socket& s, std::size_t total) {
  std::vector<char> chunk(kWriteChunk, 'r');
  while (total > 0) {
    std::size_t n = std::min(total, chunk.size());
    // Handed to the kernel whole, as the multiplexer hands over its batches.
    auto [ec, written] =
        co_await asio::async_write(s, asio::buffer(chunk.data(), n), quorvane::net::WholeWrites(), kNoThrow);
    if (ec) co_return;
    total -= n;
  }
}

asio::awaitable<void> rawRead(tcp::socket& s, std::size_t total) {
  std::vector<char> buf(kReadChunk);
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
  std::vector<char> chunk(kWriteChunk, 'm');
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
  std::vector<char> buf(kReadChunk);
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

// Zero: the client role keeps the default window, as the product does.
std::uint32_t gClientWindow = 0;

struct MuxPair {
  Side a, b;  // a: client side, b: server side
  std::shared_ptr<MuxSession> client, server;
  MuxPair() {
    auto [sa, sb] = tcpPair(a, b);
    MuxConfig config;
    config.keepAliveEnabled = false;
    if (gClientWindow != 0) config.maxStreamWindow = gClientWindow;
    client = MuxSession::startClient(makeTcpStream(std::move(sa)), config).value();
    config.maxStreamWindow = kServerStreamWindow;
    server = MuxSession::startServer(makeTcpStream(std::move(sb)), config).value();
  }
  ~MuxPair() {
    on(a, client->close());
    on(b, server->close());
  }
  std::pair<StreamPtr, StreamPtr> streamPair() {
    StreamPtr c = on(a, open(client));
    return {c, on(b, accept(server))};
  }
};

// Starts one pass of work and waits for it; `go` spawns onto the given sides.
void runBoth(Side& x, asio::awaitable<void> onX, Side& y, asio::awaitable<void> onY) {
  auto fx = asio::co_spawn(x.io, std::move(onX), asio::use_future);
  auto fy = asio::co_spawn(y.io, std::move(onY), asio::use_future);
  fx.get();
  fy.get();
}

// ---- rounds and reporting ----

int gRounds = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Runs raw and mux alternately, swapping which goes first each round so neither always meets the
// same moment of a neighbour's load; `amount / seconds` is the rate.
void compare(const char* what, const char* unit, double amount, double target,
             const std::function<void()>& raw, const std::function<void()>& mux) {
  // One unrecorded pass each first: connection buffers grow to their working size.
  raw();
  mux();
  std::vector<double> rawRates, muxRates, ratios;
  for (int round = 0; round < gRounds; ++round) {
    double rawS, muxS;
    if (round % 2 == 0) {
      rawS = seconds(raw);
      muxS = seconds(mux);
    } else {
      muxS = seconds(mux);
      rawS = seconds(raw);
    }
    rawRates.push_back(amount / rawS);
    muxRates.push_back(amount / muxS);
    ratios.push_back(100.0 * rawS / muxS);
  }
  const double ratio = median(ratios);
  std::printf("%-26s mux %9.0f %-5s raw %9.0f %-5s ratio median %5.1f%% min %5.1f%% max %5.1f%%  (target %.0f%%: %s)\n",
              what, median(muxRates), unit, median(rawRates), unit, ratio,
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              target, ratio >= target ? "met" : "MISSED");
  std::fflush(stdout);
}

// ---- scenarios ----

// One stream, one direction; `up` is client->server.
void bulkOne(bool up) {
  const double mib = double(kBulkBytes) / (1u << 20);
  Side ra, rb;
  auto [rawA, rawB] = tcpPair(ra, rb);
  MuxPair m;
  auto [ca, sb] = m.streamPair();
  auto raw = [&] {
    if (up) runBoth(ra, rawWrite(rawA, kBulkBytes), rb, rawRead(rawB, kBulkBytes));
    else runBoth(rb, rawWrite(rawB, kBulkBytes), ra, rawRead(rawA, kBulkBytes));
  };
  auto mux = [&] {
    if (up) runBoth(m.a, muxWrite(ca, kBulkBytes), m.b, muxRead(sb, kBulkBytes));
    else runBoth(m.b, muxWrite(sb, kBulkBytes), m.a, muxRead(ca, kBulkBytes));
  };
  compare(up ? "bulk 1 stream, up" : "bulk 1 stream, down", "MiB/s", mib, 70, raw, mux);
}

void bulkParallel() {
  const double mib = double(kBulkBytes) / (1u << 20);
  const std::size_t each = kBulkBytes / kParallel;
  Side ra, rb;
  std::vector<std::pair<tcp::socket, tcp::socket>> pairs;
  for (int i = 0; i < kParallel; ++i) pairs.push_back(tcpPair(ra, rb));
  MuxPair m;
  std::vector<std::pair<StreamPtr, StreamPtr>> streams;
  for (int i = 0; i < kParallel; ++i) streams.push_back(m.streamPair());
  auto raw = [&] {
    std::vector<std::future<void>> fs;
    for (auto& [a, b] : pairs) {
      fs.push_back(asio::co_spawn(ra.io, rawWrite(a, each), asio::use_future));
      fs.push_back(asio::co_spawn(rb.io, rawRead(b, each), asio::use_future));
    }
    waitAll(fs);
  };
  auto mux = [&] {
    std::vector<std::future<void>> fs;
    for (auto& [c, s] : streams) {
      fs.push_back(asio::co_spawn(m.a.io, muxWrite(c, each), asio::use_future));
      fs.push_back(asio::co_spawn(m.b.io, muxRead(s, each), asio::use_future));
    }
    waitAll(fs);
  };
  compare("bulk 64 streams, up", "MiB/s", mib, 70, raw, mux);
}

void pingPong() {
  Side ra, rb;
  auto [rawA, rawB] = tcpPair(ra, rb);
  MuxPair m;
  auto [c, s] = m.streamPair();
  compare("64-byte ping-pong", "rt/s", kRoundTrips, 60,
          [&] { runBoth(ra, rawPingPong(rawA, true), rb, rawPingPong(rawB, false)); },
          [&] { runBoth(m.a, muxPingPong(c, true), m.b, muxPingPong(s, false)); });
}

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// 10,000 server-opened streams moving 16 KiB each way, then held idle. The peak RSS over the
// whole phase bounds the idle cost from above (it includes the transfer's buffers).
void manyIdle() {
  MuxPair m;
  std::vector<StreamPtr> idleA, idleB;
  idleA.reserve(kIdleStreams);
  idleB.reserve(kIdleStreams);
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak (VmHWM) from here
  const long baseline = statusKiB("VmRSS:");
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
  const long peak = statusKiB("VmHWM:");
  const double perStream = double(peak - baseline) / kIdleStreams;
  std::printf("%-26s %d streams in %.2f s (%.0f streams/s)\n", "10k streams, 16 KiB each way", kIdleStreams,
              elapsed, kIdleStreams / elapsed);
  std::printf("%-26s %.2f KiB per idle stream, both ends counted (peak %ld KiB - baseline %ld KiB; target <= 2 KiB: %s)\n",
              "idle stream memory", perStream, peak, baseline, perStream <= 2 ? "met" : "MISSED");
}

void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

struct Scenario {
  const char* name;
  void (*run)();
};

const Scenario kScenarios[] = {
    {"up", [] { bulkOne(true); }},
    {"down", [] { bulkOne(false); }},
    {"parallel", bulkParallel},
    {"pingpong", pingPong},
    {"idle", manyIdle},
};

}  // namespace

int main(int argc, char** argv) {
  raiseFileLimit();
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      gRounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--client-window") == 0 && i + 1 < argc) {
      gClientWindow = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      if (gClientWindow < 262144) {
        std::fprintf(stderr, "mux_bench: --client-window must be at least 262144 bytes\n");
        return 2;
      }
    } else {
      chosen.emplace_back(argv[i]);
    }
  }
  // Figures from a loaded machine read differently; say how loaded it was.
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("%d interleaved rounds per comparison after one warm-up; load average %s on %u cores\n", gRounds,
              load.substr(0, load.find(' ')).c_str(), std::thread::hardware_concurrency());
  for (const Scenario& s : kScenarios) {
    if (chosen.empty() || std::find(chosen.begin(), chosen.end(), s.name) != chosen.end()) s.run();
  }
  return 0;
}
