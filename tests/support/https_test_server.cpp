/*
 * Runs a small loopback HTTP or HTTPS server for tests. Its certificate chain is made once per
 * process with the openssl command-line tool. The constructor binds an ephemeral port and starts
 * an accept thread, and each connection gets its own thread. That thread reads one request, asks
 * the current handler for a reply, records the request under the shared mutex, and answers with
 * Connection: close. Tests read the recorded requests or wait for a count through the condition
 * variable. The destructor shuts the listening and open sockets to unblock the threads, then joins
 * them.
 */
#include "support/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quorvane::testing {
namespace {

// Paths of the generated CA certificate, leaf certificate and leaf key, plus the directory holding
// them.
struct TestPki {
  std::string dir, ca, cert, key;
};

const TestPki& testPki() {
  // The function-local static builds the PKI on first use, thread-safely, and reuses it for the
  // rest of the process. If the script fails, that call throws and a later call tries again.
  static const TestPki pki = [] {
    char templ[] = "/tmp/quorvane-test-pki-XXXXXX";
    std::string dir = mkdtemp(templ);
    std::string script =
        "cd " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=quorvane-test-ca 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout leaf.key -out leaf.csr -subj /CN=localhost 2>/dev/null"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > leaf.ext"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out leaf.pem -days 2 -extfile leaf.ext 2>/dev/null";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("cannot create test PKI");
    return TestPki{dir, dir + "/ca.pem", dir + "/leaf.pem", dir + "/leaf.key"};
  }();
  return pki;
}

// Reads until the end of the head and the whole body (Content-Length). False on a broken peer.
bool readRequest(const std::function<long(char*, int)>& recvSome, TestRequest& req) {
  std::string data;
  char buf[4096];
  std::size_t headEnd;
  // Reads until the blank line appears. A recvSome result of 0 or less means the peer closed or
  // failed.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    long n = recvSome(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // Method and target are the text on either side of the first two spaces of the request line.
  std::size_t sp1 = requestLine.find(' ');
  std::size_t sp2 = requestLine.find(' ', sp1 + 1);
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Header names are lowercased so lookups such as content-length ignore case; a repeated name
      // keeps its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Spaces after the colon are dropped, while trailing spaces stay in the value.
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = end + 2;
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    length = std::stoul(it->second);
  }
  // Bytes read past the head already belong to the body.
  req.body = data.substr(headEnd + 4);
  // Reads until at least Content-Length bytes are in hand; any extra bytes are kept.
  while (req.body.size() < length) {
    long n = recvSome(buf, sizeof buf);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Only the statuses tests use get their proper phrase; any other status gets the word Status.
std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 302: return "Found";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 426: return "Upgrade Required";
    default: return "Status";
  }
}

}  // namespace

std::string testCAFile() { return testPki().ca; }
std::string testLeafCertFile() { return testPki().cert; }
std::string testLeafKeyFile() { return testPki().key; }
// OpenSSL's default verify locations read SSL_CERT_FILE, so clients in this process then trust the
// test CA.
void trustTestCA() { setenv("SSL_CERT_FILE", testCAFile().c_str(), 1); }

HttpsTestServer::HttpsTestServer(Handler handler, bool tls) : handler_(std::move(handler)), tls_(tls) {
  // A client that gives up mid-reply must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls_) {
    // The chain file holds only the leaf, so clients must trust the CA separately, for example
    // through trustTestCA.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, testLeafCertFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, testLeafKeyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load test certificate");
    }
    sslContext_ = ctx;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binds to loopback with port 0 so the system picks a free port, which getsockname then reports.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once listenFd_ and port_ are set, because acceptLoop reads them.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpsTestServer::~HttpsTestServer() {
  // Set first so that acceptLoop treats the accept failure caused by the shutdown as a stop
  // instead of retrying.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    // Shutting the accepted sockets wakes serve threads that are blocked reading, so the joins
    // below can finish.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // connections_ no longer grows here, because the accept thread has already been joined.
  for (std::thread& t : connections_) t.join();
  if (sslContext_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

std::string HttpsTestServer::baseURL() const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

std::vector<TestRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpsTestServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Waits under mutex_ until at least n requests are recorded, and returns false if limit passes
  // first.
  return received_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void HttpsTestServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HttpsTestServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Held while adding to openFds_ and connections_, which the destructor also reads.
    std::lock_guard lock(mutex_);
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsTestServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
    SSL_set_fd(ssl, fd);
    // A failed TLS handshake closes the connection without recording a request.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  auto recvSome = [&](char* buf, int n) -> long {
    return ssl != nullptr ? SSL_read(ssl, buf, n) : ::recv(fd, buf, static_cast<std::size_t>(n), 0);
  };
  auto sendAll = [&](const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      long n = ssl != nullptr ? SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done))
                              : ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      // A write error drops the rest of the reply without reporting it.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  };
  TestRequest req;
  if (readRequest(recvSome, req)) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // The handler is copied under the lock, so setHandler can replace it while this call runs
      // unlocked.
      handler = handler_;
    }
    // Without a handler, the reply is a default-constructed TestReply.
    TestReply reply = handler ? handler(req) : TestReply{};
    {
      std::lock_guard lock(mutex_);
      // Recorded after the handler has run, so once waitForRequests returns true, the handler for
      // each counted request has finished.
      requests_.push_back(req);
    }
    received_.notify_all();
    // Sleeps in 10 ms steps so a destructor in progress cuts the wait short; the delay is
    // effectively rounded up to a multiple of 10 ms.
    for (auto waited = std::chrono::milliseconds(0); waited < reply.delay && !stopping_;
         waited += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Every reply closes the connection, and Content-Length still gives the exact body size.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) +
                      "\r\nContent-Type: " + reply.contentType +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "\r\n" + reply.body;
    // Nothing is sent once stopping, so shutdown does not wait on a slow client.
    if (!stopping_) sendAll(out);
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
}

}  // namespace quorvane::testing
