#pragma once
// Flag syntax: long flags with the value as the next word or after "=", short flags alone or in
// clusters ("-hd x", "-dx", "-d=x"), and "--" ending the flags.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace quorvane::cli {

// Sets the flags of `cmd` found in `args` and returns the remaining positional arguments.
base::Result<std::vector<std::string>> parseFlags(Command& cmd, const std::vector<std::string>& args);

// Whether the word, standing alone, is a flag that consumes the next word as its value. Used to
// tell command words from flag values before the command is known; flags `cmd` does not know
// are taken to have a value.
bool consumesNextWord(Command& cmd, std::string_view word);

}  // namespace quorvane::cli
