/*
 * Implements one stream's side of the multiplexed connection: its state machine, flow-control
 * windows, reads, writes and close. Incoming payload goes through admitReceive, then receiveTarget
 * for a destination, then commitReceive for what arrived. It lands either straight in a parked
 * reader's buffer or in storage borrowed from the session through takeBuffer and keepBuffer.
 * Readers drain that storage and may grant window back. Writers take turns through writing_, each
 * cutting its data to the send window. Peer flags, close() and one deadline timer with a
 * generation counter drive the state changes.
 */
#include "mux/mux_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "mux/errors.h"
#include "mux/mux_session.h"

namespace quorvane::mux {
namespace {

// Both windows start here for every stream, whatever the configured maximum.
constexpr std::uint32_t kInitialWindow = 262'144;

}  // namespace

// Both wakers expire at time_point::max(), so their waits end only when wakeReader or wakeWriter
// cancels them; every waiter then re-checks its condition in a loop.
MuxStream::MuxStream(const Token&, std::shared_ptr<MuxSession> session, std::uint32_t id, State state)
    : session_(std::move(session)),
      id_(id),
      state_(state),
      sendWindow_(kInitialWindow),
      recvWindow_(kInitialWindow),
      readWake_(session_->executor(), Timer::time_point::max()),
      writeWake_(session_->executor(), Timer::time_point::max()),
      deadline_(session_->executor()) {}

MuxStream::~MuxStream() = default;

void MuxStream::wakeReader() { readWake_.cancel(); }
void MuxStream::wakeWriter() { writeWake_.cancel(); }

bool MuxStream::readReady() const {
  return buffered() > 0 || state_ == State::REMOTE_CLOSE || state_ == State::CLOSED ||
         state_ == State::RESET;
}

// True while the next outgoing frame must still carry SYN or ACK, letting sendWindowUpdate send
// even a small increment.
bool MuxStream::flagDue() const { return state_ == State::INIT || state_ == State::SYN_RECEIVED; }

// A locally opened stream's first frame carries SYN (INIT to SYN_SENT); a peer-opened stream's
// first frame carries ACK (SYN_RECEIVED to ESTABLISHED).
std::uint16_t MuxStream::takeDueFlag() {
  switch (state_) {
    case State::INIT:
      state_ = State::SYN_SENT;
      return flag::SYN;
    case State::SYN_RECEIVED:
      state_ = State::ESTABLISHED;
      return flag::ACK;
    default:
      return 0;
  }
}

asio::awaitable<base::Status> MuxStream::sendWindowUpdate() {
  const std::uint32_t max = session_->config().maxStreamWindow;
  // Grants whatever brings buffered plus outstanding window back up to the maximum. Example: max
  // 262,144, buffered 100,000, window 100,000 gives 62,144, below 131,072, so no frame unless a
  // flag is due.
  const std::uint32_t increment = max - static_cast<std::uint32_t>(buffered()) - recvWindow_;
  // Batched: a frame only once the reader has freed half a window, unless SYN or ACK is due.
  if (increment < max / 2 && !flagDue()) co_return base::Status{};
  // Raised before the await, so a later call computes its increment from the window already
  // granted.
  recvWindow_ += increment;
  const std::uint16_t flags = takeDueFlag();
  co_return co_await session_->sendWaiting(makeHeader(FrameType::WINDOW_UPDATE, flags, id_, increment));
}

// ---- Reading ----

asio::awaitable<IoResult> MuxStream::read(asio::mutable_buffer into) {
  auto self = shared_from_this();
  ParkedRead mine{into};
  // Clears parked_ when this read ends or its coroutine is destroyed, so receiveTarget never hands
  // out a buffer that no longer exists.
  struct Unpark {
    MuxStream& stream;
    ParkedRead& read;
    ~Unpark() {
      if (stream.parked_ == &read) stream.parked_ = nullptr;
    }
  } unpark{*this, mine};
  for (;;) {
    // The connection may be writing into the caller's buffer; it must let go before we return.
    while (mine.landing) co_await readWake_.async_wait(kNoThrow);
    if (parked_ == &mine) parked_ = nullptr;
    if (state_ == State::RESET) co_return IoResult{0, connectionResetError()};
    // Bytes delivered straight into the caller's buffer take precedence; otherwise copy from
    // storage, at most into.size().
    std::size_t n = mine.delivered;
    if (n == 0 && buffered() > 0) {
      n = std::min(buffered(), into.size());
      std::memcpy(into.data(), storage_.get() + head_, n);
    }
    // Directly delivered bytes never entered storage, so head_ advances by 0 for them, but a
    // window update is still considered.
    if (n > 0) co_return IoResult{n, co_await afterDelivery(mine.delivered > 0 ? 0 : n)};
    if (state_ == State::REMOTE_CLOSE || state_ == State::CLOSED) co_return IoResult{0, endOfStreamError()};
    // Only one read is parked at a time; other readers wait and copy from storage when woken.
    if (parked_ == nullptr && into.size() > 0) parked_ = &mine;
    co_await readWake_.async_wait(kNoThrow);
  }
}

// Drops up to n buffered bytes without copying them, clamped to what is buffered.
asio::awaitable<base::Status> MuxStream::consume(std::size_t n) {
  auto self = shared_from_this();
  co_return co_await afterDelivery(std::min(n, buffered()));
}

asio::awaitable<base::Status> MuxStream::afterDelivery(std::size_t fromBuffer) {
  head_ += static_cast<std::uint32_t>(fromBuffer);
  // An emptied buffer goes back to the session so idle streams hold no storage.
  if (head_ == tail_) releaseStorage();
  base::Status updated = co_await sendWindowUpdate();
  // Failure to send the update because the session is shutting down is not reported: the bytes
  // were still delivered.
  if (!updated && !isSessionShutdown(updated.error())) co_return updated;
  co_return base::Status{};
}

asio::awaitable<void> MuxStream::waitReadable() {
  auto self = shared_from_this();
  while (!readReady()) co_await readWake_.async_wait(kNoThrow);
}

base::Status MuxStream::admitReceive(std::uint32_t length) {
  if (length <= recvWindow_) return {};
  session_->logError("receive window exceeded (stream: " + std::to_string(id_) + ", remain: " +
                     std::to_string(recvWindow_) + ", recv: " + std::to_string(length) + ")");
  return base::Error("recv window exceeded");
}

asio::mutable_buffer MuxStream::receiveTarget(std::uint32_t left) {
  // Straight to the reader only while nothing buffered would have to come first.
  if (parked_ != nullptr && buffered() == 0 && parked_->delivered < parked_->into.size()) {
    // Both flags mark the reader's buffer as being written: read() waits on landing, commitReceive
    // checks landingParked_.
    parked_->landing = true;
    landingParked_ = true;
    const std::size_t room = parked_->into.size() - parked_->delivered;
    return asio::buffer(static_cast<char*>(parked_->into.data()) + parked_->delivered,
                        std::min<std::size_t>(room, left));
  }
  // `left` is bounded by the receive window, so it is safe to allocate for.
  const std::uint32_t held = tail_ - head_;
  // Tail has too little room. Example: capacity 65,536, head 40,000, tail 60,000, left 10,000:
  // held 20,000, free 45,536, so bytes move to the front instead of growing.
  if (capacity_ - tail_ < left) {
    if (capacity_ - held >= left) {
      std::memmove(storage_.get(), storage_.get() + head_, held);
    } else {
      // Growth doubles up to maxStreamWindow but never below held+left; with no storage yet
      // (capacity 0) that is just held+left.
      const std::uint32_t grown = std::min(capacity_ * 2, session_->config().maxStreamWindow);
      std::uint32_t capacity = std::max(held + left, grown);
      std::unique_ptr<char[]> bigger = session_->takeBuffer(capacity);
      if (held > 0) std::memcpy(bigger.get(), storage_.get() + head_, held);
      session_->keepBuffer(std::exchange(storage_, std::move(bigger)), capacity_);
      // takeBuffer may hand back more than asked and reports it in capacity.
      capacity_ = capacity;
    }
    head_ = 0;
    tail_ = held;
  }
  // Keeps releaseStorage from giving away storage the connection is about to write into.
  receiving_ = true;
  return asio::buffer(storage_.get() + tail_, left);
}

void MuxStream::commitReceive(std::size_t n) {
  // The window shrinks by what arrived on either path.
  recvWindow_ -= static_cast<std::uint32_t>(n);
  if (landingParked_) {
    landingParked_ = false;
    // parked_ may have been cleared by a destroyed read while its bytes were landing.
    if (parked_ != nullptr) {
      parked_->landing = false;
      parked_->delivered += n;
    }
  } else {
    receiving_ = false;
    tail_ += static_cast<std::uint32_t>(n);
    // A zero-length arrival into empty storage releases it again.
    if (head_ == tail_) releaseStorage();
  }
  wakeReader();
}

void MuxStream::releaseStorage() {
  // While a payload is arriving, the connection is writing into this storage.
  if (receiving_) return;
  session_->keepBuffer(std::move(storage_), capacity_);
  capacity_ = head_ = tail_ = 0;
}

// ---- Writing ----

asio::awaitable<IoResult> MuxStream::write(asio::const_buffer bytes) {
  auto self = shared_from_this();
  while (writing_) co_await writeWake_.async_wait(kNoThrow);
  writing_ = true;
  IoResult result = co_await writeFrames(bytes);
  writing_ = false;
  // Hands the turn to the next write, or a close timer waiting to send its RST.
  wakeWriter();  // the next write, or a close timer waiting to send its RST
  co_return result;
}

asio::awaitable<IoResult> MuxStream::writeFrames(asio::const_buffer bytes) {
  const auto* next = static_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  std::size_t sent = 0;
  while (left > 0) {
    if (state_ == State::LOCAL_CLOSE || state_ == State::CLOSED) co_return IoResult{sent, streamClosedError()};
    if (state_ == State::RESET) co_return IoResult{sent, connectionResetError()};
    if (sendWindow_ == 0) {
      co_await writeWake_.async_wait(kNoThrow);
      continue;
    }
    // Each frame is at most the send window. Example: window 100,000 and 250,000 left sends
    // 100,000, then waits for onWindowUpdate.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(sendWindow_, left));
    // A due SYN or ACK rides on the first data frame.
    const std::uint16_t flags = takeDueFlag();
    base::Status status = co_await session_->sendWaiting(makeHeader(FrameType::DATA, flags, id_, n),
                                                         asio::buffer(next, n));
    if (!status) co_return IoResult{sent, status};
    // Counted only after a successful send; on failure the caller learns how many bytes got out.
    sendWindow_ -= n;
    next += n;
    left -= n;
    sent += n;
  }
  co_return IoResult{sent, {}};
}

void MuxStream::onWindowUpdate(std::uint32_t increment) {
  sendWindow_ += increment;
  wakeWriter();
}

// ---- Closing ----

asio::awaitable<base::Status> MuxStream::close() {
  auto self = shared_from_this();
  switch (state_) {
    case State::INIT:
    case State::SYN_SENT:
    case State::SYN_RECEIVED:
    case State::ESTABLISHED:
      // Half-closed: the close timer waits for the peer's FIN; a zero timeout means wait
      // indefinitely.
      state_ = State::LOCAL_CLOSE;
      stopTimer(TimerUse::Open);
      if (session_->config().streamCloseTimeout.count() > 0) {
        startTimer(TimerUse::Close, session_->config().streamCloseTimeout);
      }
      break;
    case State::REMOTE_CLOSE:
      // The peer had already sent FIN, so both directions are done.
      state_ = State::CLOSED;
      stopTimer(TimerUse::Open);
      session_->removeStream(id_);
      break;
    default:
      co_return base::Status{};
  }
  // Blocked writers wake to see the closed state and fail.
  wakeWriter();
  // The FIN goes in a zero-increment WINDOW_UPDATE, combined with SYN or ACK if none was sent yet.
  const std::uint16_t flags = flag::FIN | takeDueFlag();
  // Closing succeeds whether or not the FIN got out; the session reports a dead connection.
  (void)co_await session_->sendWaiting(makeHeader(FrameType::WINDOW_UPDATE, flags, id_, 0));
  co_return base::Status{};
}

void MuxStream::forceClose() {
  // Sends nothing to the peer; only local waiters are released.
  state_ = State::CLOSED;
  stopTimer(timerUse_);
  wakeReader();
  wakeWriter();
}

// ---- Frames from the peer ----

base::Status MuxStream::onFlags(std::uint16_t flags) {
  // Holds the stream, since removeStream may drop the session's reference mid-call.
  auto self = shared_from_this();
  if (flags & flag::ACK) {
    if (state_ == State::SYN_SENT) state_ = State::ESTABLISHED;
    stopTimer(TimerUse::Open);
    session_->onAck(id_);
  }
  if (flags & flag::FIN) {
    switch (state_) {
      case State::SYN_SENT:
      case State::SYN_RECEIVED:
      case State::ESTABLISHED:
        state_ = State::REMOTE_CLOSE;
        break;
      case State::LOCAL_CLOSE:
        state_ = State::CLOSED;
        session_->removeStream(id_);
        break;
      default:
        session_->logError("unexpected FIN flag in state " + std::to_string(static_cast<int>(state_)));
        return base::Error("unexpected flag");
    }
    stopTimer(timerUse_);
    wakeReader();
    wakeWriter();
  }
  if (flags & flag::RST) {
    state_ = State::RESET;
    stopTimer(timerUse_);
    session_->removeStream(id_);
    wakeReader();
    wakeWriter();
  }
  return {};
}

// ---- Timers ----

void MuxStream::startTimer(TimerUse use, std::chrono::milliseconds after) {
  timerUse_ = use;
  // cancel() cannot recall a handler already queued, so the handler checks the generation and
  // ignores stale expiries.
  const std::uint32_t generation = ++timerGeneration_;
  deadline_.expires_after(after);
  deadline_.async_wait([self = shared_from_this(), use, generation](std::error_code ec) {
    if (ec || self->timerGeneration_ != generation) return;
    self->timerUse_ = TimerUse::None;
    self->onTimer(use);
  });
}

void MuxStream::stopTimer(TimerUse use) {
  // Stops the timer only if it is running for that use; stopTimer(timerUse_) stops whatever runs.
  if (use == TimerUse::None || timerUse_ != use) return;
  timerUse_ = TimerUse::None;
  ++timerGeneration_;
  deadline_.cancel();
}

void MuxStream::onTimer(TimerUse use) {
  if (use == TimerUse::Open) {
    std::string destination = session_->remoteAddress();
    if (destination.empty()) destination = std::string(kProtocolName) + ":remote";
    session_->logError("aborted stream open (destination=" + destination + "): " + deadlineError().text());
    // An unacknowledged open ends the whole session, not just this stream.
    session_->shutdown(sessionShutdownError());
    return;
  }
  // The peer never half-closed after our FIN: give up on the stream and tell the peer so.
  state_ = State::CLOSED;
  session_->removeStream(id_);
  wakeReader();
  wakeWriter();
  // The RST waits for any write in progress, and sendQueued returns once it is queued, not
  // written.
  asio::co_spawn(
      session_->executor(),
      [self = shared_from_this()]() -> asio::awaitable<void> {
        while (self->writing_) co_await self->writeWake_.async_wait(kNoThrow);
        (void)co_await self->session_->sendQueued(
            makeHeader(FrameType::WINDOW_UPDATE, flag::RST, self->id_, 0));
      },
      asio::detached);
}

}  // namespace quorvane::mux
