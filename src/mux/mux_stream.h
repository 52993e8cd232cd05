#pragma once
// One bidirectional byte stream inside a MuxSession. Shared by the session's stream table and
// its users. Lives on the session's network thread; call every method there. One task may read
// while another writes and a third closes.
#include <cstdint>
#include <memory>

#include <asio.hpp>

#include "mux/io_result.h"

namespace quorvane::mux {

class MuxSession;

class MuxStream : public std::enable_shared_from_this<MuxStream> {
 public:
  // The numbers appear in a log line.
  enum class State : int {
    INIT = 0,
    SYN_SENT = 1,
    SYN_RECEIVED = 2,
    ESTABLISHED = 3,
    LOCAL_CLOSE = 4,
    REMOTE_CLOSE = 5,
    CLOSED = 6,
    RESET = 7,
  };

  // Only the session creates streams.
  class Token {
    Token() = default;
    friend class MuxSession;
  };
  MuxStream(const Token&, std::shared_ptr<MuxSession> session, std::uint32_t id, State state);
  MuxStream(const MuxStream&) = delete;
  MuxStream& operator=(const MuxStream&) = delete;
  ~MuxStream();

  std::uint32_t id() const { return id_; }
  State state() const { return state_; }
  // Bytes received and not yet read.
  std::size_t buffered() const { return tail_ - head_; }

  // Delivers buffered bytes, waiting for some when there are none. The end of the stream is an
  // error of kind EndOfStream ("EOF"). Bytes are delivered even when the window update that
  // follows fails; then both the count and the error come back.
  asio::awaitable<IoResult> read(asio::mutable_buffer into);
  // Returns once read() would not wait: bytes are buffered, or the stream has ended either way.
  // Lets a forwarder hold no copy buffer while the stream is idle.
  asio::awaitable<void> waitReadable();
  // The buffered bytes in place, for a forwarder that hands them on without a copy. Valid only
  // until the caller next suspends: arriving data may move them.
  asio::const_buffer peek() const { return {storage_.get() + head_, buffered()}; }
  // Drops the first `n` bytes that peek() showed, as read() does once it delivered them, window
  // update included.
  asio::awaitable<base::Status> consume(std::size_t n);
  // Sends every byte, frame after frame as the peer's window allows; `bytes` must stay valid
  // until it returns. Concurrent writes are served one after the other.
  asio::awaitable<IoResult> write(asio::const_buffer bytes);
  // Half-closes the stream (sends FIN). Always succeeds; may wait up to the write timeout.
  asio::awaitable<base::Status> close();

 private:
  friend class MuxSession;

  using Timer = asio::steady_timer;
  enum class TimerUse : std::uint8_t { None, Open, Close };

  bool readReady() const;
  // SYN or ACK once, as the state asks; moves the state on.
  std::uint16_t takeDueFlag();
  bool flagDue() const;
  asio::awaitable<base::Status> sendWindowUpdate();
  // After a delivery, `fromBuffer` bytes of it out of the receive buffer: drops them and sends
  // the window update, whose failure on a closed session is no concern of the reader's.
  asio::awaitable<base::Status> afterDelivery(std::size_t fromBuffer);
  asio::awaitable<IoResult> writeFrames(asio::const_buffer bytes);

  // A reader waiting with nothing buffered lends its buffer, so the payload that arrives next is
  // read from the connection straight into it instead of through the receive buffer.
  struct ParkedRead {
    asio::mutable_buffer into;
    std::size_t delivered = 0;
    bool landing = false;  // the connection is reading into `into`: keep the reader here
  };

  // Called by the session's receiving side.
  base::Status onFlags(std::uint16_t flags);
  void onWindowUpdate(std::uint32_t increment);
  // Checks a DATA payload of `length` bytes against the receive window.
  base::Status admitReceive(std::uint32_t length);
  // Where up to `left` more payload bytes go: the waiting reader's buffer or the receive buffer.
  asio::mutable_buffer receiveTarget(std::uint32_t left);
  // The last target got `n` bytes (0 when the read failed).
  void commitReceive(std::size_t n);
  void forceClose();

  void wakeReader();
  void wakeWriter();
  void startTimer(TimerUse use, std::chrono::milliseconds after);
  void stopTimer(TimerUse use);
  void onTimer(TimerUse use);
  void releaseStorage();

  std::shared_ptr<MuxSession> session_;
  std::uint32_t id_;
  State state_;
  TimerUse timerUse_ = TimerUse::None;
  bool receiving_ = false;  // a payload is being read into the buffer: keep its storage
  ParkedRead* parked_ = nullptr;
  bool landingParked_ = false;  // the current receive target is parked_'s buffer
  bool writing_ = false;
  std::uint32_t sendWindow_;
  std::uint32_t recvWindow_;
  // Receive buffer: bytes [head_, tail_) of storage_, released once read empty.
  std::unique_ptr<char[]> storage_;
  std::uint32_t capacity_ = 0;
  std::uint32_t head_ = 0;
  std::uint32_t tail_ = 0;
  std::uint32_t timerGeneration_ = 0;
  // Wakers at time_point::max(); cancel() wakes, and every waiter re-checks its condition.
  Timer readWake_;
  Timer writeWake_;
  Timer deadline_;
};

}  // namespace quorvane::mux
