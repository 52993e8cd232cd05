/*
 * Builds the program's command tree and runs it. The three expose commands share one ExposeOptions
 * record: each binds its --token and --domain flags to that record's fields, so the parser writes
 * the values there and the chosen command's action reads them back. `expose` checks the port and
 * the domain, finds a token through Services when none was given, and hands a TunnelRequest to
 * runTunnel. runProgram runs the command line; on failure it writes the error text and a support
 * line from the profile to `io.err`, and returns 1.
 */
#include "cli/commands.h"

#include <utility>

#include "cli/completion.h"
#include "cli/help.h"
#include "cli/parser.h"

namespace quorvane::cli {
namespace {

using Words = std::vector<std::string>;

// The values of the expose commands' flags; the three commands share them, and only one of them
// runs per process.
struct ExposeOptions {
  // Empty unless --token was given; when empty, `expose` asks Services.ensureToken for one.
  std::string token;
  std::string domainName;
};

// One row per expose command; domainExample is completed with the base domain inside the --domain
// help text.
struct ExposeKind {
  std::string kind;
  std::string shortHelp;
  std::string example;
  std::string domainExample;  // "name → name-<code>.", the base domain follows
};

// buildCommandTree reads these rows by index, so the order http, tcp, tls must stay as it is.
std::vector<ExposeKind> exposeKinds(const std::string& baseDomain) {
  return {
      {"http", "Expose a local HTTP port", "  quorvane http 3333 -d myapp", "myapp → myapp-<code>."},
      {"tcp", "Expose a local TCP port", "  quorvane tcp 2222 -d mydb", "mydb → mydb-<code>."},
      {"tls", "Expose a local TCP port through a TLS-terminated tunnel",
       "  quorvane tls 5432 -d mydb   # reachable at tls://mydb-<code>." + baseDomain + ":8443",
       "mysecure → mysecure-<code>."},
  };
}

// The checks run before any profile is loaded or token fetched. For example, "quorvane http 0"
// fails with "invalid port: 0" even without -d.
base::Status expose(const std::string& kind, const std::string& port, const ExposeOptions& opts,
                    const Services& services, const std::string& version, const Output& io) {
  base::Result<int> number = parsePort(port);
  if (!number) return number.error();
  if (opts.domainName.empty()) return base::Error("-d / --domain is required");
  config::Config cfg = services.loadProfile();
  std::string token = opts.token;
  if (token.empty()) {
    // The profile's BaseURL is used only on this path. A failure keeps the original error as its
    // cause and adds the login hint before its text.
    base::Result<auth::TokenResult> found = services.ensureToken(cfg.BaseURL);
    if (!found) {
      return base::Error::withCause(
          "failed to get token. Run `quorvane login` or provide --token\n" + found.error().text(),
          found.error());
    }
    // Guest accounts get no sign-in line.
    if (!found->email.starts_with("guest_")) {
      io.out << "🔑  Signed in as: " << found->email << "\n";
    }
    token = found->token;
  }
  return services.runTunnel({kind, *number, token, opts.domainName, version});
}

std::unique_ptr<Command> exposeCommand(const ExposeKind& spec, const std::string& baseDomain,
                                       const std::shared_ptr<ExposeOptions>& opts,
                                       const Services& services, const std::string& version) {
  auto cmd = std::make_unique<Command>();
  cmd->use = spec.kind + " [port]";
  cmd->shortHelp = spec.shortHelp;
  cmd->example = spec.example;
  cmd->args = ArgRule::Exactly1;
  cmd->flags.push_back(textFlag("token", '\0',
                                "API token (optional, uses stored or guest if not provided)",
                                &opts->token));
  cmd->flags.push_back(textFlag(
      "domain", 'd', "subdomain name (e.g. " + spec.domainExample + baseDomain + ")",
      &opts->domainName));
  // Capturing the shared_ptr keeps the options alive as long as any expose action exists;
  // `services` and `version` are captured by value.
  cmd->action = [kind = spec.kind, opts, services, version](Command&, const Words& args,
                                                            const Output& io) {
    // args[0] relies on the ArgRule::Exactly1 set above.
    return expose(kind, args[0], *opts, services, version, io);
  };
  return cmd;
}

std::unique_ptr<Command> loginCommand(const Services& services) {
  auto cmd = std::make_unique<Command>();
  cmd->use = "login";
  cmd->shortHelp = "Sign in or register via browser";
  cmd->args = ArgRule::Any;
  cmd->action = [services](Command&, const Words&, const Output& io) -> base::Status {
    config::Config cfg = services.loadProfile();
    base::Result<auth::TokenResult> signedIn = services.startWebLogin(cfg.BaseURL);
    if (!signedIn) return signedIn.error();
    io.out << "✅  Successfully signed in as " << signedIn->email << "\n";
    return {};
  };
  return cmd;
}

}  // namespace

// Traces: "+8080" skips the sign and gives 8080; "-80" fails as negative; "" and "+" fail with no
// digits; "99999999999" stops growing once past 65535, which keeps `long` from overflowing, and
// then fails the range check.
base::Result<int> parsePort(const std::string& text) {
  std::size_t i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  bool negative = i == 1 && text[0] == '-';
  long value = 0;
  bool digits = i < text.size();
  for (; i < text.size() && digits; ++i) {
    char c = text[i];
    digits = c >= '0' && c <= '9';
    // Stop growing once out of range; the digits still have to be checked to the end.
    if (digits && value <= 65535) value = value * 10 + (c - '0');
  }
  // "80a" fails here too, because `digits` is false after the loop.
  if (!digits || negative || value < 1 || value > 65535) {
    return base::Error("invalid port: " + text);
  }
  return static_cast<int>(value);
}

// The base domain comes from the fixed Base environment, so building the tree loads no profile.
std::unique_ptr<Command> buildCommandTree(const Services& services, const std::string& version) {
  const std::string& baseDomain = config::environments::Base.BaseDomain;
  auto root = std::make_unique<Command>();
  root->use = "quorvane";
  root->shortHelp = "Expose localhost to the internet via " + baseDomain;
  root->version = version;
  auto opts = std::make_shared<ExposeOptions>();
  std::vector<ExposeKind> kinds = exposeKinds(baseDomain);
  // Children are added in this order, which availableChildren keeps; help and completion are added
  // only after every program command exists.
  root->add(exposeCommand(kinds[0], baseDomain, opts, services, version));
  root->add(loginCommand(services));
  root->add(exposeCommand(kinds[1], baseDomain, opts, services, version));
  root->add(exposeCommand(kinds[2], baseDomain, opts, services, version));
  addHelpCommand(*root);
  addCompletionCommands(*root);
  return root;
}

int runProgram(Command& root, const Words& words, const Services& services, const Output& io) {
  base::Status status = runCommandLine(root, words, io);
  // On success nothing is written to `err`.
  if (status) return 0;
  io.err << status.error().text() << "\n";
  // Selecting the profile may itself end the process with its own line in place of this one,
  // so it comes before any part of the line is written.
  std::string support = services.loadProfile().SupportEmail;
  // The support address comes from the profile selected at this point, not from the base
  // environment.
  io.err << "\nNeed help? Email us: " << support << "\n";
  return 1;
}

}  // namespace quorvane::cli
