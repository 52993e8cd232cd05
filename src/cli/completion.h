#pragma once
// Shell completion: the `completion` command that prints a script per shell, and the two hidden
// request commands those scripts call with the words typed so far.
#include <string>
#include <vector>

#include "cli/command.h"

namespace quorvane::cli {

// The name of the hidden request command the scripts call, with and without descriptions.
inline constexpr const char* kCompleteRequest = "__complete";
inline constexpr const char* kCompleteRequestNoDesc = "__completeNoDesc";

struct Candidate {
  std::string name;
  std::string description;
};

// Candidates for the last of `words` (the word being typed, possibly empty), given the words
// before it: subcommand names, flag names, or nothing where a free value is expected.
std::vector<Candidate> completeWords(Command& root, const std::vector<std::string>& words);

// The script for `shell` ("bash", "zsh", "fish", "powershell") completing the program `name`.
std::string completionScript(const std::string& shell, const std::string& name, bool descriptions);

// Adds `completion` with its shell subcommands, and the hidden request commands, to the root.
void addCompletionCommands(Command& root);

}  // namespace quorvane::cli
