// Completion candidates for partly typed command lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/completion.h"

namespace quorvane::cli {
namespace {

using Words = std::vector<std::string>;

// A tree built with default Services is enough here. Only candidate names are kept, in the order
// completeWords returns them.
Words names(const Words& typed) {
  auto root = buildCommandTree(Services{}, "v1");
  Words out;
  for (const Candidate& c : completeWords(*root, typed)) out.push_back(c.name);
  return out;
}

TEST(Completion, OffersCommandsAndFlagsWhereTheyFit) {
  struct Case {
    Words typed;
    Words want;
  };
  // The last word is the one being completed. Hidden __ commands are never offered. Without a
  // leading "--", --help is left out. Flags already given are dropped. The word after a flag that
  // takes a value gets nothing. An unknown flag stops all candidates. A lone "-d" is offered as
  // itself.
  const Case cases[] = {
      {{"ht"}, {"http"}},
      {{""}, {"completion", "help", "http", "login", "tcp", "tls"}},
      {{}, {"completion", "help", "http", "login", "tcp", "tls"}},
      {{"t"}, {"tcp", "tls"}},
      {{"__"}, {}},
      {{"-"}, {"--help", "-h", "--version", "-v"}},
      {{"--token", "t", "ht"}, {"http"}},
      {{"--token=t", "-d", "x", "t"}, {"tcp", "tls"}},
      {{"--token", ""}, {}},
      {{"-d", "x", "--"}, {"--help", "--version"}},
      {{"http", ""}, {"--domain", "--token"}},
      {{"http", "--"}, {"--domain", "--help", "--token"}},
      {{"http", "-d"}, {"-d"}},
      {{"http", "-d", "x", ""}, {"--token"}},
      {{"-d", "x", "http", "--"}, {"--help", "--token"}},
      {{"http", "-d", ""}, {}},
      {{"http", "--token", ""}, {}},
      {{"http", "--domain=x"}, {}},
      {{"http", "--bogus", "--"}, {}},
      {{"help", "t"}, {"tcp", "tls"}},
      {{"completion", ""}, {"bash", "fish", "powershell", "zsh"}},
      {{"completion", "bash", ""}, {"--no-descriptions"}},
      {{"nope", ""}, {}},
      {{"login", ""}, {}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.typed) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(names(c.typed), c.want);
  }
}

// Each candidate carries the help text of its flag or command as its description.
TEST(Completion, CandidatesCarryTheirHelpText) {
  auto root = buildCommandTree(Services{}, "v1");
  std::vector<Candidate> got = completeWords(*root, {"http", "--d"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "--domain");
  EXPECT_EQ(got[0].description.rfind("subdomain name (e.g. myapp", 0), 0u);
}

}  // namespace
}  // namespace quorvane::cli
