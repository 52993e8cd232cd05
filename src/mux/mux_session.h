#pragma once
// One multiplexed connection: frames for many streams over one ByteStream. Owns the connection
// from start to end. Lives on the network thread that runs the connection's executor; call every
// method there (mux_blocking.h serves other threads). Receiving, sending and the keep-alive run
// as coroutines of their own; no locks, since everything runs on that one thread.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio.hpp>

#include "base/error.h"
#include "mux/byte_stream.h"
#include "mux/frame.h"
#include "mux/mux_config.h"
#include "mux/mux_stream.h"

namespace quorvane::mux {

class MuxSession : public std::enable_shared_from_this<MuxSession> {
 public:
  enum class Role { Client, Server };

  // Streams this side opens have odd ids from 1. Fails only for an invalid config.
  static base::Result<std::shared_ptr<MuxSession>> startClient(std::unique_ptr<ByteStream> conn,
                                                               MuxConfig config = {});
  // Same rules; the streams it opens have even ids from 2.
  static base::Result<std::shared_ptr<MuxSession>> startServer(std::unique_ptr<ByteStream> conn,
                                                               MuxConfig config = {});

  struct Token {
   private:
    Token() = default;
    friend class MuxSession;
  };
  MuxSession(const Token&, Role role, std::unique_ptr<ByteStream> conn, MuxConfig config);
  MuxSession(const MuxSession&) = delete;
  MuxSession& operator=(const MuxSession&) = delete;
  ~MuxSession();

  // Opens a stream towards the peer; returns once the SYN is written, without waiting for the
  // peer's acknowledgement.
  asio::awaitable<base::Result<std::shared_ptr<MuxStream>>> openStream();
  // The next stream the peer opened; after the end, the error that ended the session.
  asio::awaitable<base::Result<std::shared_ptr<MuxStream>>> acceptStream();
  // Ends the session; returns once receiving and sending have stopped. Idempotent.
  asio::awaitable<void> close();
  // Round trip of one ping, limited by the write timeout.
  asio::awaitable<base::Status> ping();

  bool isClosed() const { return shutdown_; }
  // The error that ended the session; only meaningful once isClosed().
  const base::Error& closeError() const { return shutdownError_; }
  // The connection's remote address, empty when it has none.
  std::string remoteAddress() const;
  asio::any_io_executor executor() const { return executor_; }
  const MuxConfig& config() const { return config_; }

 private:
  friend class MuxStream;
  struct SendWaiter;
  struct OutFrame {
    HeaderBytes header;
    asio::const_buffer payload;
    std::vector<char> owned;  // the payload's copy once its submitter stopped waiting
    SendWaiter* waiter = nullptr;
    bool control = false;  // queued without waiting; counts against kMaxControlFrames
  };
  struct PingWaiter;

  void start();
  void shutdown(base::Error why);
  asio::awaitable<void> receiveLoop();
  asio::awaitable<void> sendLoop();
  asio::awaitable<void> keepAliveLoop();

  // Receiving.
  asio::awaitable<base::Status> readHeader(std::uint8_t* into);
  asio::awaitable<base::Status> handleFrame(const FrameHeader& h);
  asio::awaitable<base::Status> handleStreamFrame(const FrameHeader& h);
  asio::awaitable<base::Status> handleData(MuxStream& stream, const FrameHeader& h);
  asio::awaitable<void> discard(std::uint32_t length);
  asio::awaitable<base::Status> incomingStream(std::uint32_t id);
  void handlePing(const FrameHeader& h);
  base::Status handleGoAway(const FrameHeader& h);
  asio::awaitable<void> sendGoAway(GoAwayCode code);

  // Sending.
  void enqueue(const FrameHeader& h, asio::const_buffer payload, SendWaiter* waiter, bool control);
  // A batch is never empty, so frames in flight mean a write in progress.
  bool writing() const { return inFlight_ > 0; }
  // Writes the frames at the front of the queue as one gathered write.
  asio::awaitable<void> writeBatch();
  // Ends waits for frames not written within the write timeout.
  void armWriteWatchdog(std::chrono::steady_clock::time_point deadline);
  void onWriteWatchdog();
  // Waits until the frame is written, at most the write timeout.
  asio::awaitable<base::Status> sendWaiting(const FrameHeader& h, asio::const_buffer payload = {});
  // Waits only until the frame is queued, at most the write timeout.
  asio::awaitable<base::Status> sendQueued(const FrameHeader& h);
  base::Status tryQueueControl(const FrameHeader& h);
  void completeFrames(std::size_t n, std::size_t written, const std::error_code& ec);
  void finishFrame(base::Status result);
  asio::awaitable<IoOutcome> readSomePayload(std::uint8_t* into, std::size_t max);
  asio::awaitable<std::error_code> fillReadBuffer();

  // Receive buffers for streams. `capacity` asks for at least that much and says what came.
  std::unique_ptr<char[]> takeBuffer(std::uint32_t& capacity);
  void keepBuffer(std::unique_ptr<char[]> bytes, std::uint32_t capacity);

  // Streams.
  void removeStream(std::uint32_t id);
  void releaseOpenSlot(std::string_view withoutSlotMessage);
  void onAck(std::uint32_t id);

  void log(std::string_view level, std::string_view message) const;
  void logError(std::string_view message) const { log("[ERR]", message); }
  void logWarn(std::string_view message) const { log("[WARN]", message); }

  using Timer = asio::steady_timer;

  Role role_;
  std::unique_ptr<ByteStream> conn_;
  MuxConfig config_;
  asio::any_io_executor executor_;

  std::uint32_t nextStreamId_;
  std::uint32_t pingCounter_ = 0;
  std::map<std::uint32_t, PingWaiter*> pings_;
  std::unordered_map<std::uint32_t, std::shared_ptr<MuxStream>> streams_;
  std::deque<std::shared_ptr<MuxStream>> acceptQueue_;
  int openSlotsFree_;
  std::unordered_set<std::uint32_t> awaitingAck_;
  bool remoteGoAway_ = false;
  bool localGoAway_ = false;
  bool shutdown_ = false;
  base::Error shutdownError_{""};

  // Send queue: the first inFlight_ frames are being written. Whoever finds no write in progress
  // writes: a waiting submitter does it at once itself, otherwise the send loop.
  std::deque<OutFrame> sendQueue_;
  std::size_t inFlight_ = 0;
  std::size_t controlQueued_ = 0;

  // Receive buffer for headers and small payloads.
  std::vector<std::uint8_t> readBuffer_;
  std::size_t readPos_ = 0;
  std::size_t readEnd_ = 0;
  bool readEof_ = false;
  // The largest receive buffer a stream let go of, for the next that needs room: a busy stream
  // would otherwise free and fault in a fresh buffer for every burst. One per session, so idle
  // streams still hold none.
  std::unique_ptr<char[]> spareBuffer_;
  std::uint32_t spareCapacity_ = 0;

  bool receiving_ = false;
  bool sending_ = false;
  bool keepingAlive_ = false;
  // Wakers at time_point::max(); cancel() wakes, and every waiter re-checks its condition.
  Timer sendWake_;
  // Submitters waiting for room for a control frame, each with its own deadline.
  std::vector<Timer*> roomWaiters_;
  Timer acceptWake_;
  Timer slotWake_;
  Timer keepAliveTimer_;
  // One deadline for all waiting frames rather than a timer per frame; armed while any wait.
  Timer writeWatchdog_;
  bool watchdogArmed_ = false;
  Timer stoppedWake_;
};

}  // namespace quorvane::mux
