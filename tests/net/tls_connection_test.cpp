/*
 * Tests TlsConnection over real loopback TCP socket pairs, with both ends of each TLS session
 * running in one io_context. The fixture builds a server context, a client context that trusts the
 * test CA and one that trusts nothing. connect wraps a fresh socket pair in client and server
 * TlsConnections and sets the expected host name on the client, and handshake, read and write
 * drive coroutines to completion through runAsync. The tests cover two-way bulk transfer with key
 * updates, certificate verification, handshakes cut short, how the end of a stream is reported,
 * and behaviour after close.
 */
#include "net/tls_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>

#include "support/https_test_server.h"
#include "support/run_async.h"

namespace quorvane::net {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using testing::runAsync;

// Completion token that hands back the error code with the result instead of throwing. It is used
// for the raw socket operations that stand in for a misbehaving peer.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

struct SocketPair {
  tcp::socket client;
  tcp::socket server;
};

// Port 0 lets the OS pick a free port. The blocking connect returns before accept is called
// because the kernel completes the connection against the listen backlog.
SocketPair connectLoopback(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

// Equal seeds give equal bytes, so the sender and the checker each build their own identical copy.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Each side's handshake result; an empty error code means that side succeeded.
struct Handshakes {
  std::error_code client;
  std::error_code server;
};

class TlsConnectionTest : public ::testing::Test {
 protected:
  // Both client contexts verify the peer. Only the trusting one loads the test CA, so with the
  // other one verification of the server's leaf certificate fails.
  TlsConnectionTest() {
    serverCtx_.use_certificate_chain_file(testing::testLeafCertFile());
    serverCtx_.use_private_key_file(testing::testLeafKeyFile(), asio::ssl::context::pem);
    trustingCtx_.load_verify_file(testing::testCAFile());
    trustingCtx_.set_verify_mode(asio::ssl::verify_peer);
    untrustingCtx_.set_verify_mode(asio::ssl::verify_peer);
  }

  // Assigning client_ and server_ destroys any earlier pair, so tests that loop over cases start
  // each one on fresh connections. SSL_set1_host makes verification match the certificate against
  // host, which the host-name mismatch case relies on.
  void connect(const std::string& host = "localhost", bool trustCA = true) {
    SocketPair sockets = connectLoopback(io_);
    SSL_CTX* clientCtx = (trustCA ? trustingCtx_ : untrustingCtx_).native_handle();
    client_ = std::make_unique<TlsConnection>(std::move(sockets.client), clientCtx,
                                              TlsConnection::Role::Client);
    server_ = std::make_unique<TlsConnection>(std::move(sockets.server),
                                              serverCtx_.native_handle(),
                                              TlsConnection::Role::Server);
    SSL_set_tlsext_host_name(client_->nativeHandle(), host.c_str());
    SSL_set1_host(client_->nativeHandle(), host.c_str());
  }

  // Both handshakes run at once because each side waits on the other's messages; run alone, either
  // one would never finish.
  Handshakes handshake() {
    auto both = [](TlsConnection& c, TlsConnection& s) -> asio::awaitable<Handshakes> {
      auto [client, server] = co_await (c.handshake() && s.handshake());
      co_return Handshakes{client, server};
    };
    return runAsync(io_, both(*client_, *server_));
  }

  void connectAndHandshake() {
    connect();
    Handshakes done = handshake();
    ASSERT_FALSE(done.client) << done.client.message();
    ASSERT_FALSE(done.server) << done.server.message();
  }

  // The 5 second bound turns a read that never completes into a test failure instead of a hang.
  TlsOutcome read(TlsConnection& from, std::vector<std::uint8_t>& into) {
    return runAsync(io_, from.readSome(asio::buffer(into)), std::chrono::seconds(5));
  }

  TlsOutcome write(TlsConnection& to, const std::string& text) {
    // The text is copied into the coroutine frame, and the buffer array refers to that copy for
    // the whole writeAll.
    auto one = [](TlsConnection& c, std::string t) -> asio::awaitable<TlsOutcome> {
      asio::const_buffer buffers[] = {asio::buffer(t)};
      co_return co_await c.writeAll(buffers);
    };
    return runAsync(io_, one(to, text));
  }

  asio::io_context io_;
  asio::ssl::context serverCtx_{asio::ssl::context::tls_server};
  asio::ssl::context trustingCtx_{asio::ssl::context::tls_client};
  asio::ssl::context untrustingCtx_{asio::ssl::context::tls_client};
  std::unique_ptr<TlsConnection> client_;
  std::unique_ptr<TlsConnection> server_;
};

// Writes `data` in batches of several buffers: tiny pieces, mid-sized ones, and pieces beyond the
// 256 KiB send chunk, so batches cross record and chunk boundaries at many offsets. Now and then
// it asks the peer to update its keys: the peer's reader then produces a record of its own while
// its writer may be part way through a send.
asio::awaitable<void> sendPattern(TlsConnection& conn, const std::vector<std::uint8_t>& data) {
  // Sizes sit around 16384 and 65536 and beyond 256 KiB, mixed with single bytes, to vary where
  // pieces start and end.
  static constexpr std::size_t kPieces[] = {1,     12, 3,     5000,   256 * 1024 + 7, 2,
                                            700,   9,  16384, 400000, 16385,          70000,
                                            11,    1,  65536, 300001};
  static constexpr std::size_t kBatchWidths[] = {1, 4, 6, 2, 3};
  std::size_t offset = 0;
  std::size_t piece = 0;
  // The piece index runs on across batches, so a size lands at a new offset each cycle. Batch 0
  // takes one piece of 1 byte. Batch 1 takes four: 12 + 3 + 5000 + 262151 = 267166 bytes.
  for (std::size_t batch = 0; offset < data.size(); ++batch) {
    std::vector<asio::const_buffer> buffers;
    std::size_t batchBytes = 0;
    for (std::size_t i = 0; i < kBatchWidths[batch % std::size(kBatchWidths)] && offset < data.size();
         ++i) {
      // The last piece is clipped to what remains, so the batches add up to exactly data.size().
      std::size_t size = std::min(kPieces[piece++ % std::size(kPieces)], data.size() - offset);
      buffers.emplace_back(data.data() + offset, size);
      offset += size;
      batchBytes += size;
    }
    // On odd batches a KeyUpdate is queued. OpenSSL sends it with the next write, so it goes out
    // inside this writeAll.
    if (batch % 2 == 1) {
      EXPECT_EQ(SSL_key_update(conn.nativeHandle(), SSL_KEY_UPDATE_REQUESTED), 1);
    }
    auto [ec, n] = co_await conn.writeAll(buffers);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, batchBytes);
    // Stops at the first fault instead of writing on into a broken connection. The receiver's
    // guard then closes both ends.
    if (ec || n != batchBytes) co_return;
  }
}

// Reads into buffers of varied sizes and checks every byte. On a fault it closes both ends, so
// the writers stop instead of waiting for a reader that has gone.
asio::awaitable<void> receivePattern(TlsConnection& conn, TlsConnection& peer,
                                     const std::vector<std::uint8_t>& expect) {
  // The destructor runs on every exit from this coroutine. HasFailure covers the whole test, so a
  // failed expectation in a sender also closes both ends once this reader stops.
  struct StopOnFailure {
    TlsConnection& a;
    TlsConnection& b;
    ~StopOnFailure() {
      if (::testing::Test::HasFailure()) a.close(), b.close();
    }
  } stop{conn, peer};
  static constexpr std::size_t kReads[] = {1, 5, 4096, 70000, 13, 300000, 16384, 2, 1 << 20};
  // 1 MiB is the largest entry in kReads, so every requested size fits the buffer.
  std::vector<std::uint8_t> buffer(1 << 20);
  std::size_t got = 0;
  for (std::size_t i = 0; got < expect.size(); ++i) {
    const std::size_t want = kReads[i % std::size(kReads)];
    auto [ec, n] = co_await conn.readSome(asio::buffer(buffer.data(), want));
    if (ec) {
      ADD_FAILURE() << "read failed after " << got << " bytes: " << ec.message();
      co_return;
    }
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, want);
    // Checked before comparing, so expect[got + k] never indexes past the end.
    if (n > expect.size() - got) {
      ADD_FAILURE() << "received " << got + n << " bytes, more than the " << expect.size() << " sent";
      co_return;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (buffer[k] != expect[got + k]) {
        ADD_FAILURE() << "byte " << got + k << " differs";
        co_return;
      }
    }
    got += n;
  }
}

TEST_F(TlsConnectionTest, BulkBothWaysAtOnceArrivesIntact) {
  connectAndHandshake();
  // Small kernel buffers keep the writers waiting on the socket, so reads happen mid-send.
  for (TlsConnection* conn : {client_.get(), server_.get()}) {
    conn->socket().set_option(asio::socket_base::send_buffer_size(16 * 1024));
    conn->socket().set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  }
  // The odd sizes keep the end of each stream off every piece, record and chunk boundary.
  const auto toServer = pattern(5 * 1024 * 1024 + 333, 1);
  const auto toClient = pattern(4 * 1024 * 1024 + 77, 2);
  auto all = [&]() -> asio::awaitable<void> {
    // All four coroutines run together, so each end sends and receives at the same time on one
    // io_context, bounded by 20 seconds.
    co_await (sendPattern(*client_, toServer) && receivePattern(*server_, *client_, toServer) &&
              sendPattern(*server_, toClient) && receivePattern(*client_, *server_, toClient));
  };
  runAsync(io_, all(), std::chrono::seconds(20));
}

struct HandshakeCase {
  const char* label;
  const char* host;
  bool trustCA;
  // The value SSL_get_verify_result must report on the client once the handshake is over.
  long verifyResult;
};

TEST_F(TlsConnectionTest, HandshakeVerifiesTheServer) {
  const HandshakeCase cases[] = {
      {"name in the certificate", "localhost", true, X509_V_OK},
      {"name not in the certificate", "elsewhere.example", true, X509_V_ERR_HOSTNAME_MISMATCH},
      {"untrusted issuer", "localhost", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.label);
    connect(c.host, c.trustCA);
    Handshakes done = handshake();
    // The verify result is recorded even when the handshake fails, so it is checked for every case
    // before the outcome branch.
    EXPECT_EQ(SSL_get_verify_result(client_->nativeHandle()), c.verifyResult);
    if (c.verifyResult == X509_V_OK) {
      EXPECT_FALSE(done.client) << done.client.message();
      EXPECT_FALSE(done.server) << done.server.message();
    } else {
      // The client's alert reaches the server, which must fail rather than wait for a Finished.
      EXPECT_TRUE(done.client);
      EXPECT_FALSE(done.client.message().empty());
      EXPECT_TRUE(done.server);
    }
  }
}

TEST_F(TlsConnectionTest, PeerClosingMidHandshakeFailsTheHandshake) {
  // A server that takes the ClientHello and hangs up.
  SocketPair sockets = connectLoopback(io_);
  TlsConnection client(std::move(sockets.client), trustingCtx_.native_handle(),
                       TlsConnection::Role::Client);
  std::vector<std::uint8_t> hello(16 * 1024);
  auto hangUp = [&](tcp::socket& s) -> asio::awaitable<void> {
    // Whatever the first read returns, up to 16 KiB, is kept as the ClientHello.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(hello), kNoThrow);
    EXPECT_FALSE(ec) << ec.message();
    hello.resize(n);
    s.close();
  };
  auto clientSide = [&]() -> asio::awaitable<std::error_code> {
    std::error_code ec = co_await (client.handshake() && hangUp(sockets.server));
    co_return ec;
  };
  std::error_code clientError = runAsync(io_, clientSide());
  EXPECT_TRUE(clientError);
  // Ensures enough was captured that half of it is a real, incomplete message.
  ASSERT_GT(hello.size(), 10u);

  // A client that sends half of that ClientHello and hangs up.
  SocketPair again = connectLoopback(io_);
  TlsConnection server(std::move(again.server), serverCtx_.native_handle(),
                       TlsConnection::Role::Server);
  auto halfHello = [&](tcp::socket& s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(hello.data(), hello.size() / 2), kNoThrow);
    // Shutting down the send side gives the server end-of-stream in the middle of a record, which
    // must surface as stream_truncated.
    s.shutdown(tcp::socket::shutdown_send);
  };
  auto serverSide = [&]() -> asio::awaitable<std::error_code> {
    std::error_code ec = co_await (server.handshake() && halfHello(again.client));
    co_return ec;
  };
  EXPECT_EQ(runAsync(io_, serverSide()), asio::ssl::error::stream_truncated);
}

// How the server ends the connection after sending "hello", and what the client reads after it.
enum class Ending { CloseNotify, TcpClose, TcpCloseInsideARecord };

TEST_F(TlsConnectionTest, EndOfConnectionIsReportedAfterTheData) {
  const struct {
    Ending ending;
    std::error_code expect;
  } cases[] = {
      {Ending::CloseNotify, asio::error::eof},
      {Ending::TcpClose, asio::ssl::error::stream_truncated},
      {Ending::TcpCloseInsideARecord, asio::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    connectAndHandshake();
    // The second element of the outcome is the count of bytes written.
    ASSERT_EQ(write(*server_, "hello").second, 5u);
    if (c.ending == Ending::CloseNotify) {
      // 0 means the close_notify is queued but the peer's has not been seen, since the server
      // reads nothing more.
      ASSERT_EQ(SSL_shutdown(server_->nativeHandle()), 0);
      // An empty write sends what is collected: here the close_notify alert.
      EXPECT_FALSE(write(*server_, "").first);
    }
    if (c.ending == Ending::TcpCloseInsideARecord) {
      // The header of an application data record whose body never comes.
      const std::uint8_t header[] = {0x17, 0x03, 0x03, 0x00, 0x40, 0x01};
      asio::write(server_->socket(), asio::buffer(header));
    }
    // Closes the socket with no TLS shutdown of its own, so only the CloseNotify case ends
    // cleanly.
    server_->close();

    std::vector<std::uint8_t> buffer(64);
    auto [ec, n] = read(*client_, buffer);
    // The data sent before the ending is delivered first, whichever ending follows.
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), "hello");
    // Whatever the last system call left in errno is no account of how this connection ended.
    errno = EAGAIN;
    // eof means a close_notify arrived. stream_truncated means the TCP stream ended without one,
    // including partway through a record. A repeated read must give the same answer.
    EXPECT_EQ(read(*client_, buffer).first, c.expect);
    errno = EAGAIN;
    EXPECT_EQ(read(*client_, buffer).first, c.expect) << "a later read";
  }
}

TEST_F(TlsConnectionTest, CloseEndsAWaitingReadPromptly) {
  connectAndHandshake();
  std::error_code readError;
  bool finished = false;
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(1024);
    auto [ec, n] = co_await client_->readSome(asio::buffer(buffer));
    readError = ec;
    finished = true;
  };
  auto closer = [&]() -> asio::awaitable<void> {
    // Let the reader reach its wait first.
    for (int i = 0; i < 5; ++i) co_await asio::post(io_, asio::use_awaitable);
    EXPECT_FALSE(finished);
    // close must end the pending read with an error; the 2 second bound makes a read left waiting
    // fail the test.
    client_->close();
  };
  runAsync(io_, [&]() -> asio::awaitable<void> { co_await (reader() && closer()); }(),
           std::chrono::seconds(2));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(readError);
}

TEST_F(TlsConnectionTest, AfterCloseNothingReachesADescriptorThatWasReused) {
  connectAndHandshake();
  // A record from the TLS peer sits unread when the connection closes.
  ASSERT_EQ(write(*server_, "late").second, 4u);
  // The descriptor number is saved before close so the next socket can be checked for reusing it.
  const auto oldFd = client_->socket().native_handle();
  client_->close();
  // The lowest free descriptor goes to the next socket: the pair's client side takes the old one.
  SocketPair reuse = connectLoopback(io_);
  // Descriptor reuse is up to the OS; without it there is nothing to check.
  if (reuse.client.native_handle() != oldFd && reuse.server.native_handle() != oldFd) {
    GTEST_SKIP() << "descriptor " << oldFd << " was not reused";
  }
  tcp::socket& onOldFd = reuse.client.native_handle() == oldFd ? reuse.client : reuse.server;
  tcp::socket& other = &onOldFd == &reuse.client ? reuse.server : reuse.client;
  // These 11 bytes arrive at the socket holding the old descriptor.
  asio::write(other, asio::buffer(std::string("not for TLS")));

  std::vector<std::uint8_t> buffer(64);
  // Reading, writing and handshaking after close must each fail without touching the descriptor
  // number it once had.
  EXPECT_TRUE(read(*client_, buffer).first);
  EXPECT_TRUE(write(*client_, "after close").first);
  EXPECT_TRUE(runAsync(io_, client_->handshake()));
  // All 11 bytes still waiting shows nothing read them, and nothing waiting on the other end shows
  // nothing was written.
  EXPECT_EQ(onOldFd.available(), 11u) << "the closed connection read from a reused descriptor";
  EXPECT_EQ(other.available(), 0u) << "the closed connection wrote to a reused descriptor";
}

}  // namespace
}  // namespace quorvane::net
