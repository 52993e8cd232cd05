// quorvane-server entry: flags, open-file limit, state directory, listeners, signals.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "server/server.h"

namespace {

using namespace quorvane;

// 10,000 public connections need far more descriptors than the usual soft limit of 1,024.
void raiseOpenFileLimit() {
  // Only the soft limit is raised, up to the hard limit. A failure of either call is ignored, and
  // the server runs with the old limit.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The whole line is built first so that each call writes it with a single fwrite.
void logLine(std::string_view line) {
  std::string out = base::logPrefix(std::chrono::system_clock::now());
  out += line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Result<server::ParsedArgs> parsed = server::parseArgs(args);
  if (!parsed) {
    std::cerr << "quorvane-server: " << parsed.error().text() << "\n";
    // Exit status 2 means a bad command line, 1 means setup failed, and 0 means help was shown or
    // run returned.
    return 2;
  }
  // Having no options means --help was given.
  if (!parsed->options) {
    std::cout << server::helpText();
    return 0;
  }
  raiseOpenFileLimit();
  base::Result<std::unique_ptr<server::Server>> created =
      server::Server::create(std::move(*parsed->options), logLine);
  if (!created) {
    std::cerr << "quorvane-server: " << created.error().text() << "\n";
    return 1;
  }
  server::Server& srv = **created;
  if (base::Status s = srv.start(); !s) {
    std::cerr << "quorvane-server: " << s.error().text() << "\n";
    return 1;
  }
  // The handler runs on the server's io context. An error code means the wait was cancelled, and
  // then stop is not called.
  asio::signal_set signals(srv.io(), SIGINT, SIGTERM);
  signals.async_wait([&srv](std::error_code ec, int) {
    if (ec) return;
    logLine("shutting down");
    srv.stop();
  });
  const server::ServerOptions& o = srv.options();
  // This is logged only when create made a new CA in the state directory.
  if (srv.caCreated()) logLine("created a new CA in " + srv.state().path().string());
  std::cout << "quorvane-server: API https://localhost:" << o.apiPort
            << ", tunnels " << o.advertisedTunnelHost() << ":" << o.tunnelPort
            << ", public http :" << o.httpPort << ", tls :" << o.tlsPort << ", tcp "
            << o.tcpPorts.first << "-" << o.tcpPorts.last << " on " << o.listenAddress << "\n"
            << "Trust its CA with: SSL_CERT_FILE=" << srv.state().caPath().string() << "\n"
            << std::flush;
  // run blocks this thread, and main returns 0 once it returns.
  srv.run();
  return 0;
}
