#include "cli/completion.h"

#include <memory>

#include "cli/flags.h"
#include "cli/parser.h"

namespace quorvane::cli {
namespace {

using Words = std::vector<std::string>;

const char* const kShells[] = {"bash", "zsh", "fish", "powershell"};

// The flags of `cmd` not given yet that begin with `typed`, sorted by long name.
void addFlagCandidates(Command& cmd, const std::string& typed, bool withHelp,
                       std::vector<Candidate>& out) {
  for (const Flag* flag : cmd.sortedFlags()) {
    const Flag& f = *flag;
    if (f.changed || (!withHelp && (f.name == "help" || f.name == "version"))) continue;
    std::string longForm = "--" + f.name;
    if (longForm.starts_with(typed)) out.push_back({longForm, f.help});
    std::string shortForm = std::string("-") + f.shorthand;
    if (f.shorthand != '\0' && !typed.empty() && shortForm.starts_with(typed)) {
      out.push_back({shortForm, f.help});
    }
  }
}

// The subcommands of `cmd` that begin with `typed`, the help command included, sorted by name.
void addCommandCandidates(const Command& cmd, const std::string& typed,
                          std::vector<Candidate>& out) {
  for (const Command* c : cmd.listedChildren()) {
    if (c->name().starts_with(typed)) out.push_back({c->name(), c->shortHelp});
  }
}

// Before the command word, flags of the command chosen later may stand already (as in
// "--token t http"), so a group does not parse its flags here: it only skips them.
void completeInGroup(Command& cmd, const Words& rest, const std::string& typed,
                     std::vector<Candidate>& out) {
  for (std::size_t i = 0; i < rest.size() && rest[i] != "--"; ++i) {
    if (!consumesNextWord(cmd, rest[i])) continue;
    if (i + 1 == rest.size()) return;  // the word being typed is this flag's value
    ++i;
  }
  if (!commandWords(cmd, rest).empty()) return;
  if (typed.starts_with("-")) {
    if (typed.find('=') == std::string::npos) addFlagCandidates(cmd, typed, true, out);
    return;
  }
  addCommandCandidates(cmd, typed, out);
}

base::Status answerRequest(Command& cmd, const Words& words, const Output& io, bool descriptions) {
  Command* root = &cmd;
  while (root->parent() != nullptr) root = root->parent();
  for (const Candidate& c : completeWords(*root, words)) {
    io.out << c.name;
    if (descriptions && !c.description.empty()) io.out << '\t' << c.description;
    io.out << '\n';
  }
  return {};
}

std::unique_ptr<Command> requestCommand(const char* name, bool descriptions) {
  auto cmd = std::make_unique<Command>();
  cmd->use = std::string(name) + " [command-line]";
  cmd->shortHelp = descriptions
                       ? "Request shell completion choices for the specified command-line"
                       : "Request shell completion choices without descriptions";
  cmd->hidden = true;
  cmd->rawArguments = true;
  cmd->args = ArgRule::Any;
  cmd->action = [descriptions](Command& c, const Words& words, const Output& io) {
    return answerRequest(c, words, io, descriptions);
  };
  return cmd;
}

std::unique_ptr<Command> shellCommand(const std::string& shell) {
  auto cmd = std::make_unique<Command>();
  auto noDescriptions = std::make_shared<bool>(false);
  cmd->use = shell;
  cmd->shortHelp = "Generate the autocompletion script for " + shell;
  cmd->args = ArgRule::None;
  cmd->flags.push_back(switchFlag("no-descriptions", '\0', "disable completion descriptions",
                                  noDescriptions.get()));
  cmd->action = [shell, noDescriptions](Command& c, const Words&, const Output& io) {
    Command* root = &c;
    while (root->parent() != nullptr) root = root->parent();
    io.out << completionScript(shell, root->name(), !*noDescriptions);
    return base::Status{};
  };
  return cmd;
}

}  // namespace

std::vector<Candidate> completeWords(Command& root, const Words& words) {
  if (words.empty()) return completeWords(root, Words{""});
  const std::string& typed = words.back();
  base::Result<Selection> found = findCommand(root, Words(words.begin(), words.end() - 1));
  if (!found || found->command->rawArguments) return {};
  Command& cmd = *found->command;
  cmd.addDefaultFlags();
  std::vector<Candidate> out;
  if (!cmd.children().empty()) {
    completeInGroup(cmd, found->rest, typed, out);
    return out;
  }
  // A failure here includes a flag still waiting for its value: the word being typed is that
  // value, which is free text.
  base::Result<Words> args = parseFlags(cmd, found->rest);
  if (!args) return {};
  if (typed.starts_with("-")) {
    if (typed.find('=') == std::string::npos) addFlagCandidates(cmd, typed, true, out);
  } else if (cmd.isHelpCommand()) {
    if (base::Result<Selection> topic = findCommand(root, *args)) {
      addCommandCandidates(*topic->command, typed, out);
    }
  } else if (typed.empty()) {
    // Nothing typed yet: offer the flags, so that the ones the command needs (such as the
    // subdomain) are discoverable.
    addFlagCandidates(cmd, typed, false, out);
  }
  return out;
}

void addCompletionCommands(Command& root) {
  auto completion = std::make_unique<Command>();
  completion->use = "completion";
  completion->shortHelp = "Generate the autocompletion script for the specified shell";
  for (const char* shell : kShells) completion->add(shellCommand(shell));
  root.add(std::move(completion));
  root.add(requestCommand(kCompleteRequest, true));
  root.add(requestCommand(kCompleteRequestNoDesc, false));
}

}  // namespace quorvane::cli
