/*
 * Resolves the command words of a command line to a node of the tree and then runs that node.
 * selectCommand walks down the tree: at each level it takes the current command's commandWords,
 * follows the first one to a child, and removes it from `rest` with withoutCommandWord.
 * findCommand adds the unknown-command error for a root that takes subcommands. runCommandLine
 * passes the remaining words to execute, which parses the flags, handles help and version
 * requests, checks the argument rule and calls the action. Flag values are skipped according to
 * consumesNextWord for the command reached so far.
 */
#include "cli/parser.h"

#include "cli/flags.h"
#include "cli/help.h"
#include "cli/suggest.h"

#include "base/text.h"

namespace quorvane::cli {
namespace {

using Words = std::vector<std::string>;

// `rest` without the first occurrence of `word` that stands as a command word.
Words withoutCommandWord(Command& cmd, const Words& rest, const std::string& word) {
  // The skipping here follows the same steps as commandWords, so the word that commandWords
  // returned first is the one removed.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    // Words after "--" are never command words, and they are left as they stand.
    if (w == "--") break;
    // A flag that takes a value also skips that value, so in "--domain help" the word "help" is
    // not taken as a command.
    if (consumesNextWord(cmd, w)) {
      ++i;
      continue;
    }
    if (w == word) {
      // Copies `rest` without index i and keeps the order of the other words.
      Words out(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(i));
      out.insert(out.end(), rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
      return out;
    }
  }
  return rest;
}

// With None, the first extra word is reported as an unknown command. Any and Commands accept any
// count here; for a root with the Commands rule, an unknown first word has already been rejected
// in findCommand.
base::Status checkArguments(const Command& cmd, const Words& args) {
  switch (cmd.args) {
    case ArgRule::Exactly1:
      if (args.size() != 1) {
        return base::Error("accepts 1 arg(s), received " + std::to_string(args.size()));
      }
      return {};
    case ArgRule::None:
      if (!args.empty()) {
        return base::Error("unknown command " + base::quote(args[0]) + " for " +
                           base::quote(cmd.path()));
      }
      return {};
    case ArgRule::Any:
    case ArgRule::Commands:
      return {};
  }
  return {};
}

// The command's own part of the run. `showHelp` is set when the outcome is the help text.
base::Status execute(Command& cmd, const Words& rest, const Output& io, bool& showHelp) {
  cmd.addDefaultFlags();
  // Raw commands receive `rest` unparsed, flags included, and skip the help, version and argument
  // checks.
  if (cmd.rawArguments) return cmd.action(cmd, rest, io);
  base::Result<Words> args = parseFlags(cmd, rest);
  if (!args) return args.error();
  // Help is shown when it is requested, or when the command cannot run and version was not asked
  // for, so a version request wins on a non-runnable command.
  if (cmd.helpRequested || (!cmd.versionRequested && !cmd.runnable())) {
    showHelp = true;
    return {};
  }
  if (cmd.versionRequested) {
    io.out << cmd.name() << " version " << cmd.version << "\n";
    return {};
  }
  // The argument rule is checked against the words left after the flags were removed.
  if (base::Status s = checkArguments(cmd, *args); !s) return s;
  return cmd.action(cmd, *args, io);
}

}  // namespace

Words commandWords(Command& cmd, const Words& rest) {
  Words words;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    if (w == "--") break;
    if (consumesNextWord(cmd, w)) {
      ++i;
    } else if (!w.empty() && w[0] != '-') {
      words.push_back(w);
    }
  }
  return words;
}

Selection selectCommand(Command& root, const Words& words) {
  Selection sel{&root, words};
  // Each pass either returns or removes one word and moves one level down, so the loop stops at
  // the first word that names no child or when no command words remain.
  while (true) {
    Words names = commandWords(*sel.command, sel.rest);
    if (names.empty()) return sel;
    Command* next = sel.command->child(names[0]);
    if (next == nullptr) return sel;
    sel.rest = withoutCommandWord(*sel.command, sel.rest, names[0]);
    sel.command = next;
  }
}

base::Result<Selection> findCommand(Command& root, const Words& words) {
  Selection sel = selectCommand(root, words);
  Command& cmd = *sel.command;
  // Only a root with the Commands rule and with children rejects an unknown first word; everywhere
  // else, leftover words stay as arguments for checkArguments.
  if (cmd.args != ArgRule::Commands || cmd.parent() != nullptr || cmd.children().empty()) {
    return sel;
  }
  Words names = commandWords(cmd, sel.rest);
  if (names.empty()) return sel;
  return base::Error("unknown command " + base::quote(names[0]) + " for " +
                     base::quote(cmd.path()) + suggestionBlock(cmd, names[0]));
}

base::Status runCommandLine(Command& root, const Words& words, const Output& io) {
  base::Result<Selection> found = findCommand(root, words);
  if (!found) return found.error();
  Command& cmd = *found->command;
  bool showHelp = false;
  base::Status status = execute(cmd, found->rest, io, showHelp);
  // When help is the outcome, it replaces the status, and execute has returned an empty one in
  // that case.
  if (showHelp) {
    io.out << helpText(cmd);
    return {};
  }
  // Flag and argument errors print the usage of the selected command; the error itself goes back
  // to the caller.
  if (!status) io.err << usageText(cmd) << "\n";
  return status;
}

}  // namespace quorvane::cli
