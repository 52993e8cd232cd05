/*
 * Builds the help and usage texts of a command from its record, and adds a `help [command]`
 * subcommand to a root. usageText collects the sections from useLine, commandList and flagTable,
 * keeps only those with content and joins them with empty lines; helpText puts the short
 * description in front of that. usageText first calls addDefaultFlags so that the flag table
 * includes the default flags, which is why it needs a non-const Command. The help action resolves
 * its topic words from its parent with findCommand and writes either that command's help to
 * `io.out`, or an unknown-topic line and the parent's usage to `io.err`.
 */
#include "cli/help.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/text.h"
#include "cli/parser.h"

namespace quorvane::cli {
namespace {

// The name column is at least this wide; a longer child name widens it for every row, so all short
// descriptions start in one column.
constexpr std::size_t kMinNameColumn = 11;

// The argument shape is everything from the first space in `use` on. For use "help [command]"
// under a root whose path is "q", the line is "  q help [command] [flags]". A command that is
// neither runnable nor has available children gets only "Usage:\n".
std::string useLine(const Command& cmd) {
  std::string line;
  if (cmd.runnable()) {
    std::size_t blank = cmd.use.find(' ');
    std::string shape = blank == std::string::npos ? "" : cmd.use.substr(blank);
    line += "  " + cmd.path() + shape + " [flags]";
  }
  if (!cmd.availableChildren().empty()) {
    if (!line.empty()) line += "\n";
    line += "  " + cmd.path() + " [command]";
  }
  return "Usage:\n" + line;
}

// Whether the section appears depends on availableChildren, but its rows come from listedChildren.
// With the minimum width of 11, a name "login" gets 6 pad spaces plus one separator, so its
// description starts at column 14.
std::string commandList(const Command& cmd) {
  if (cmd.availableChildren().empty()) return "";
  std::vector<Command*> listed = cmd.listedChildren();
  std::size_t width = kMinNameColumn;
  for (const Command* c : listed) width = std::max(width, c->name().size());
  std::string text = "Available Commands:";
  for (const Command* c : listed) {
    std::string name = c->name();
    text += "\n  " + name + std::string(width - name.size(), ' ') + " " + c->shortHelp;
  }
  return text;
}

// One row per flag: "-d, --domain string" (or "    --token string") in a left column padded to
// the widest row, then the help text.
std::string flagTable(const Command& cmd) {
  std::vector<const Flag*> sorted = cmd.sortedFlags();
  if (sorted.empty()) return "";
  std::vector<std::string> left;
  std::size_t width = 0;
  for (const Flag* f : sorted) {
    // Both prefixes are eight characters wide ("  -d, --" and "      --"), so long names line up
    // whether or not a flag has a shorthand.
    std::string cell = f->shorthand != '\0' ? std::string("  -") + f->shorthand + ", --"
                                            : std::string("      --");
    cell += f->name;
    if (!f->isSwitch()) cell += " string";
    width = std::max(width, cell.size());
    left.push_back(std::move(cell));
  }
  std::string text = "Flags:";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // The help text starts three spaces past the widest left cell.
    text += "\n" + left[i] + std::string(width - left[i].size() + 3, ' ') + sorted[i]->help;
  }
  return text;
}

}  // namespace

std::string usageText(Command& cmd) {
  // This must run before flagTable so that the default flags appear in the table.
  cmd.addDefaultFlags();
  std::vector<std::string> sections{useLine(cmd)};
  if (!cmd.example.empty()) sections.push_back("Examples:\n" + cmd.example);
  if (std::string list = commandList(cmd); !list.empty()) sections.push_back(list);
  if (std::string table = flagTable(cmd); !table.empty()) sections.push_back(table);
  if (!cmd.availableChildren().empty()) {
    sections.push_back("Use \"" + cmd.path() +
                       " [command] --help\" for more information about a command.");
  }
  std::string text;
  // A separator goes only between sections, never before the first one.
  for (const std::string& s : sections) text += (text.empty() ? "" : "\n\n") + s;
  return text + "\n";
}

std::string helpText(Command& cmd) {
  std::string text = cmd.shortHelp.empty() ? "" : cmd.shortHelp + "\n\n";
  // A command that is neither runnable nor has children gets only its short description, with no
  // usage section.
  if (cmd.runnable() || !cmd.children().empty()) text += usageText(cmd);
  return text;
}

void addHelpCommand(Command& root) {
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->shortHelp = "Help about any command";
  help->args = ArgRule::Any;
  help->action = [](Command& self, const std::vector<std::string>& topic, const Output& io) {
    // The topic is resolved from the command this help command was added to, not from itself.
    Command& top = *self.parent();
    base::Result<Selection> found = findCommand(top, topic);
    if (!found) {
      std::string words;
      for (const std::string& w : topic) words += (words.empty() ? "" : " ") + base::backquote(w);
      // Each topic word is backquoted and the words are joined by single spaces.
      io.err << "Unknown help topic [" << words << "]\n" << usageText(top);
      // The unknown topic still yields an empty status, the same as a found topic.
      return base::Status{};
    }
    io.out << helpText(*found->command);
    return base::Status{};
  };
  root.add(std::move(help));
}

}  // namespace quorvane::cli
