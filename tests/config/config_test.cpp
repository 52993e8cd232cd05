#include "config/config.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

namespace quorvane::config {
namespace {

void setEnv(const std::optional<std::string>& value) {
  if (value) {
    setenv("QUORVANE_ENV", value->c_str(), 1);
  } else {
    unsetenv("QUORVANE_ENV");
  }
}

struct ChildOutcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, -1 when the child did not exit normally in time
};

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fd);
  return text;
}

// Runs `body` in a child process with standard output and error captured; a child that does not
// end within 10 s is killed.
template <typename Body>
ChildOutcome runInChild(Body body) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]), close(err[0]), close(out[1]), close(err[1]);
    body();
    std::fflush(nullptr);
    _exit(0);
  }
  close(out[1]), close(err[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    poll(nullptr, 0, 5);
  }
  ChildOutcome outcome{drain(out[0]), drain(err[0]), -1};
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
}

TEST(Load, SelectsTheProfileNamedByQuorvaneEnv) {
  struct Case {
    std::optional<std::string> env;
    const Config& want;
  };
  const Case cases[] = {{std::nullopt, environments::Production},
                        {"", environments::Production},
                        {"production", environments::Production},
                        {"development", environments::Development}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    setEnv(c.env);
    Config got = Load();
    EXPECT_EQ(got.BaseURL, c.want.BaseURL);
    EXPECT_EQ(got.BaseDomain, c.want.BaseDomain);
    EXPECT_EQ(got.SupportEmail, c.want.SupportEmail);
    EXPECT_EQ(got.CacheTTL, std::chrono::hours(8));
    EXPECT_EQ(got.MaxCachedSessions, 100);
  }
  unsetenv("QUORVANE_ENV");
}

TEST(Load, ProfilesDifferOnlyInTheirApiUrl) {
  const Config& dev = environments::Development;
  const Config& prod = environments::Production;
  EXPECT_NE(dev.BaseURL, prod.BaseURL);
  EXPECT_FALSE(prod.BaseURL.empty());
  EXPECT_EQ(dev.BaseDomain, prod.BaseDomain);
  EXPECT_EQ(dev.SupportEmail, prod.SupportEmail);
  EXPECT_EQ(dev.CacheTTL, prod.CacheTTL);
  EXPECT_EQ(dev.MaxCachedSessions, prod.MaxCachedSessions);
  EXPECT_TRUE(environments::Base.BaseURL.empty());
}

TEST(Load, ReturnsACopyThatCallersMayChange) {
  setEnv("development");
  Config first = Load();
  first.BaseURL = "https://elsewhere.example";
  EXPECT_EQ(Load().BaseURL, environments::Development.BaseURL);
  unsetenv("QUORVANE_ENV");
}

TEST(Load, AnyOtherValueEndsTheProcessWithTheFatalLine) {
  struct Case {
    std::string env;
    std::string shown;
  };
  const Case cases[] = {{"Production", "\"Production\""},
                        {"prod", "\"prod\""},
                        {" production", "\" production\""},
                        {"production\n", "\"production\\n\""},
                        {"dev\xff", "\"dev\\xff\""}};
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    ChildOutcome got = runInChild([&] {
      setEnv(c.env);
      std::printf("printed before");  // buffered: must not be lost by the immediate exit
      Load();
      std::printf("after the fatal line");
    });
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "printed before");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got.err, m, prefix)) << got.err;
    EXPECT_EQ(m.suffix().str(),
              "unknown QUORVANE_ENV=" + c.shown + "  (valid values: development, production)\n");
  }
}

}  // namespace
}  // namespace quorvane::config
