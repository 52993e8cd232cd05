#pragma once
// The help and usage texts of a command, laid out from its record, and the `help` command.
#include <string>

#include "cli/command.h"

namespace quorvane::cli {

// Usage, examples, available commands, flags and the closing hint, each section only when it
// has content, separated by empty lines; ends with a line feed.
std::string usageText(Command& cmd);

// The short description and an empty line, then the usage text.
std::string helpText(Command& cmd);

// Adds `help [command]` to the root: prints the help of the named command, or an unknown-topic
// line and the root's usage on standard error.
void addHelpCommand(Command& root);

}  // namespace quorvane::cli
