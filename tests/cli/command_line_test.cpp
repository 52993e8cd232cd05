// The whole command tree run on argument vectors, with fakes in place of the profile, accounts
// and engine: what reaches standard output, standard error and the exit status.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "config/config.h"

namespace quorvane::cli {
namespace {

using Words = std::vector<std::string>;

// Ends every failure on standard error; the address is the SupportEmail the fake profile loader
// sets.
const std::string kSupport = "\nNeed help? Email us: help@example.test\n";

// Commands are listed alphabetically; the hidden __complete commands never appear.
const std::string kRootUsage =
    "Usage:\n"
    "  quorvane [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  http        Expose a local HTTP port\n"
    "  login       Sign in or register via browser\n"
    "  tcp         Expose a local TCP port\n"
    "  tls         Expose a local TCP port through a TLS-terminated tunnel\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for quorvane\n"
    "  -v, --version   version for quorvane\n"
    "\n"
    "Use \"quorvane [command] --help\" for more information about a command.\n";

// The profiles are built during static initialisation; read them only once tests run.
std::string baseDomain() { return config::environments::Base.BaseDomain; }

// The first line names the base domain of the Base profile.
std::string rootHelp() {
  return "Expose localhost to the internet via " + baseDomain() + "\n\n" + kRootUsage;
}

std::string httpUsage() {
  return "Usage:\n"
         "  quorvane http [port] [flags]\n"
         "\n"
         "Examples:\n"
         "  quorvane http 3333 -d myapp\n"
         "\n"
         "Flags:\n"
         "  -d, --domain string   subdomain name (e.g. myapp → myapp-<code>." +
         baseDomain() +
         ")\n"
         "  -h, --help            help for http\n"
         "      --token string    API token (optional, uses stored or guest if not provided)\n";
}

std::string httpHelp() { return "Expose a local HTTP port\n\n" + httpUsage(); }

const std::string kLoginUsage =
    "Usage:\n"
    "  quorvane login [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for login\n";

// Standard error after a failure once the command was found.
std::string failure(const std::string& usage, const std::string& error) {
  // The support text starts with a newline, so a blank line separates the error from the help
  // address.
  return usage + "\n" + error + "\n" + kSupport;
}

// An unknown command prints no usage. Suggestions, when there are any, follow "Did you mean this?"
// with one tab-indented name per line.
std::string unknownCommand(const std::string& word, const std::string& suggestions) {
  std::string block = suggestions.empty() ? "" : "\n\nDid you mean this?\n" + suggestions;
  return "unknown command \"" + word + "\" for \"quorvane\"" + block + "\n" + kSupport;
}

struct Outcome {
  std::string out;
  std::string err;
  int status;
};

class CommandLineTest : public ::testing::Test {
 protected:
  // Each of the four callbacks (profile load, token lookup, login, tunnel engine) records its
  // input and returns the fixture's current result field, so a test changes an outcome by
  // assigning that field before run. The login callback also records its base URL in tokenLookups.
  Outcome run(const Words& words) {
    Services services{
        [this] {
          ++loads;
          config::Config c = config::environments::Development;
          c.SupportEmail = "help@example.test";
          return c;
        },
        [this](const std::string& baseURL) {
          tokenLookups.push_back(baseURL);
          return tokenResult;
        },
        [this](const std::string& baseURL) {
          tokenLookups.push_back(baseURL);
          return loginResult;
        },
        [this](const TunnelRequest& r) {
          tunnels.push_back(r);
          return tunnelResult;
        },
    };
    // A fresh tree for every run, so flags parsed in one run cannot leak into the next.
    auto root = buildCommandTree(services, "v9.9.9");
    std::ostringstream out;
    std::ostringstream err;
    int status = runProgram(*root, words, services, Output{out, err});
    return {out.str(), err.str(), status};
  }

  int loads = 0;
  std::vector<std::string> tokenLookups;
  std::vector<TunnelRequest> tunnels;
  base::Result<auth::TokenResult> tokenResult = auth::TokenResult{"guest-token", "guest_42"};
  base::Result<auth::TokenResult> loginResult = auth::TokenResult{"tok", "me@example.test"};
  // The tunnel fails by default, so expose commands exit with status 1 unless a test sets this to
  // success.
  base::Status tunnelResult = base::Error("tunnel ended");
};

TEST_F(CommandLineTest, HelpVersionAndFailures) {
  struct Case {
    Words words;
    std::string out;
    std::string err;
    int status;
  };
  // An empty word shows the root help. -h wins over -v. Words after a known help topic are
  // ignored. An unknown help topic goes to standard error but still exits 0. Suggestions ignore
  // case, as "HTTP" shows. Flags before a command word are consumed, so in "-d x 3333" the word
  // 3333 is taken as the command.
  const Case cases[] = {
      {{}, rootHelp(), "", 0},
      {{"--help"}, rootHelp(), "", 0},
      {{"help"}, rootHelp(), "", 0},
      {{""}, rootHelp(), "", 0},
      {{"-v"}, "quorvane version v9.9.9\n", "", 0},
      {{"--version"}, "quorvane version v9.9.9\n", "", 0},
      {{"-v", "-h"}, rootHelp(), "", 0},
      {{"http", "--help"}, httpHelp(), "", 0},
      {{"help", "http"}, httpHelp(), "", 0},
      {{"help", "http", "extra"}, httpHelp(), "", 0},
      {{"http", "-h", "1", "2"}, httpHelp(), "", 0},
      {{"help", "nope"}, "", "Unknown help topic [`nope`]\n" + kRootUsage, 0},
      {{"help", "no", "pe"}, "", "Unknown help topic [`no` `pe`]\n" + kRootUsage, 0},
      // Unknown command words, with and without suggestions; no usage text.
      {{"htp"}, "", unknownCommand("htp", "\thttp\n\ttcp\n"), 1},
      {{"HTTP"}, "", unknownCommand("HTTP", "\thttp\n\ttcp\n"), 1},
      {{"tsl"}, "", unknownCommand("tsl", "\ttcp\n\ttls\n"), 1},
      {{"lo"}, "", unknownCommand("lo", "\tlogin\n\ttls\n"), 1},
      {{"comp"}, "", unknownCommand("comp", "\tcompletion\n"), 1},
      {{"x"}, "", unknownCommand("x", ""), 1},
      {{"-d", "x", "3333"}, "", unknownCommand("3333", ""), 1},
      // Flag syntax errors, each after the usage of the command.
      {{"http", "--version"}, "", failure(httpUsage(), "unknown flag: --version"), 1},
      {{"http", "-v"}, "", failure(httpUsage(), "unknown shorthand flag: \"v\" in -v"), 1},
      {{"http", "-hx"}, "", failure(httpUsage(), "unknown shorthand flag: \"x\" in -x"), 1},
      {{"http", "3333", "--token"}, "", failure(httpUsage(), "flag needs an argument: --token"), 1},
      {{"http", "3333", "-d"}, "", failure(httpUsage(), "flag needs an argument: \"d\" in -d"), 1},
      {{"http", "3333", "---x"}, "", failure(httpUsage(), "bad flag syntax: ---x"), 1},
      {{"http", "3333", "--=x"}, "", failure(httpUsage(), "bad flag syntax: --=x"), 1},
      {{"http", "--nope=1", "-h"}, "", failure(httpUsage(), "unknown flag: --nope"), 1},
      {{"--token", "t"}, "", failure(kRootUsage, "unknown flag: --token"), 1},
      // Argument checks, in their order.
      {{"http"}, "", failure(httpUsage(), "accepts 1 arg(s), received 0"), 1},
      {{"http", "1", "2", "-d", "x"}, "", failure(httpUsage(), "accepts 1 arg(s), received 2"), 1},
      {{"http", "abc"}, "", failure(httpUsage(), "invalid port: abc"), 1},
      {{"http", ""}, "", failure(httpUsage(), "invalid port: "), 1},
      {{"http", "3333"}, "", failure(httpUsage(), "-d / --domain is required"), 1},
      {{"http", "3333", "-d", ""}, "", failure(httpUsage(), "-d / --domain is required"), 1},
      {{"login", "--bogus"}, "", failure(kLoginUsage, "unknown flag: --bogus"), 1},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    Outcome o = run(c.words);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
  }
  EXPECT_TRUE(tunnels.empty());
}

TEST_F(CommandLineTest, ExposeRunsTheEngineWhateverTheWordOrder) {
  // Flags may come before the command, a joined -dx or -d=x works, "--" ends the flags, and
  // leading zeros in the port are accepted; every order must reach the engine the same way.
  const Words orders[] = {
      {"http", "3333", "-d", "x", "--token", "t"},
      {"http", "-d", "x", "3333", "--token=t"},
      {"-d", "x", "http", "3333", "--token", "t"},
      {"--token", "t", "-d", "x", "http", "3333"},
      {"http", "-dx", "--token", "t", "--", "3333"},
      {"http", "-d=x", "0003333", "--token", "t"},
  };
  for (const Words& words : orders) {
    tunnels.clear();
    Outcome o = run(words);
    EXPECT_EQ(o.status, 1);
    // An engine error is shown after the usage of the command that ran.
    EXPECT_EQ(o.err, failure(httpUsage(), "tunnel ended"));
    ASSERT_EQ(tunnels.size(), 1u) << words[0] << words[1];
    EXPECT_EQ(tunnels[0].kind, "http");
    EXPECT_EQ(tunnels[0].port, 3333);
    EXPECT_EQ(tunnels[0].domain, "x");
    EXPECT_EQ(tunnels[0].token, "t");
    EXPECT_EQ(tunnels[0].version, "v9.9.9");
  }
  // A given token skips the lookup, but the profile is still selected (once for the run, once
  // for the support line).
  EXPECT_TRUE(tokenLookups.empty());
  EXPECT_EQ(loads, 2 * static_cast<int>(std::size(orders)));

  tunnels.clear();
  // A default Status is success, so the engine now reports success.
  tunnelResult = {};
  Outcome ok = run({"tcp", "22", "-d", "db", "--token", "t"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].kind, "tcp");
  EXPECT_EQ(run({"tls", "5432", "-d", "db", "--token", "t"}).status, 0);
  EXPECT_EQ(tunnels.back().kind, "tls");
}

// Without --token the lookup result is used. The banner is skipped for guest_42 but shown for
// Guest_1 and for an empty email, so the guest match depends on case.
TEST_F(CommandLineTest, TokenFallback) {
  struct Case {
    base::Result<auth::TokenResult> found;
    std::string out;
  };
  const Case cases[] = {
      {auth::TokenResult{"guest-token", "guest_42"}, ""},
      {auth::TokenResult{"stored", "me@example.test"}, "🔑  Signed in as: me@example.test\n"},
      {auth::TokenResult{"", ""}, "🔑  Signed in as: \n"},
      {auth::TokenResult{"x", "Guest_1"}, "🔑  Signed in as: Guest_1\n"},
  };
  for (const Case& c : cases) {
    tunnels.clear();
    tokenResult = c.found;
    Outcome o = run({"http", "3333", "-d", "x"});
    EXPECT_EQ(o.out, c.out);
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].token, c.found->token);
  }
  // The lookup gets the BaseURL of the profile returned by the loader.
  EXPECT_EQ(tokenLookups.back(), config::environments::Development.BaseURL);

  tunnels.clear();
  // A failed lookup prints a two-line error, with the cause on the second line, and the tunnel
  // never starts.
  tokenResult = base::Error::wrap("failed to get device fingerprint", base::Error("empty hardware id"));
  Outcome o = run({"http", "3333", "-d", "x"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, failure(httpUsage(),
                           "failed to get token. Run `quorvane login` or provide --token\n"
                           "failed to get device fingerprint: empty hardware id"));
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(tunnels.empty());
}

TEST_F(CommandLineTest, Login) {
  // Extra words after login are ignored, and the login callback gets the profile's base URL.
  Outcome ok = run({"login", "ignored", "words"});
  EXPECT_EQ(ok.out, "✅  Successfully signed in as me@example.test\n");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(tokenLookups, Words{config::environments::Development.BaseURL});

  loginResult = base::Error("code expired. try again: quorvane login");
  Outcome failed = run({"login"});
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, failure(kLoginUsage, "code expired. try again: quorvane login"));
  EXPECT_EQ(failed.status, 1);
}

// The tls and tcp help examples build host names from the base domain at run time.
TEST_F(CommandLineTest, TlsHelpNamesTheBaseDomain) {
  Outcome o = run({"tls", "--help"});
  EXPECT_NE(o.out.find("  quorvane tls 5432 -d mydb   # reachable at tls://mydb-<code>." + baseDomain() +
                       ":8443\n"),
            std::string::npos);
  EXPECT_NE(o.out.find("(e.g. mysecure → mysecure-<code>." + baseDomain() + ")"), std::string::npos);
  EXPECT_NE(run({"tcp", "-h"}).out.find("(e.g. mydb → mydb-<code>." + baseDomain() + ")"),
            std::string::npos);
}

// Each generated script calls back into the hidden __complete command, or into __completeNoDesc
// when --no-descriptions is given.
TEST_F(CommandLineTest, CompletionCommand) {
  Outcome script = run({"completion", "bash"});
  EXPECT_EQ(script.status, 0);
  EXPECT_NE(script.out.find("quorvane __complete "), std::string::npos);
  Outcome plain = run({"completion", "zsh", "--no-descriptions"});
  EXPECT_NE(plain.out.find("quorvane __completeNoDesc "), std::string::npos);
  for (const char* shell : {"fish", "powershell"}) {
    EXPECT_NE(run({"completion", shell}).out.find("__complete"), std::string::npos) << shell;
  }

  const std::string bashUsage =
      "Usage:\n  quorvane completion bash [flags]\n\nFlags:\n"
      "  -h, --help              help for bash\n"
      "      --no-descriptions   disable completion descriptions\n";
  // An extra word after a shell name is reported as an unknown command, with the usage of that
  // shell's command.
  Outcome extra = run({"completion", "bash", "extra"});
  EXPECT_EQ(extra.err,
            failure(bashUsage, "unknown command \"extra\" for \"quorvane completion bash\""));
  EXPECT_EQ(extra.status, 1);

  // The hidden request commands are reachable but never listed or suggested.
  Outcome request = run({"__complete", "ht"});
  // Each candidate is printed as its name, a tab and its description.
  EXPECT_EQ(request.out, "http\tExpose a local HTTP port\n");
  EXPECT_EQ(run({"__completeNoDesc", "ht"}).out, "http\n");
  // A partly typed hidden name gets no suggestion.
  EXPECT_EQ(run({"__compl"}).err, unknownCommand("__compl", ""));
}

// Only decimal ports from 1 to 65535 are accepted, with an optional leading + and leading zeros.
// Zero, a sign alone, spaces, hex and numbers too large for any integer are rejected, and the
// error repeats the input exactly.
TEST(ParsePort, AcceptsOnlyDecimalPortsInRange) {
  struct Case {
    std::string in;
    int want;  // 0: invalid
  };
  const Case cases[] = {{"1", 1},       {"65535", 65535}, {"0080", 80}, {"+80", 80},
                        {"0", 0},       {"65536", 0},     {"80a", 0},   {"", 0},
                        {"-1", 0},      {"+", 0},         {" 80", 0},   {"0x50", 0},
                        {"99999999999999999999999", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<int> port = parsePort(c.in);
    if (c.want == 0) {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().text(), "invalid port: " + c.in);
    } else {
      ASSERT_TRUE(port);
      EXPECT_EQ(*port, c.want);
    }
  }
}

}  // namespace
}  // namespace quorvane::cli
