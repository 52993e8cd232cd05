/*
 * Tests one session at a time against a scripted peer: MuxPeer starts the session on one end of a
 * connection, writes raw frame bytes into the other end, reads what the session sends back and
 * records the session's log lines. The cases cover the 12-byte header codec, config validation,
 * frames and connection ends that shut a session down, ping and keep-alive, GOAWAY, close, and a
 * ping flood from a peer that reads nothing. Log texts are compared whole.
 */
#include <gtest/gtest.h>

#include "mux/mux_config.h"
#include "mux/mux_session.h"
#include "support/mux_peer.h"

namespace quorvane::mux {
namespace {

using testing::frameBytes;
using testing::hexBytes;
using testing::MuxPeer;
using namespace std::chrono_literals;

TEST(FrameHeader, EncodesBigEndianAndDescribes) {
  // Decoding the 12 encoded bytes gives the stream id and length back unchanged.
  FrameHeader h = makeHeader(FrameType::WINDOW_UPDATE, flag::SYN | flag::FIN, 0x01020304, 0xA0B0C0D0);
  HeaderBytes bytes = encodeHeader(h);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), hexBytes("00 01 00 05 01 02 03 04 A0 B0 C0 D0"));
  FrameHeader back = decodeHeader(bytes.data());
  EXPECT_EQ(back.streamId, 0x01020304u);
  EXPECT_EQ(back.length, 0xA0B0C0D0u);
  EXPECT_EQ(describeHeader(makeHeader(FrameType::WINDOW_UPDATE, 0, 9, 100)),
            "Vsn:0 Type:1 Flags:0 StreamID:9 Length:100");
}

TEST(MuxConfig, Validity) {
  struct Case {
    const char* name;
    void (*change)(MuxConfig&);
    bool valid;
  };
  // Each case changes one default: a zero backlog or keep-alive interval, a stream window one
  // below 262144, or no log sink is rejected, while a 1 MiB window is accepted.
  const Case cases[] = {
      {"defaults", [](MuxConfig&) {}, true},
      {"zero backlog", [](MuxConfig& c) { c.acceptBacklog = 0; }, false},
      {"zero keep-alive interval", [](MuxConfig& c) { c.keepAliveInterval = 0ms; }, false},
      {"small window", [](MuxConfig& c) { c.maxStreamWindow = 262143; }, false},
      {"larger window", [](MuxConfig& c) { c.maxStreamWindow = 1 << 20; }, true},
      {"no log output", [](MuxConfig& c) { c.logOutput = nullptr; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxConfig config;
    c.change(config);
    EXPECT_EQ(validate(config).ok(), c.valid);
  }
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  // startClient validates the config too, so an invalid one fails before any session runs.
  MuxConfig bad;
  bad.acceptBacklog = 0;
  EXPECT_FALSE(MuxSession::startClient(makeLocalStream(std::move(a)), bad).ok());
}

// Frames that end the session: what acceptStream reports and what is logged.
TEST(MuxSession, FatalFramesEndTheSession) {
  struct Case {
    std::string frame;
    std::string error;
    std::vector<std::string> log;
  };
  // The first two frames are malformed headers; a GOAWAY carries its code in the length argument,
  // and codes 1, 2 and 5 each end the session with their own error.
  const Case cases[] = {
      {hexBytes("01 00 00 00 00 00 00 01 00 00 00 00"), "invalid protocol version",
       {"[ERR] braid: Invalid protocol version: 1\n"}},
      {hexBytes("00 04 00 00 00 00 00 00 00 00 00 00"), "invalid msg type", {}},
      {frameBytes(FrameType::GOAWAY, 0, 0, 1), "braid protocol error", {"[ERR] braid: received protocol error go away\n"}},
      {frameBytes(FrameType::GOAWAY, 0, 0, 2), "remote braid internal error",
       {"[ERR] braid: received internal error go away\n"}},
      {frameBytes(FrameType::GOAWAY, 0, 0, 5), "unexpected go away received",
       {"[ERR] braid: received unexpected go away\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    MuxPeer peer;
    peer.start();
    peer.run([&]() -> asio::awaitable<void> {
      co_await peer.send(c.frame);
      // acceptStream is where the fatal error surfaces once the session's read loop stops.
      auto accepted = co_await peer.session->acceptStream();
      EXPECT_FALSE(accepted.ok());
      if (!accepted) {
        EXPECT_EQ(accepted.error().text(), c.error);
      }
      // No GOAWAY of our own for a peer's fault that is not a stream's.
      EXPECT_EQ(co_await peer.receive(1), "");
    }());
    // An unknown type ends the session without a log line, unlike the other four cases.
    EXPECT_EQ(peer.messages(), c.log);
  }
}

TEST(MuxSession, ConnectionEndBetweenFramesIsQuietEofInsideHeaderIsLogged) {
  {
    MuxPeer peer;
    peer.start();
    // The connection ends before any byte: a clean end, reported as EOF of kind EndOfStream and
    // not logged.
    peer.closePeer();
    peer.run([&]() -> asio::awaitable<void> {
      auto accepted = co_await peer.session->acceptStream();
      EXPECT_EQ(accepted.error().text(), "EOF");
      EXPECT_EQ(accepted.error().kind(), base::ErrorKind::EndOfStream);
    }());
    EXPECT_TRUE(peer.logs.empty());
  }
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    // Five bytes of a 12-byte header and then the connection ends: reported as unexpected EOF and
    // logged as a failed header read.
    co_await peer.send(hexBytes("00 02 00 01 00"));
    peer.closePeer();
    auto accepted = co_await peer.session->acceptStream();
    EXPECT_EQ(accepted.error().text(), "unexpected EOF");
  }());
  EXPECT_EQ(peer.messages(), std::vector<std::string>{"[ERR] braid: Failed to read header: unexpected EOF\n"});
}

TEST(MuxSession, LogLineHasDateTimeLevelAndProtocolName) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    // A window update for stream 9, which was never opened, gets one warning; waiting for the
    // reply to the ping sent after it shows the update was handled first.
    co_await peer.send(frameBytes(FrameType::WINDOW_UPDATE, 0, 9, 100));
    co_await peer.send(frameBytes(FrameType::PING, flag::SYN, 0, 1));
    co_await peer.receive(12);
  }());
  ASSERT_EQ(peer.logs.size(), 1u);
  const std::string& line = peer.logs[0];
  // "2024/05/01 13:04:05 [WARN] braid: ..."
  ASSERT_GE(line.size(), 20u);
  // Only the date and time separators are checked, since the values change; the fixed text starts
  // at index 19.
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(line[i], '/');
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(line[i], ':');
  EXPECT_EQ(line.substr(19), " [WARN] braid: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:9 Length:100\n");
}

TEST(MuxSession, AnswersPingsAndSkipsDataForMissingStreams) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    // The payload of the unknown stream is skipped in step: the ping after it is still parsed.
    co_await peer.send(frameBytes(FrameType::DATA, 0, 9, 5, "abcde") +
                       hexBytes("00 02 00 01 00 00 00 00 00 00 00 07"));
    EXPECT_EQ(co_await peer.receive(12), hexBytes("00 02 00 02 00 00 00 00 00 00 00 07"));
  }());
  EXPECT_EQ(peer.messages(), std::vector<std::string>{"[WARN] braid: Discarding data for stream: 9\n"});
  // Data for a missing stream is only a warning; the session stays open.
  EXPECT_FALSE(peer.session->isClosed());
}

TEST(MuxSession, KeepAlivePingsAndTimesOut) {
  MuxPeer peer;
  MuxConfig config = peer.config();
  // With a 30 ms interval the first ping is answered below and the second is not, which ends the
  // session.
  config.keepAliveEnabled = true;
  config.keepAliveInterval = 30ms;
  config.writeTimeout = 100ms;
  peer.start(config);
  peer.run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await peer.receive(12), hexBytes("00 02 00 01 00 00 00 00 00 00 00 00"));
    co_await peer.send(hexBytes("00 02 00 02 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(co_await peer.receive(12), hexBytes("00 02 00 01 00 00 00 00 00 00 00 01"));
    // No answer this time.
    auto accepted = co_await peer.session->acceptStream();
    // The close of the connection that follows must not replace the first error.
    EXPECT_EQ(accepted.error().text(), "keepalive timeout");
  }());
  EXPECT_EQ(peer.messages(), std::vector<std::string>{"[ERR] braid: keepalive failed: i/o deadline reached\n"});
}

TEST(MuxSession, PingReportsShutdown) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    auto session = peer.session;
    // Closes only after the peer has read the ping frame, so the ping is already waiting for its
    // reply when the close comes.
    asio::co_spawn(peer.io(), [&]() -> asio::awaitable<void> {
      co_await peer.receive(12);
      co_await session->close();
    }, asio::detached);
    base::Status pinged = co_await session->ping();
    EXPECT_EQ(pinged.error().text(), "session shutdown");
  }());
}

TEST(MuxSession, NormalGoAwayStopsOpeningOnly) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    // A GOAWAY with code 0, then the peer opens stream 2: the session still accepts it but refuses
    // to open streams of its own.
    co_await peer.send(frameBytes(FrameType::GOAWAY, 0, 0, 0) + frameBytes(FrameType::WINDOW_UPDATE, flag::SYN, 2, 0));
    auto accepted = co_await peer.session->acceptStream();
    EXPECT_TRUE(accepted.ok());
    auto opened = co_await peer.session->openStream();
    EXPECT_EQ(opened.error().text(), "remote end is not accepting connections");
  }());
}

TEST(MuxSession, CloseIsIdempotentAndSendsNothing) {
  MuxPeer peer;
  peer.start();
  peer.run([&]() -> asio::awaitable<void> {
    // The second close adds nothing: no frame is written and nothing is logged.
    co_await peer.session->close();
    co_await peer.session->close();
    EXPECT_TRUE(peer.session->isClosed());
    EXPECT_EQ((co_await peer.session->acceptStream()).error().text(), "session shutdown");
    EXPECT_EQ((co_await peer.session->openStream()).error().text(), "session shutdown");
    // An empty read means the connection ended with no frame from the session.
    EXPECT_EQ(co_await peer.receive(1), "");
  }());
  EXPECT_TRUE(peer.logs.empty());
}

TEST(MuxSession, PingFloodFromAPeerThatDoesNotReadStaysBounded) {
  MuxPeer peer;
  MuxConfig config = peer.config();
  config.writeTimeout = 50ms;
  peer.start(config);
  peer.run([&]() -> asio::awaitable<void> {
    std::string flood;
    // 60000 pings of 12 bytes, 720000 bytes in all, while the peer reads no replies, so the
    // replies back up until writes hit the 50 ms timeout.
    for (int i = 0; i < 60'000; ++i) flood += frameBytes(FrameType::PING, flag::SYN, 0, i);
    co_await peer.send(flood);
    co_await peer.sleep(50ms);
  }());
  // A failed ping reply is logged as a warning and does not end the session.
  EXPECT_FALSE(peer.session->isClosed());
  ASSERT_FALSE(peer.logs.empty());
  EXPECT_EQ(peer.messages().back(), "[WARN] braid: failed to send ping reply: connection write timeout\n");
}

}  // namespace
}  // namespace quorvane::mux
