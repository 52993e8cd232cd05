/*
 * Computes a case-insensitive edit distance and uses it, together with a prefix test, to pick
 * subcommand names close to a mistyped word and to format them as the "Did you mean this?" block
 * appended to unknown-command errors.
 */
#include "cli/suggest.h"

#include <algorithm>
#include <numeric>

#include "base/text.h"

namespace quorvane::cli {

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::string x = base::toLower(a);
  std::string y = base::toLower(b);
  // One row of the classic table, reused: row[j] is the distance between x[0, i) and y[0, j).
  std::vector<std::size_t> row(y.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t above = row[j];
      // `diagonal` holds the previous row's value at j-1, saved before it is overwritten. For
      // "Tunel" against "tunnel" the result is 1, one insertion after lower-casing.
      std::size_t substitute = diagonal + (x[i - 1] == y[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::vector<std::string> suggestionsFor(const Command& parent, std::string_view word,
                                        std::size_t maxDistance) {
  std::string lowered = base::toLower(word);
  std::vector<std::string> names;
  for (const Command* c : parent.availableChildren()) {
    std::string name = c->name();
    bool close = editDistance(word, name) <= maxDistance;
    // The prefix test catches abbreviations beyond the edit limit: "t" is 5 edits from "tunnel"
    // but still matches. An empty word matches every available child.
    bool prefix = base::toLower(name).starts_with(lowered);
    if (close || prefix) names.push_back(name);
  }
  return names;
}

std::string suggestionBlock(const Command& parent, std::string_view word) {
  std::vector<std::string> names = suggestionsFor(parent, word);
  if (names.empty()) return "";
  std::string block = "\n\nDid you mean this?\n";
  for (const std::string& n : names) block += "\t" + n + "\n";
  return block;
}

}  // namespace quorvane::cli
