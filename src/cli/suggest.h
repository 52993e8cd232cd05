#pragma once
// Suggestions for a mistyped command word.
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace quorvane::cli {

// Edits (insertions, deletions, substitutions of single bytes) between two words, compared
// without regard to ASCII case.
std::size_t editDistance(std::string_view a, std::string_view b);

// The available subcommands of `parent`, in the order they were added, whose name is at most
// `maxDistance` edits from `word` or whose lower-cased name begins with the lower-cased word.
std::vector<std::string> suggestionsFor(const Command& parent, std::string_view word,
                                        std::size_t maxDistance = 2);

// "" when there is nothing to suggest, otherwise "\n\nDid you mean this?\n" and one "\t<name>\n"
// per suggestion.
std::string suggestionBlock(const Command& parent, std::string_view word);

}  // namespace quorvane::cli
