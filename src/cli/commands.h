#pragma once
// The program's command tree: the root, the three expose commands and `login`, plus the parser's
// own `help` and `completion`. What the commands call outside this module comes in as Services,
// so that tests can run the real tree against fakes.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/token.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/engine_services.h"
#include "config/config.h"

namespace quorvane::cli {

struct Services {
  std::function<config::Config()> loadProfile;
  std::function<base::Result<auth::TokenResult>(const std::string& baseURL)> ensureToken;
  std::function<base::Result<auth::TokenResult>(const std::string& baseURL)> startWebLogin;
  std::function<base::Status(const TunnelRequest&)> runTunnel;
};

// The real profile, accounts and engine.
Services defaultServices();

// A port argument: an optional sign and decimal digits, nothing else, from 1 to 65535.
base::Result<int> parsePort(const std::string& text);

// The whole tree, ready to run. `version` is the root's version.
std::unique_ptr<Command> buildCommandTree(const Services& services, const std::string& version);

// Runs the tree on the words after the program name. On failure writes the error and the support
// line to `io.err`; returns the exit status (0 or 1).
int runProgram(Command& root, const std::vector<std::string>& words, const Services& services,
               const Output& io);

}  // namespace quorvane::cli
