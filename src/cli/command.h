#pragma once
// The command tree as data: each command is a record of texts, flags, an argument rule and an
// action. The parser, the help printer and completion all read the same records.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quorvane::cli {

// Where a run writes: messages and help to `out`, usage after a failure and errors to `err`.
struct Output {
  std::ostream& out;
  std::ostream& err;
};

// A flag takes a text value or is a switch; either way it writes into a variable it is bound to.
struct Flag {
  std::string name;       // long form, without the dashes
  char shorthand = '\0';  // '\0' when the flag has no short form
  std::string help;
  std::variant<std::string*, bool*> target;
  bool changed = false;  // set by the parser when the flag appears on the command line

  bool isSwitch() const { return std::holds_alternative<bool*>(target); }
};

// How many positional arguments a command accepts.
enum class ArgRule {
  Any,       // anything, ignored or used by the action
  Exactly1,  // exactly one
  None,      // none: a word is an unknown command
  Commands,  // a group: a first word that names no subcommand is an unknown command at the root
};

class Command;
using Action = std::function<base::Status(Command& cmd, const std::vector<std::string>& args,
                                          const Output& io)>;

class Command {
 public:
  std::string use;        // the name, then the shape of the arguments: "http [port]"
  std::string shortHelp;  // one line, shown in help and in lists of commands
  std::string example;    // shown as it stands under "Examples:"
  std::string version;    // non-empty on the root only: adds -v/--version
  std::vector<Flag> flags;
  ArgRule args = ArgRule::Commands;
  Action action;              // empty for a group of commands
  bool hidden = false;        // left out of help, suggestions and completion
  bool rawArguments = false;  // flags are not parsed: the action sees the words as typed

  // Set by the parser through the default flags.
  bool helpRequested = false;
  bool versionRequested = false;

  Command* add(std::unique_ptr<Command> child);
  std::string name() const;
  // The names from the root down, separated by blanks.
  std::string path() const;
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* child(std::string_view name) const;
  bool runnable() const { return static_cast<bool>(action); }
  // Visible children, in the order they were added; the help command is not among them.
  std::vector<Command*> availableChildren() const;
  // What help lists and completion offers: the available children and the help command, sorted
  // by name.
  std::vector<Command*> listedChildren() const;
  // The flags sorted by long name.
  std::vector<const Flag*> sortedFlags() const;
  Flag* findFlag(std::string_view name);
  Flag* findShorthand(char c);
  // Adds -h/--help (and -v/--version when `version` is set) unless already there.
  void addDefaultFlags();
  bool isHelpCommand() const;

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

// Plain text flag and switch constructors for the command tables.
Flag textFlag(std::string name, char shorthand, std::string help, std::string* target);
Flag switchFlag(std::string name, char shorthand, std::string help, bool* target);

}  // namespace quorvane::cli
