/*
 * Tests single streams against the scripted MuxPeer. Covered: open and accept, backlog limits, the
 * 262144-byte receive and send windows, window updates granted per 131072 bytes taken, reads into
 * a waiting reader's buffer, peek and consume, FIN and RST, and close, open and write timeouts.
 * Most tests accept stream 2 from the peer first, then send frames by hand and compare replies
 * exactly. A ping sent after a batch, with its reply awaited, shows the batch was processed.
 */
#include <gtest/gtest.h>

#include "mux/mux_session.h"
#include "support/mux_peer.h"

namespace quorvane::mux {
namespace {

using testing::frameBytes;
using testing::hexBytes;
using testing::MuxPeer;
using namespace std::chrono_literals;

using StreamPtr = std::shared_ptr<MuxStream>;

// The peer opens stream `id`; the session accepts it and its ACK is consumed.
asio::awaitable<StreamPtr> acceptFromPeer(MuxPeer& peer, std::uint32_t id) {
  // A window update with SYN and no payload opens the stream from the peer; the session's matching
  // ACK is checked before the stream is returned.
  co_await peer.send(frameBytes(FrameType::WINDOW_UPDATE, flag::SYN, id, 0));
  auto accepted = co_await peer.session->acceptStream();
  EXPECT_EQ(co_await peer.receive(12), frameBytes(FrameType::WINDOW_UPDATE, flag::ACK, id, 0));
  co_return accepted.value();
}

// Loops because a read may return fewer bytes than asked; on an error it stops and returns the
// shorter string, so callers see it in the length or content.
asio::awaitable<std::string> readAll(MuxStream& stream, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    IoResult r = co_await stream.read(asio::buffer(out.data() + got, n - got));
    got += r.count;
    if (!r.ok()) break;
  }
  out.resize(got);
  co_return out;
}

TEST(MuxStream, OpenSendsSynWithoutWaitingForAck) {
  struct Case {
    MuxSession::Role role;
    std::string first, second;
  };
  const Case cases[] = {
      {MuxSession::Role::Client, hexBytes("00 01 00 01 00 00 00 01 00 00 00 00"),
       hexBytes("00 01 00 01 00 00 00 03 00 00 00 00")},
      {MuxSession::Role::Server, hexBytes("00 01 00 01 00 00 00 02 00 00 00 00"),
       hexBytes("00 01 00 01 00 00 00 04 00 00 00 00")},
  };
  for (const Case& c : cases) {
    MuxPeer peer;
    peer.start(peer.config(), c.role);
    peer.run([&]() -> asio::awaitable<void> {
      auto first = co_await peer.session->openStream();
      // openStream returns once the SYN is written; the stream stays in SYN_SENT until the peer's
      // ACK arrives.
      EXPECT_EQ(first.value()->state(), MuxStream::State::SYN_SENT);
      EXPECT_EQ(co_await peer.receive(12), c.first);
      auto second = co_await peer.session->openStream();
      EXPECT_EQ(co_await peer.receive(12), c.second);
      // The peer's ACK establishes it.
      co_await peer.send(frameBytes(FrameType::WINDOW_UPDATE, flag::ACK, second.value()->id(), 0));
      co_await peer.send(frameBytes(FrameType::PING, flag::SYN, 0, 1));
      co_await peer.receive(12);
      EXPECT_EQ(second.value()->state(), MuxStream::State::ESTABLISHED);
    }());
    EXPECT_TRUE(peer.logs.empty());
  }
}

TEST(MuxStream, AcceptSendsAckAndKeepsEarlyData) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    // The SYN comes on a DATA frame with a payload, which the stream keeps and hands to the first
    // read after the accept.
    co_await peer.send(frameBytes(FrameType::DATA, flag::SYN, 2, 5, "hello"));
    auto accepted = co_await peer.session->acceptStream();
    EXPECT_EQ(co_await peer.receive(12), hexBytes("00 01 00 02 00 00 00 02 00 00 00 00"));
    EXPECT_EQ(co_await readAll(*accepted.value(), 5), "hello");
  }());
}

TEST(MuxStream, FullBacklogRefusesWithRst) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    std::string syns;
    // SYNs for ids 2 to 512 in steps of two, 256 streams, fill the default backlog; the SYN for
    // 514 is one too many.
    for (std::uint32_t id = 2; id <= 512; id += 2) syns += frameBytes(FrameType::WINDOW_UPDATE, flag::SYN, id, 0);
    co_await peer.send(syns + frameBytes(FrameType::WINDOW_UPDATE, flag::SYN, 514, 0));
    // The refusal is the only frame sent back, and the 256 queued streams can still be accepted,
    // starting with stream 2.
    EXPECT_EQ(co_await peer.receive(12), hexBytes("00 01 00 08 00 00 02 02 00 00 00 00"));
    auto accepted = co_await peer.session->acceptStream();
    EXPECT_EQ(accepted.value()->id(), 2u);
  }());
  // The refused SYN's frame then finds no stream, like any frame for a missing stream.
  EXPECT_EQ(peer.messages(), (std::vector<std::string>{
                                 "[WARN] braid: backlog exceeded, forcing connection reset\n",
                                 "[WARN] braid: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:514 Length:0\n"}));
  // Refusing one stream does not end the session.
  EXPECT_FALSE(peer.session->isClosed());
}

TEST(MuxStream, DataBeyondTheReceiveWindowEndsTheSession) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    co_await acceptFromPeer(peer, 2);
    // 262144 bytes use up the whole receive window, so the next single byte exceeds it, as the
    // log's remain 0 and recv 1 show.
    co_await peer.send(frameBytes(FrameType::DATA, 0, 2, 262144, std::string(262144, 'x')));
    co_await peer.send(frameBytes(FrameType::DATA, 0, 2, 1, "y"));
    // The session sends one 12-byte frame, the same one the other protocol-error tests expect.
    EXPECT_EQ(co_await peer.receive(12), hexBytes("00 03 00 00 00 00 00 00 00 00 00 01"));
    EXPECT_EQ(co_await peer.receive(1), "");  // then the session closes the connection
    EXPECT_EQ((co_await peer.session->acceptStream()).error().text(), "recv window exceeded");
  }());
  EXPECT_EQ(peer.messages(),
            std::vector<std::string>{"[ERR] braid: receive window exceeded (stream: 2, remain: 0, recv: 1)\n"});
}

TEST(MuxStream, HugeLengthIsRejectedBeforeAnyAllocation) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    co_await acceptFromPeer(peer, 2);
    // A DATA header with an outsized length and no payload behind it; the session rejects it on
    // the length alone.
    co_await peer.send(hexBytes("00 00 00 00 00 00 00 02 FF FF FF FF"));
    EXPECT_EQ((co_await peer.session->acceptStream()).error().text(), "recv window exceeded");
  }());
}

TEST(MuxStream, WindowUpdatesAreBatched) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    StreamPtr stream = co_await acceptFromPeer(peer, 2);
    co_await peer.send(frameBytes(FrameType::DATA, 0, 2, 200000, std::string(200000, 'x')));
    // Reading 131071 bytes, one short of half the 262144-byte window, grants nothing; the next
    // byte makes 131072 and sends one update of exactly that amount.
    EXPECT_EQ((co_await readAll(*stream, 131071)).size(), 131071u);
    EXPECT_EQ(co_await peer.receiveFor(30ms), "");
    EXPECT_EQ((co_await readAll(*stream, 1)).size(), 1u);
    EXPECT_EQ(co_await peer.receive(12), frameBytes(FrameType::WINDOW_UPDATE, 0, 2, 131072));
  }());
}

// Bytes 0, 1, ..., 250, 0, ... so that a reordered or duplicated piece shows.
std::string pattern(std::size_t n, std::size_t from = 0) {
  std::string out(n, '\0');
  // from continues the sequence across frames: a frame starting at byte 1000 begins with 1000 %
  // 251 = 247, so consecutive pieces join into one pattern(total).
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((from + i) % 251);
  return out;
}

// A forwarder that sends from the receive buffer in place sees exactly the unread bytes, and
// dropping them grants the window back by the same rule as reading.
TEST(MuxStream, PeekShowsUnreadBytesAndConsumeGrantsThemBack) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    StreamPtr stream = co_await acceptFromPeer(peer, 2);
    const std::string sent = pattern(200000);
    co_await peer.send(frameBytes(FrameType::DATA, 0, 2, 200000, sent));
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Waits up to about 2 s for the whole payload to be buffered, so the first peek can be
    // compared with everything sent.
    for (int i = 0; i < 2000 && stream->buffered() < sent.size(); ++i) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    auto shown = [&] {
      asio::const_buffer b = stream->peek();
      return std::string(static_cast<const char*>(b.data()), b.size());
    };
    EXPECT_EQ(shown(), sent);
    // consume grants by the same rule as read: 131071 bytes grant nothing, and one more byte sends
    // an update of 131072.
    EXPECT_TRUE(co_await stream->consume(131071));
    EXPECT_EQ(shown(), sent.substr(131071));
    EXPECT_EQ(co_await peer.receiveFor(30ms), "");
    EXPECT_TRUE(co_await stream->consume(1));
    EXPECT_EQ(co_await peer.receive(12), frameBytes(FrameType::WINDOW_UPDATE, 0, 2, 131072));
    EXPECT_TRUE(co_await stream->consume(1 << 20));  // more than is there: drops what is
    EXPECT_EQ(stream->buffered(), 0u);
    // After the buffer is emptied, new data is still received and read normally.
    co_await peer.send(frameBytes(FrameType::DATA, 0, 2, 3, "abc"));
    EXPECT_EQ(co_await readAll(*stream, 3), "abc");
  }());
}

// A reader already waiting lends its buffer to the incoming payload; whatever the buffer size and
// however the payload is cut on the connection, bytes arrive once, in order, and window updates
// still come only per 128 KiB taken.
TEST(MuxStream, WaitingReaderGetsPayloadInOrder) {
  struct Case {
    const char* name;
    std::size_t readSize;
    std::vector<std::size_t> frames;  // payload lengths, each written in two halves
  };
  // Reads of 7, 1000 and 300000 bytes against frames larger than, equal to and smaller than one
  // read, so a reader's buffer fills mid-frame, exactly at a frame's end, or across several
  // frames.
  const Case cases[] = {
      {"small reads, one big frame", 7, {200000}},
      {"exact reads", 1000, {1000, 1000, 1000}},
      {"large reads, several frames", 300000, {70000, 90000, 100000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxPeer peer;
    peer.start();
    peer.run([&]() -> asio::awaitable<void> {
      StreamPtr stream = co_await acceptFromPeer(peer, 2);
      std::size_t total = 0;
      for (std::size_t n : c.frames) total += n;
      std::string got;
      bool done = false;
      asio::co_spawn(peer.io(), [&]() -> asio::awaitable<void> {
        std::string buf(c.readSize, '\0');
        for (;;) {
          IoResult r = co_await stream->read(asio::buffer(buf));
          got.append(buf.data(), r.count);
          if (!r.ok()) break;
        }
        done = true;
      }, asio::detached);
      co_await peer.sleep(5ms);  // the reader is waiting before anything arrives
      std::size_t sent = 0;
      for (std::size_t n : c.frames) {
        const std::string frame = frameBytes(FrameType::DATA, 0, 2, n, pattern(n, sent));
        // Each frame goes out in two halves 2 ms apart, so its payload reaches the session in two
        // pieces.
        co_await peer.send(frame.substr(0, frame.size() / 2));
        co_await peer.sleep(2ms);
        co_await peer.send(frame.substr(frame.size() / 2));
        sent += n;
      }
      // The peer's FIN ends the reader's loop with EOF once every byte has been delivered.
      co_await peer.send(frameBytes(FrameType::WINDOW_UPDATE, flag::FIN, 2, 0));
      for (int i = 0; i < 200 && !done; ++i) co_await peer.sleep(5ms);
      EXPECT_TRUE(done);
      EXPECT_TRUE(got == pattern(total)) << got.size() << " bytes of " << total;
      std::uint32_t granted = 0;
      const std::string updates = co_await peer.receiveFor(30ms);
      // Every frame the session sent after the ACK must be a window update of at least 131072
      // bytes; their sum is the amount granted.
      for (std::size_t at = 0; at + kHeaderSize <= updates.size(); at += kHeaderSize) {
        const FrameHeader h = decodeHeader(reinterpret_cast<const std::uint8_t*>(updates.data() + at));
        EXPECT_EQ(h.frameType(), FrameType::WINDOW_UPDATE);
        EXPECT_GE(h.length, 131072u);
        granted += h.length;
      }
      // Everything read is granted back except less than half a window.
      EXPECT_LE(granted, total);
      // For 3000 bytes nothing is granted and all 3000 remain; for 260000, one update of 131072
      // leaves 128928, still under 131072.
      EXPECT_LT(total - granted, 131072u);
    }());
  }
}

// The session ends while a payload is arriving into a waiting reader's buffer: the reader gets
// what arrived, then the end of stream, and never returns while the connection still holds its
// buffer (the sanitizer build would see the write into a finished frame).
TEST(MuxStream, SessionEndDuringPayloadIntoWaitingReader) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    StreamPtr stream = co_await acceptFromPeer(peer, 2);
    std::string got;
    IoResult last;
    bool done = false;
    asio::co_spawn(peer.io(), [&]() -> asio::awaitable<void> {
      for (;;) {
        char buf[100000];
        last = co_await stream->read(asio::buffer(buf));
        got.append(buf, last.count);
        if (!last.ok()) break;
      }
      done = true;
    }, asio::detached);
    co_await peer.sleep(5ms);
    const std::string frame = frameBytes(FrameType::DATA, 0, 2, 90000, pattern(90000));
    // Only the header and the first 50000 of 90000 payload bytes go out, so the reader's buffer is
    // part-filled when the session closes.
    co_await peer.send(frame.substr(0, 12 + 50000));
    co_await peer.sleep(5ms);
    co_await peer.session->close();
    for (int i = 0; i < 100 && !done; ++i) co_await peer.sleep(5ms);
    EXPECT_TRUE(done);
    // The reader gets exactly those 50000 bytes and then EOF.
    EXPECT_TRUE(got == pattern(50000)) << got.size();
    EXPECT_EQ(last.status.error().text(), "EOF");
  }());
}

TEST(MuxStream, WriteIsSplitByTheSendWindow) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    StreamPtr stream = co_await acceptFromPeer(peer, 2);
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    IoResult written;
    bool done = false;
    asio::co_spawn(peer.io(), [&]() -> asio::awaitable<void> {
      written = co_await stream->write(asio::buffer(data));
      done = true;
    }, asio::detached);
    // The first frame carries 262144 bytes, the whole initial send window, and nothing more goes
    // out until the peer grants more.
    EXPECT_EQ(co_await peer.receive(12), frameBytes(FrameType::DATA, 0, 2, 262144));
    EXPECT_EQ(co_await peer.receive(262144), data.substr(0, 262144));
    EXPECT_EQ(co_await peer.receiveFor(30ms), "");
    EXPECT_FALSE(done);
    // A grant of 65536 covers the remaining 300000 - 262144 = 37856 bytes, which go out as one
    // frame.
    co_await peer.send(frameBytes(FrameType::WINDOW_UPDATE, 0, 2, 65536));
    EXPECT_EQ(co_await peer.receive(12), frameBytes(FrameType::DATA, 0, 2, 37856));
    EXPECT_EQ(co_await peer.receive(37856), data.substr(262144));
    co_await peer.sleep(5ms);
    EXPECT_TRUE(done);
    // The write returns only after all 300000 bytes are sent, and reports success.
    EXPECT_EQ(written.count, 300000u);
    EXPECT_TRUE(written.ok());
  }());
}

// What a read delivers after the peer ends the stream with buffered data waiting.
TEST(MuxStream, PeerFinAndRstWithBufferedData) {
  struct Case {
    const char* name;
    std::string frames;
    std::string firstRead;
    std::string firstError;
  };
  const Case cases[] = {
      {"FIN", frameBytes(FrameType::DATA, 0, 2, 10, "0123456789") + frameBytes(FrameType::WINDOW_UPDATE, flag::FIN, 2, 0),
       "0123456789", ""},
      {"DATA with FIN", frameBytes(FrameType::DATA, flag::FIN, 2, 10, "0123456789"), "0123456789", ""},
      {"RST", frameBytes(FrameType::DATA, 0, 2, 10, "0123456789") + frameBytes(FrameType::WINDOW_UPDATE, flag::RST, 2, 0),
       "", "connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxPeer peer;
    peer.start();
    peer.run([&]() -> asio::awaitable<void> {
      StreamPtr stream = co_await acceptFromPeer(peer, 2);
      co_await peer.send(c.frames + frameBytes(FrameType::PING, flag::SYN, 0, 1));
      co_await peer.receive(12);
      char buf[64];
      IoResult first = co_await stream->read(asio::buffer(buf));
      EXPECT_EQ(std::string(buf, first.count), c.firstRead);
      if (!c.firstError.empty()) {
        EXPECT_EQ(first.status.error().text(), c.firstError);
        // After RST, writing fails with the same error.
        EXPECT_EQ((co_await stream->write(asio::buffer("x", 1))).status.error().text(), "connection reset");
        co_return;
      }
      IoResult second = co_await stream->read(asio::buffer(buf));
      EXPECT_EQ(second.status.error().text(), "EOF");
      EXPECT_EQ(second.status.error().kind(), base::ErrorKind::EndOfStream);
      // Half-closed by the peer only: writing still works.
      EXPECT_TRUE((co_await stream->write(asio::buffer("ok", 2))).ok());
      // 14 bytes: a 12-byte header plus the two payload bytes.
      EXPECT_EQ(co_await peer.receive(14), frameBytes(FrameType::DATA, 0, 2, 2, "ok"));
    }());
  }
}

TEST(MuxStream, SecondFinIsAProtocolError) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    co_await acceptFromPeer(peer, 2);
    co_await peer.send(frameBytes(FrameType::WINDOW_UPDATE, flag::FIN, 2, 0) +
                       frameBytes(FrameType::WINDOW_UPDATE, flag::FIN, 2, 0));
    EXPECT_EQ(co_await peer.receive(12), hexBytes("00 03 00 00 00 00 00 00 00 00 00 01"));
    EXPECT_EQ(co_await peer.receive(1), "");  // then the session closes the connection
    // A second FIN is a session error rather than a stream error: acceptStream reports it and the
    // log names the flag.
    EXPECT_EQ((co_await peer.session->acceptStream()).error().text(), "unexpected flag");
  }());
  EXPECT_EQ(peer.messages(), std::vector<std::string>{"[ERR] braid: unexpected FIN flag in state 5\n"});
}

TEST(MuxStream, DuplicateSynIsAProtocolError) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    // Two SYNs for stream 2 back to back; the second finds the stream already registered.
    co_await peer.send(frameBytes(FrameType::WINDOW_UPDATE, flag::SYN, 2, 0) +
                       frameBytes(FrameType::WINDOW_UPDATE, flag::SYN, 2, 0));
    EXPECT_EQ(co_await peer.receive(12), hexBytes("00 03 00 00 00 00 00 00 00 00 00 01"));
    EXPECT_EQ(co_await peer.receive(1), "");  // then the session closes the connection
    EXPECT_EQ((co_await peer.session->acceptStream()).error().text(), "duplicate stream initiated");
  }());
  EXPECT_EQ(peer.messages(), std::vector<std::string>{"[ERR] braid: duplicate stream declared\n"});
}

TEST(MuxStream, CloseSendsOneFinThenRstAfterTheCloseTimeout) {
  MuxPeer peer;
  MuxConfig config = peer.config();
  config.streamCloseTimeout = 40ms;
  peer.start(config);
  peer.run([&]() -> asio::awaitable<void> {
    StreamPtr stream = co_await acceptFromPeer(peer, 2);
    // The second close sends no second FIN: one FIN frame is read, then the RST.
    co_await stream->close();
    co_await stream->close();
    EXPECT_EQ(stream->state(), MuxStream::State::LOCAL_CLOSE);
    EXPECT_EQ((co_await stream->write(asio::buffer("x", 1))).status.error().text(), "stream closed");
    EXPECT_EQ(co_await peer.receive(12), frameBytes(FrameType::WINDOW_UPDATE, flag::FIN, 2, 0));
    // With no FIN from the peer within the 40 ms close timeout, the stream is reset and becomes
    // CLOSED.
    EXPECT_EQ(co_await peer.receive(12), hexBytes("00 01 00 08 00 00 00 02 00 00 00 00"));
    EXPECT_EQ(stream->state(), MuxStream::State::CLOSED);
    char buf[4];
    // A closed stream reads as EOF.
    EXPECT_EQ((co_await stream->read(asio::buffer(buf))).status.error().text(), "EOF");
  }());
}

TEST(MuxStream, CloseDoesNotEndAWaitingReadButPeerFinDoes) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    StreamPtr stream = co_await acceptFromPeer(peer, 2);
    IoResult result;
    bool done = false;
    asio::co_spawn(peer.io(), [&]() -> asio::awaitable<void> {
      char buf[8];
      result = co_await stream->read(asio::buffer(buf));
      done = true;
    }, asio::detached);
    // The local close ends only the sending side; the pending read keeps waiting.
    co_await stream->close();
    co_await peer.receive(12);
    co_await peer.sleep(10ms);
    EXPECT_FALSE(done);
    // The peer's FIN closes the other side: the read ends with EOF and the stream is CLOSED.
    co_await peer.send(frameBytes(FrameType::WINDOW_UPDATE, flag::FIN, 2, 0));
    co_await peer.sleep(10ms);
    EXPECT_TRUE(done);
    EXPECT_EQ(result.status.error().text(), "EOF");
    EXPECT_EQ(stream->state(), MuxStream::State::CLOSED);
  }());
}

TEST(MuxStream, UnacknowledgedOpenClosesTheSession) {
  MuxPeer peer;
  MuxConfig config = peer.config();
  config.streamOpenTimeout = 30ms;
  peer.start(config);
  peer.run([&]() -> asio::awaitable<void> {
    // openStream succeeds without an ACK; when none comes within the 30 ms open timeout, the whole
    // session shuts down, not just the stream.
    auto opened = co_await peer.session->openStream();
    EXPECT_TRUE(opened.ok());
    EXPECT_EQ((co_await peer.session->acceptStream()).error().text(), "session shutdown");
  }());
  EXPECT_EQ(peer.messages(),
            std::vector<std::string>{"[ERR] braid: aborted stream open (destination=braid:remote): i/o deadline reached\n"});
}

TEST(MuxStream, OpenWaitsForAFreeSlot) {
  MuxPeer peer;
  MuxConfig config = peer.config();
  // A backlog of 1 allows one stream awaiting its ACK, so the second open waits until the peer
  // acknowledges stream 1, and only then is the SYN for stream 3 sent.
  config.acceptBacklog = 1;
  peer.start(config);
  peer.run([&]() -> asio::awaitable<void> {
    auto first = co_await peer.session->openStream();
    bool secondOpened = false;
    asio::co_spawn(peer.io(), [&]() -> asio::awaitable<void> {
      secondOpened = (co_await peer.session->openStream()).ok();
    }, asio::detached);
    co_await peer.receive(12);
    EXPECT_FALSE(secondOpened);
    co_await peer.send(frameBytes(FrameType::WINDOW_UPDATE, flag::ACK, 1, 0));
    EXPECT_EQ(co_await peer.receive(12), frameBytes(FrameType::WINDOW_UPDATE, flag::SYN, 3, 0));
    co_await peer.sleep(5ms);
    EXPECT_TRUE(secondOpened);
  }());
  EXPECT_TRUE(peer.logs.empty());
}

// A peer that stops reading: the writer gives up after the write timeout; its buffer may be
// freed at once (the sanitizer build checks nothing touches it afterwards).
TEST(MuxStream, WriteTimesOutOnAStuckConnection) {
  MuxPeer peer;
  MuxConfig config = peer.config();
  config.writeTimeout = 50ms;
  peer.start(config);
  peer.run([&]() -> asio::awaitable<void> {
    StreamPtr stream = co_await acceptFromPeer(peer, 2);
    // 64 MiB of extra send window means the window never holds back the 16 MiB write; only the
    // unread connection can.
    co_await peer.send(frameBytes(FrameType::WINDOW_UPDATE, 0, 2, 64u << 20));
    auto data = std::make_unique<std::string>(16u << 20, 'z');
    IoResult written = co_await stream->write(asio::buffer(*data));
    data.reset();
    EXPECT_EQ(written.status.error().text(), "connection write timeout");
    EXPECT_EQ(written.status.error().kind(), base::ErrorKind::Timeout);
    // Part of the data was accepted before the timeout, and the count says how much.
    EXPECT_LT(written.count, 16u << 20);
    // A write timeout on the connection ends the session, and acceptStream reports the same error.
    EXPECT_EQ((co_await peer.session->acceptStream()).error().text(), "connection write timeout");
  }());
}

}  // namespace
}  // namespace quorvane::mux
