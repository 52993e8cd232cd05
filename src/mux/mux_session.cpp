/*
 * Runs one multiplexed session over a ByteStream as three coroutines on the connection's executor.
 * receiveLoop reads headers and dispatches frames, sendLoop writes queued frames in batches, and
 * keepAliveLoop sends pings. Shared state needs no locks because it is used only from that
 * executor. Waits are timers set to expire at time_point::max and cancelled to wake. Outgoing
 * frames either carry a SendWaiter (sendWaiting, which may write inline and is watched by one
 * watchdog timer) or are control frames capped at kMaxControlFrames. shutdown() is the single way
 * the session ends: it records the reason, wakes every waiter, closes the connection and
 * force-closes the streams, and close() then waits for the loops to clear their running flags.
 * Opening streams is limited by acceptBacklog slots, which are released on ACK or removal.
 */
#include "mux/mux_session.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "mux/errors.h"

namespace quorvane::mux {
namespace {

// Frames queued without waiting (ping answers, refusals, go-away) are capped so that a peer that
// sends them faster than it reads cannot make the queue grow without bound.
constexpr std::size_t kMaxControlFrames = 1024;
// Frames gathered into one write.
constexpr std::size_t kMaxBatch = 32;
constexpr std::size_t kReadBufferSize = 16 * 1024;
// Payload parts at least this large go straight from the connection into the stream's buffer.
constexpr std::size_t kDirectReadMin = 4 * 1024;
// openStream refuses ids at or above this. The last usable ids are 4294967293 for a client (odd)
// and 4294967292 for a server (even), and the next step of 2 is refused, so nextStreamId_ never
// wraps.
constexpr std::uint32_t kFirstUnusableId = 4'294'967'294u;

bool quietReadFailure(const std::string& text) {
  // Read failures whose message mentions "closed" or "reset by peer" are not logged.
  return text.find("closed") != std::string::npos || text.find("reset by peer") != std::string::npos;
}

}  // namespace

struct MuxSession::SendWaiter {
  // `wake` only ends when cancelled. finishFrame or the watchdog cancels it after setting
  // `result`.
  SendWaiter(const asio::any_io_executor& ex, Timer::time_point deadline)
      : wake(ex, Timer::time_point::max()), deadline(deadline) {}
  Timer wake;
  Timer::time_point deadline;
  std::optional<base::Status> result;
  bool timedOut = false;  // its write was in progress when time ran out
};

struct MuxSession::PingWaiter {
  // The timer is armed by ping() only after the ping is written. handlePing sets `answered` and
  // cancels it.
  explicit PingWaiter(const asio::any_io_executor& ex) : timer(ex) {}
  Timer timer;
  bool answered = false;
};

base::Result<std::shared_ptr<MuxSession>> MuxSession::startClient(std::unique_ptr<ByteStream> conn,
                                                                  MuxConfig config) {
  // The settings are checked before anything is built. start() runs after make_shared because it
  // needs shared_from_this, which does not work inside the constructor.
  if (base::Status valid = validate(config); !valid) return valid.error();
  auto session = std::make_shared<MuxSession>(Token{}, Role::Client, std::move(conn), std::move(config));
  session->start();
  return session;
}

base::Result<std::shared_ptr<MuxSession>> MuxSession::startServer(std::unique_ptr<ByteStream> conn,
                                                                  MuxConfig config) {
  if (base::Status valid = validate(config); !valid) return valid.error();
  auto session = std::make_shared<MuxSession>(Token{}, Role::Server, std::move(conn), std::move(config));
  session->start();
  return session;
}

// A client numbers its streams 1, 3, 5, … and a server 2, 4, 6, …. Every wake timer starts at
// time_point::max, so it fires only through cancel().
MuxSession::MuxSession(const Token&, Role role, std::unique_ptr<ByteStream> conn, MuxConfig config)
    : role_(role),
      conn_(std::move(conn)),
      config_(std::move(config)),
      executor_(conn_->executor()),
      nextStreamId_(role == Role::Client ? 1 : 2),
      openSlotsFree_(config_.acceptBacklog),
      readBuffer_(kReadBufferSize),
      sendWake_(executor_, Timer::time_point::max()),
      acceptWake_(executor_, Timer::time_point::max()),
      slotWake_(executor_, Timer::time_point::max()),
      keepAliveTimer_(executor_),
      writeWatchdog_(executor_),
      stoppedWake_(executor_, Timer::time_point::max()) {}

MuxSession::~MuxSession() = default;

void MuxSession::start() {
  auto self = shared_from_this();
  // The flags are set before the loops are spawned, so a close() that runs before the loops start
  // still waits for them. Each loop holds `self`, keeping the session alive until that loop ends.
  receiving_ = true;
  sending_ = true;
  asio::co_spawn(executor_, [self] { return self->receiveLoop(); }, asio::detached);
  asio::co_spawn(executor_, [self] { return self->sendLoop(); }, asio::detached);
  if (config_.keepAliveEnabled) {
    keepingAlive_ = true;
    asio::co_spawn(executor_, [self] { return self->keepAliveLoop(); }, asio::detached);
  }
}

std::string MuxSession::remoteAddress() const { return conn_->remoteAddress(); }

void MuxSession::shutdown(base::Error why) {
  // Only the first reason is kept; later calls do nothing.
  if (shutdown_) return;
  shutdown_ = true;
  shutdownError_ = std::move(why);
  // Cancelling every wake makes each waiting coroutine run again, see shutdown_ and leave.
  acceptWake_.cancel();
  slotWake_.cancel();
  keepAliveTimer_.cancel();
  writeWatchdog_.cancel();
  sendWake_.cancel();
  for (auto& [id, waiter] : pings_) waiter->timer.cancel();
  for (Timer* waiter : roomWaiters_) waiter->cancel();
  conn_->close();
  // The map is moved to a local before the streams are force-closed, and the clear() ensures that
  // streams_ is empty, since a moved-from map is left in an unspecified state.
  auto streams = std::move(streams_);
  streams_.clear();
  acceptQueue_.clear();
  awaitingAck_.clear();
  for (auto& [id, stream] : streams) stream->forceClose();
}

asio::awaitable<void> MuxSession::close() {
  // `self` keeps the session alive across the waits. Each loop clears its flag and cancels
  // stoppedWake_ as it ends, and the condition is checked again after every wake.
  auto self = shared_from_this();
  shutdown(sessionShutdownError());
  while (receiving_ || sending_ || keepingAlive_) co_await stoppedWake_.async_wait(kNoThrow);
}

void MuxSession::log(std::string_view level, std::string_view message) const {
  // The line is formatted as prefix, level, " braid: ", message, then a line feed.
  std::string line = base::logPrefix(std::chrono::system_clock::now());
  line += level;
  line += ' ';
  line += kProtocolName;
  line += ": ";
  line += message;
  line += '\n';
  config_.logOutput(line);
}

// ---- Receiving ----

asio::awaitable<void> MuxSession::receiveLoop() {
  // Reads one header at a time; handleFrame reads any payload itself. The first failing status
  // ends the session with that error as the reason.
  HeaderBytes raw{};
  while (!shutdown_) {
    base::Status status = co_await readHeader(raw.data());
    if (status) status = co_await handleFrame(decodeHeader(raw.data()));
    if (!status) shutdown(status.error());
  }
  receiving_ = false;
  stoppedWake_.cancel();
}

asio::awaitable<std::error_code> MuxSession::fillReadBuffer() {
  // End of stream is sticky: once seen, no further read is attempted.
  if (readEof_) co_return asio::error::eof;
  // Called only when the buffer has been fully consumed, so resetting the positions loses nothing.
  readPos_ = readEnd_ = 0;
  auto [ec, n] = co_await conn_->readSome(asio::buffer(readBuffer_));
  if (ec == asio::error::eof) readEof_ = true;
  if (ec) co_return ec;
  readEnd_ = n;
  co_return std::error_code{};
}

asio::awaitable<base::Status> MuxSession::readHeader(std::uint8_t* into) {
  std::size_t got = 0;
  // A header may arrive in pieces, for example reads of 5 and then 7 bytes, and is assembled
  // across refills.
  while (got < kHeaderSize) {
    if (readPos_ == readEnd_) {
      std::error_code ec = co_await fillReadBuffer();
      if (ec) {
        // End of stream before any header byte is a clean end, reported as "EOF" and not logged.
        // End of stream part-way is "unexpected EOF".
        bool atBoundary = ec == asio::error::eof && got == 0;
        base::Error error = ec != asio::error::eof ? connectionError(ec)
                            : atBoundary           ? endOfStreamError()
                                                   : base::Error("unexpected EOF");
        if (!shutdown_ && !atBoundary && !quietReadFailure(error.text())) {
          logError("Failed to read header: " + error.text());
        }
        co_return error;
      }
    }
    std::size_t n = std::min(kHeaderSize - got, readEnd_ - readPos_);
    std::memcpy(into + got, readBuffer_.data() + readPos_, n);
    readPos_ += n;
    got += n;
  }
  co_return base::Status{};
}

asio::awaitable<IoOutcome> MuxSession::readSomePayload(std::uint8_t* into, std::size_t max) {
  if (readPos_ == readEnd_) {
    if (readEof_) co_return IoOutcome{asio::error::eof, 0};
    // When the buffer is empty and at least 4 KiB is wanted, the read goes straight into the
    // target, which saves a copy. Bytes already buffered are always handed out first, so order is
    // kept.
    if (max >= kDirectReadMin) co_return co_await conn_->readSome(asio::buffer(into, max));
    // Smaller requests refill the shared buffer, so the bytes after the payload stay available for
    // the next header.
    if (std::error_code ec = co_await fillReadBuffer()) co_return IoOutcome{ec, 0};
  }
  std::size_t n = std::min(max, readEnd_ - readPos_);
  std::memcpy(into, readBuffer_.data() + readPos_, n);
  readPos_ += n;
  co_return IoOutcome{std::error_code{}, n};
}

asio::awaitable<base::Status> MuxSession::handleFrame(const FrameHeader& h) {
  if (h.version != kProtocolVersion) {
    logError("Invalid protocol version: " + std::to_string(h.version));
    co_return base::Error("invalid protocol version");
  }
  // Types above 3 end the session.
  if (h.type > kMaxFrameType) co_return base::Error("invalid msg type");
  switch (h.frameType()) {
    case FrameType::DATA:
    case FrameType::WINDOW_UPDATE:
      co_return co_await handleStreamFrame(h);
    case FrameType::PING:
      // Handled without waiting; the answer is only queued.
      handlePing(h);
      co_return base::Status{};
    case FrameType::GOAWAY:
      co_return handleGoAway(h);
  }
  // Not reached, since every type up to kMaxFrameType has a case.
  co_return base::Status{};
}

asio::awaitable<base::Status> MuxSession::handleStreamFrame(const FrameHeader& h) {
  if (h.has(flag::SYN)) {
    // A SYN creates the stream first. A refusal that cannot be queued returns a failure, which
    // ends the session.
    if (base::Status opened = co_await incomingStream(h.streamId); !opened) co_return opened;
  }
  auto it = streams_.find(h.streamId);
  if (it == streams_.end()) {
    // The payload of a frame for an unknown stream is skipped so that the next header is read from
    // the right place. This is not an error.
    if (h.frameType() == FrameType::DATA && h.length > 0) {
      logWarn("Discarding data for stream: " + std::to_string(h.streamId));
      co_await discard(h.length);
    } else {
      logWarn("frame for missing stream: " + describeHeader(h));
    }
    co_return base::Status{};
  }
  // Held here: the frame's flags may take the stream out of the table.
  std::shared_ptr<MuxStream> stream = it->second;
  // A failure from the flags, the window update or the data sends a protocol-error go-away. The
  // failing status is returned after it, so receiveLoop then ends the session.
  base::Status status = stream->onFlags(h.flags);
  if (status && h.frameType() == FrameType::WINDOW_UPDATE) stream->onWindowUpdate(h.length);
  if (status && h.frameType() == FrameType::DATA) status = co_await handleData(*stream, h);
  if (!status) co_await sendGoAway(GoAwayCode::PROTOCOL_ERROR);
  co_return status;
}

asio::awaitable<base::Status> MuxSession::handleData(MuxStream& stream, const FrameHeader& h) {
  if (h.length == 0) co_return base::Status{};
  // The stream must accept the whole length before any byte is read; a refusal ends the session.
  if (base::Status admitted = stream.admitReceive(h.length); !admitted) co_return admitted;
  std::uint32_t left = h.length;
  std::error_code failure;
  while (left > 0) {
    asio::mutable_buffer into = stream.receiveTarget(left);
    auto [ec, n] = co_await readSomePayload(static_cast<std::uint8_t*>(into.data()), into.size());
    // Bytes are committed even when the read also failed, so the data that arrived stays readable.
    stream.commitReceive(n);
    left -= static_cast<std::uint32_t>(n);
    if (ec) {
      failure = ec;
      break;
    }
  }
  // Cut inside the payload: what arrived stays readable; the next header read reports "EOF".
  if (!failure || failure == asio::error::eof) co_return base::Status{};
  base::Error error = connectionError(failure);
  if (!shutdown_) logError("Failed to read stream data: " + error.text());
  co_return error;
}

std::unique_ptr<char[]> MuxSession::takeBuffer(std::uint32_t& capacity) {
  if (spareBuffer_ == nullptr || spareCapacity_ < capacity) {
    // A fresh buffer is allocated without being zeroed, and `capacity` stays as asked.
    return std::make_unique_for_overwrite<char[]>(capacity);
  }
  // A spare buffer that is large enough is handed out whole, and `capacity` becomes its real size.
  // For example, asking for 1000 with a 4096-byte spare returns the spare and sets `capacity` to
  // 4096.
  capacity = std::exchange(spareCapacity_, 0);
  return std::move(spareBuffer_);
}

void MuxSession::keepBuffer(std::unique_ptr<char[]> bytes, std::uint32_t capacity) {
  // Only the largest buffer is kept. A buffer no larger than the spare (e.g. 2048 against 4096) is
  // freed here.
  if (bytes == nullptr || capacity <= spareCapacity_) return;
  spareBuffer_ = std::move(bytes);
  spareCapacity_ = capacity;
}

asio::awaitable<void> MuxSession::discard(std::uint32_t length) {
  std::size_t left = length;
  while (left > 0) {
    if (readPos_ == readEnd_) {
      // A read failure is only logged here, not returned, so this frame does not end the session.
      if (std::error_code ec = co_await fillReadBuffer()) {
        if (!shutdown_) logError("Failed to discard data: " + connectionError(ec).text());
        co_return;
      }
    }
    std::size_t n = std::min(left, readEnd_ - readPos_);
    readPos_ += n;
    left -= n;
  }
}

asio::awaitable<base::Status> MuxSession::incomingStream(std::uint32_t id) {
  const FrameHeader refuse = makeHeader(FrameType::WINDOW_UPDATE, flag::RST, id, 0);
  // After this side has sent a go-away, every new stream is refused with an RST window update.
  if (localGoAway_) co_return co_await sendQueued(refuse);
  if (streams_.contains(id)) {
    logError("duplicate stream declared");
    co_await sendGoAway(GoAwayCode::PROTOCOL_ERROR);
    co_return base::Error("duplicate stream initiated");
  }
  auto stream = std::make_shared<MuxStream>(MuxStream::Token{}, shared_from_this(), id,
                                            MuxStream::State::SYN_RECEIVED);
  // The stream enters the table before the backlog check; removeStream undoes this if the queue is
  // full.
  streams_.emplace(id, stream);
  if (acceptQueue_.size() < static_cast<std::size_t>(config_.acceptBacklog)) {
    acceptQueue_.push_back(std::move(stream));
    // Wakes an acceptStream that is waiting on an empty queue.
    acceptWake_.cancel();
    co_return base::Status{};
  }
  logWarn("backlog exceeded, forcing connection reset");
  removeStream(id);
  // Waits up to writeTimeout for room in the control queue, which holds up reading meanwhile.
  co_return co_await sendQueued(refuse);
}

void MuxSession::handlePing(const FrameHeader& h) {
  if (h.has(flag::SYN)) {
    // Answered without waiting, so a peer's pings never hold up reading.
    base::Status queued = tryQueueControl(makeHeader(FrameType::PING, flag::ACK, 0, h.length));
    // When the control queue is full, the ping goes unanswered and this is only warned about.
    if (!queued) logWarn("failed to send ping reply: " + queued.error().text());
    return;
  }
  // An answer carries the ping's id in the length field. Answers to unknown ids are ignored.
  auto it = pings_.find(h.length);
  if (it == pings_.end()) return;
  it->second->answered = true;
  it->second->timer.cancel();
  pings_.erase(it);
}

base::Status MuxSession::handleGoAway(const FrameHeader& h) {
  switch (static_cast<GoAwayCode>(h.length)) {
    case GoAwayCode::NORMAL:
      // A normal go-away only stops this side from opening streams; openStream checks
      // remoteGoAway_.
      remoteGoAway_ = true;
      return {};
    case GoAwayCode::PROTOCOL_ERROR:
      logError("received protocol error go away");
      return base::Error(std::string(kProtocolName) + " protocol error");
    case GoAwayCode::INTERNAL_ERROR:
      logError("received internal error go away");
      return base::Error("remote " + std::string(kProtocolName) + " internal error");
  }
  // Codes outside 0 to 2 also end the session.
  logError("received unexpected go away");
  return base::Error("unexpected go away received");
}

asio::awaitable<void> MuxSession::sendGoAway(GoAwayCode code) {
  // Set before the write, so SYNs that arrive while it is being sent are already refused.
  localGoAway_ = true;
  // Waits until written (within the write timeout) so the peer learns why before the session
  // ends and closes the connection.
  base::Status sent =
      co_await sendWaiting(makeHeader(FrameType::GOAWAY, 0, 0, static_cast<std::uint32_t>(code)));
  if (!sent) logWarn("failed to send go away: " + sent.error().text());
}

// ---- Sending ----

void MuxSession::enqueue(const FrameHeader& h, asio::const_buffer payload, SendWaiter* waiter,
                         bool control) {
  // `payload` points at the caller's bytes until the frame is finished or the watchdog copies them
  // into `owned`.
  sendQueue_.push_back(OutFrame{encodeHeader(h), payload, {}, waiter, control});
  if (control) ++controlQueued_;
  // A waiting submitter with no write in progress writes itself; anything else is the loop's.
  if (waiter == nullptr || writing()) sendWake_.cancel();
}

asio::awaitable<base::Status> MuxSession::sendWaiting(const FrameHeader& h, asio::const_buffer payload) {
  if (shutdown_) co_return sessionShutdownError();
  // The deadline is the enqueue time plus a fixed limit, so waiters in the queue are in deadline
  // order.
  SendWaiter waiter(executor_, Timer::clock_type::now() + config_.writeTimeout);
  enqueue(h, payload, &waiter, false);
  armWriteWatchdog(waiter.deadline);
  // Written right here when the connection is free: no hand-off to the send loop and back, which
  // is most of the cost of a small frame.
  if (!writing()) co_await writeBatch();
  while (!waiter.result) co_await waiter.wake.async_wait(kNoThrow);
  // The waiter lives in this coroutine's frame and the queued frame points at it, so the coroutine
  // waits until `result` is set. After a timeout during the write, the timeout is reported
  // whatever `result` holds.
  if (waiter.timedOut) co_return writeTimeoutError();
  co_return *waiter.result;
}

void MuxSession::armWriteWatchdog(std::chrono::steady_clock::time_point deadline) {
  // Only one wait is armed at a time, at the earliest deadline; onWriteWatchdog re-arms for the
  // next one.
  if (watchdogArmed_ || shutdown_) return;
  watchdogArmed_ = true;
  writeWatchdog_.expires_at(deadline);
  // The handler also runs when shutdown cancels the timer, hence the shutdown_ check.
  writeWatchdog_.async_wait([self = shared_from_this()](std::error_code) {
    self->watchdogArmed_ = false;
    if (!self->shutdown_) self->onWriteWatchdog();
  });
}

void MuxSession::onWriteWatchdog() {
  const Timer::time_point now = Timer::clock_type::now();
  // Waiters queue in deadline order, so the scan stops at the first one still in time.
  for (std::size_t i = 0; i < sendQueue_.size(); ++i) {
    OutFrame& frame = sendQueue_[i];
    SendWaiter* waiter = frame.waiter;
    if (waiter == nullptr) continue;
    if (waiter->deadline > now) {
      armWriteWatchdog(waiter->deadline);
      return;
    }
    // The first inFlight_ frames of the queue are the ones in the write in progress.
    if (i < inFlight_) {
      // The write in progress still uses the submitter's bytes, and a write that made no
      // progress for the whole time limit means a stuck connection: end the session, which makes
      // the write fail and hands the bytes back once the writer has let go of them.
      waiter->timedOut = true;
      shutdown(writeTimeoutError());
      return;
    }
    // Not started: the frame stays queued, unchanged, on its own copy of the payload.
    const auto* bytes = static_cast<const char*>(frame.payload.data());
    // After the copy, the submitter may return and release its bytes while the frame is still sent
    // later.
    frame.owned.assign(bytes, bytes + frame.payload.size());
    frame.payload = asio::buffer(frame.owned);
    frame.waiter = nullptr;
    // The submitter gets the timeout now, while the frame itself stays queued.
    waiter->result = writeTimeoutError();
    waiter->wake.cancel();
  }
}

base::Status MuxSession::tryQueueControl(const FrameHeader& h) {
  if (shutdown_) return sessionShutdownError();
  // At 1024 queued control frames, the frame is refused with a write timeout instead of being
  // queued.
  if (controlQueued_ >= kMaxControlFrames) return writeTimeoutError();
  enqueue(h, {}, nullptr, true);
  return {};
}

asio::awaitable<base::Status> MuxSession::sendQueued(const FrameHeader& h) {
  const auto deadline = Timer::clock_type::now() + config_.writeTimeout;
  for (;;) {
    if (shutdown_) co_return sessionShutdownError();
    if (controlQueued_ < kMaxControlFrames) co_return tryQueueControl(h);
    // The timer is woken early by finishFrame of a control frame or by shutdown. If it expires
    // with the queue still full, the frame is refused; if room appeared, the next pass queues it.
    Timer room(executor_, deadline);
    roomWaiters_.push_back(&room);
    auto [ec] = co_await room.async_wait(kNoThrow);
    // The pointer is removed before the timer leaves scope.
    std::erase(roomWaiters_, &room);
    if (!ec && !shutdown_ && controlQueued_ >= kMaxControlFrames) co_return writeTimeoutError();
  }
}

asio::awaitable<void> MuxSession::sendLoop() {
  for (;;) {
    while ((sendQueue_.empty() || writing()) && !shutdown_) co_await sendWake_.async_wait(kNoThrow);
    // writeBatch cancels sendWake_ after a shutdown, so the loop wakes and leaves.
    if (shutdown_) break;
    co_await writeBatch();
  }
  // A submitter's write may still be in progress; it fails now that the connection is closed.
  while (writing()) co_await sendWake_.async_wait(kNoThrow);
  while (!sendQueue_.empty()) finishFrame(sessionShutdownError());
  // The remaining frames have already failed with the session-shutdown error, which woke their
  // waiters.
  sending_ = false;
  stoppedWake_.cancel();
}

asio::awaitable<void> MuxSession::writeBatch() {
  std::array<asio::const_buffer, 2 * kMaxBatch> buffers;
  // At most 32 frames and 64 buffers are written. A frame with an empty payload adds only its
  // header.
  const std::size_t n = std::min(sendQueue_.size(), kMaxBatch);
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const OutFrame& frame = sendQueue_[i];
    buffers[used++] = asio::buffer(frame.header);
    if (frame.payload.size() > 0) buffers[used++] = frame.payload;
  }
  // Marks the front n frames as being written, for the watchdog. Frames queued during the write go
  // behind them, so completeFrames pops exactly these.
  inFlight_ = n;
  auto [ec, written] = co_await conn_->writeAll(std::span(buffers.data(), used));
  inFlight_ = 0;
  completeFrames(n, written, ec);
  // A failed write ends the session.
  if (ec) shutdown(connectionError(ec));
  // The send loop takes over whatever queued meanwhile, or finishes after a shutdown.
  if (!sendQueue_.empty() || shutdown_) sendWake_.cancel();
}

void MuxSession::completeFrames(std::size_t n, std::size_t written, const std::error_code& ec) {
  std::size_t offset = 0;
  bool failureReported = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t headerEnd = offset + kHeaderSize;
    const std::size_t frameEnd = headerEnd + sendQueue_.front().payload.size();
    offset = frameEnd;
    // Frames that fit within `written` succeed even when the write failed. For frames of 12, 112
    // and 12 bytes with written=50, the first succeeds; the second ends at 124 but its header
    // ended at 24, so it fails with "Failed to write body"; the third gets the session-shutdown
    // error.
    if (!ec || frameEnd <= written) {
      finishFrame({});
      continue;
    }
    // Only the first unfinished frame reports the connection error, and only if the session was
    // still running.
    if (failureReported || shutdown_) {
      finishFrame(sessionShutdownError());
      continue;
    }
    failureReported = true;
    base::Error error = connectionError(ec);
    logError((written < headerEnd ? "Failed to write header: " : "Failed to write body: ") + error.text());
    finishFrame(error);
  }
}

void MuxSession::finishFrame(base::Status result) {
  OutFrame& frame = sendQueue_.front();
  if (frame.waiter) {
    frame.waiter->result = std::move(result);
    frame.waiter->wake.cancel();
  }
  if (frame.control) {
    --controlQueued_;
    // Every waiter for room is woken to check the count again.
    for (Timer* waiter : roomWaiters_) waiter->cancel();
  }
  sendQueue_.pop_front();
}

// ---- Keep-alive ----

asio::awaitable<base::Status> MuxSession::ping() {
  auto self = shared_from_this();
  if (shutdown_) co_return sessionShutdownError();
  // The id travels in the length field and comes back in the answer.
  const std::uint32_t id = pingCounter_++;
  PingWaiter waiter(executor_);
  // Registered before sending, so an answer that arrives before sendWaiting returns is still
  // matched.
  pings_[id] = &waiter;
  base::Status sent = co_await sendWaiting(makeHeader(FrameType::PING, flag::SYN, 0, id));
  if (sent && !waiter.answered && !shutdown_) {
    waiter.timer.expires_after(config_.writeTimeout);
    while (!waiter.answered && !shutdown_) {
      auto [ec] = co_await waiter.timer.async_wait(kNoThrow);
      // A cancel (an answer or a shutdown) is checked again, while an expiry ends the wait.
      if (!ec) break;
    }
  }
  // handlePing may already have removed the entry, and only this ping's own entry is erased.
  if (auto it = pings_.find(id); it != pings_.end() && it->second == &waiter) pings_.erase(it);
  // An answer counts as success even if the send itself reported a failure.
  if (waiter.answered) co_return base::Status{};
  if (!sent) co_return sent;
  if (shutdown_) co_return sessionShutdownError();
  co_return deadlineError();
}

asio::awaitable<void> MuxSession::keepAliveLoop() {
  while (!shutdown_) {
    keepAliveTimer_.expires_after(config_.keepAliveInterval);
    co_await keepAliveTimer_.async_wait(kNoThrow);
    if (shutdown_) break;
    base::Status alive = co_await ping();
    if (alive) continue;
    // The session is already ending, so the loop stops without logging.
    if (isSessionShutdown(alive.error())) break;
    logError("keepalive failed: " + alive.error().text());
    // Any other failure, such as no answer or a failed write, ends the session.
    shutdown(base::Error("keepalive timeout"));
  }
  keepingAlive_ = false;
  stoppedWake_.cancel();
}

// ---- Streams ----

asio::awaitable<base::Result<std::shared_ptr<MuxStream>>> MuxSession::openStream() {
  auto self = shared_from_this();
  if (shutdown_) co_return sessionShutdownError();
  // Refused after the peer's normal go-away.
  if (remoteGoAway_) co_return base::Error("remote end is not accepting connections");
  while (openSlotsFree_ == 0 && !shutdown_) co_await slotWake_.async_wait(kNoThrow);
  // The wait for a free slot ends early when the session shuts down.
  if (shutdown_) co_return sessionShutdownError();
  const std::uint32_t id = nextStreamId_;
  // Checked before a slot is taken, so an exhausted id space uses no slot.
  if (id >= kFirstUnusableId) co_return base::Error("streams exhausted");
  --openSlotsFree_;
  nextStreamId_ += 2;
  auto stream = std::make_shared<MuxStream>(MuxStream::Token{}, self, id, MuxStream::State::INIT);
  streams_.emplace(id, stream);
  // Tracked before the first window update is sent, so an ACK that arrives quickly still finds its
  // entry.
  awaitingAck_.insert(id);
  if (config_.streamOpenTimeout.count() > 0) {
    stream->startTimer(MuxStream::TimerUse::Open, config_.streamOpenTimeout);
  }
  if (base::Status sent = co_await stream->sendWindowUpdate(); !sent) {
    // A failed send gives the slot back.
    releaseOpenSlot("aborted stream open without inflight syn semaphore");
    co_return sent.error();
  }
  co_return stream;
}

asio::awaitable<base::Result<std::shared_ptr<MuxStream>>> MuxSession::acceptStream() {
  auto self = shared_from_this();
  while (acceptQueue_.empty() && !shutdown_) co_await acceptWake_.async_wait(kNoThrow);
  // Returns the recorded reason for the shutdown, not a generic error.
  if (shutdown_) co_return shutdownError_;
  std::shared_ptr<MuxStream> stream = std::move(acceptQueue_.front());
  acceptQueue_.pop_front();
  // The stream's window update is sent before the stream is handed out.
  if (base::Status sent = co_await stream->sendWindowUpdate(); !sent) co_return sent.error();
  co_return stream;
}

void MuxSession::removeStream(std::uint32_t id) {
  streams_.erase(id);
  // Gives back a slot only for a stream that was still awaiting its ACK.
  if (awaitingAck_.erase(id) > 0) releaseOpenSlot("SYN tracking out of sync");
}

void MuxSession::releaseOpenSlot(std::string_view withoutSlotMessage) {
  // The count never goes above acceptBacklog; a release beyond that is only logged.
  if (openSlotsFree_ >= config_.acceptBacklog) {
    logError(withoutSlotMessage);
    return;
  }
  ++openSlotsFree_;
  // Wakes openStream calls that are waiting for a slot.
  slotWake_.cancel();
}

void MuxSession::onAck(std::uint32_t id) {
  // A slot is released even when no tracking entry was found, and releaseOpenSlot keeps the count
  // from going over.
  if (awaitingAck_.erase(id) == 0) logError("established stream without inflight SYN (no tracking entry)");
  releaseOpenSlot("established stream without inflight SYN (didn't have semaphore)");
}

}  // namespace quorvane::mux
