#pragma once
// Runs a command tree on the words of a command line: selects the command, parses its flags,
// answers help and version requests, checks the arguments and calls the action.
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace quorvane::cli {

struct Selection {
  Command* command;
  std::vector<std::string> rest;  // the words without the command words, flags included
};

// Follows the command words (the first words that are not flags or flag values) down the tree
// by exact name, as far as they name commands.
Selection selectCommand(Command& root, const std::vector<std::string>& words);

// The words of `rest` that are neither flags nor flag values, up to "--".
std::vector<std::string> commandWords(Command& cmd, const std::vector<std::string>& rest);

// Selection, and the error for a first word that names no command.
base::Result<Selection> findCommand(Command& root, const std::vector<std::string>& words);

// Runs the tree. Help and version go to `io.out`. On a failure after the command was found, the
// usage text of that command and an empty line go to `io.err`; the error itself is returned for
// the caller to report.
base::Status runCommandLine(Command& root, const std::vector<std::string>& words, const Output& io);

}  // namespace quorvane::cli
