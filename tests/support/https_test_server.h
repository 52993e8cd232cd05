#pragma once
// A small local HTTP(S) endpoint for tests: listens on 127.0.0.1, answers each request through a
// handler, records what it received. TLS uses a per-process test CA that tests trust through
// trustTestCA(); without that call the certificate is untrusted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct TestReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Held back this long before answering (a slow endpoint); cut short when the server stops.
  std::chrono::milliseconds delay{0};
};

class HttpsTestServer {
 public:
  using Handler = std::function<TestReply(const TestRequest&)>;

  explicit HttpsTestServer(Handler handler, bool tls = true);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://localhost:<port>" (or http:// without TLS).
  std::string baseURL() const;
  int port() const { return port_; }
  std::vector<TestRequest> requests() const;
  // True once at least `n` requests have been received, false after `limit`.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;
  void setHandler(Handler handler);

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  bool tls_;
  void* sslContext_ = nullptr;  // SSL_CTX*, kept out of this header
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::vector<int> openFds_;
  mutable std::mutex mutex_;
  mutable std::condition_variable received_;
  std::vector<TestRequest> requests_;
};

// Paths of the per-process test CA and the leaf certificate for localhost and 127.0.0.1
// (created on first use in a temporary directory).
std::string testCAFile();
std::string testLeafCertFile();
std::string testLeafKeyFile();
// Sets SSL_CERT_FILE to the test CA so the program's HTTPS client and TLS dial trust it.
void trustTestCA();

}  // namespace quorvane::testing
