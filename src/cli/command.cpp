/*
 * Holds the command tree and its flags. add links a child to its parent, and the name, path and
 * help listings are all derived from that linkage and from the first word of `use`. Listings drop
 * hidden commands and groups that lead to nothing runnable, then add the root's help command back.
 * addDefaultFlags adds help and version switches without taking over a shorthand that is already
 * claimed.
 */
#include "cli/command.h"

#include <algorithm>
#include <utility>

namespace quorvane::cli {

Command* Command::add(std::unique_ptr<Command> child) {
  // The parent takes ownership. The returned pointer stays valid while the parent lives, because
  // the vector moves only the unique_ptrs, not the commands.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

std::string Command::name() const {
  // "login [flags]" gives "login"; with no blank, npos keeps the whole string.
  std::size_t blank = use.find(' ');
  return use.substr(0, blank);
}

std::string Command::path() const {
  if (parent_ == nullptr) return name();
  return parent_->path() + " " + name();
}

Command* Command::child(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

bool Command::isHelpCommand() const {
  // Only a direct child of the root named help counts; a "help" further down the tree is an
  // ordinary command.
  return parent_ != nullptr && parent_->parent_ == nullptr && name() == "help";
}

std::vector<Command*> Command::availableChildren() const {
  std::vector<Command*> list;
  for (const auto& c : children_) {
    if (c->hidden || c->isHelpCommand()) continue;
    // The recursion leaves out any group that has no runnable command anywhere below it.
    if (c->runnable() || !c->availableChildren().empty()) list.push_back(c.get());
  }
  return list;
}

std::vector<Command*> Command::listedChildren() const {
  std::vector<Command*> list = availableChildren();
  // Help is removed by availableChildren and added back here, so it is listed, sorted by name
  // along with the rest.
  if (Command* help = child("help"); help != nullptr && help->isHelpCommand()) {
    list.push_back(help);
  }
  std::sort(list.begin(), list.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return list;
}

std::vector<const Flag*> Command::sortedFlags() const {
  std::vector<const Flag*> list;
  for (const Flag& f : flags) list.push_back(&f);
  std::sort(list.begin(), list.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return list;
}

Flag* Command::findFlag(std::string_view name) {
  for (Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Flag* Command::findShorthand(char c) {
  for (Flag& f : flags) {
    if (f.shorthand != '\0' && f.shorthand == c) return &f;
  }
  return nullptr;
}

void Command::addDefaultFlags() {
  if (findFlag("help") == nullptr) {
    // The -h shorthand is given only when no other flag already claims 'h'; otherwise help is
    // available in its long form only.
    flags.push_back(switchFlag("help", findShorthand('h') ? '\0' : 'h', "help for " + name(),
                               &helpRequested));
  }
  // A version switch is added only when the command has a version string.
  if (!version.empty() && findFlag("version") == nullptr) {
    flags.push_back(switchFlag("version", findShorthand('v') ? '\0' : 'v',
                               "version for " + name(), &versionRequested));
  }
}

Flag textFlag(std::string name, char shorthand, std::string help, std::string* target) {
  return Flag{std::move(name), shorthand, std::move(help), target};
}

Flag switchFlag(std::string name, char shorthand, std::string help, bool* target) {
  return Flag{std::move(name), shorthand, std::move(help), target};
}

}  // namespace quorvane::cli
