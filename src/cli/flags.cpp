/*
 * Takes the flags of one command out of its argument words. parseFlags walks the words with a
 * cursor `next`, which parseLong and parseShort may move past a following word they take as a
 * value. setFlag writes through the flag's bound pointer and marks it changed. consumesNextWord
 * answers the same question for a lone word without parsing it, so that completion can skip flag
 * values before the command is known.
 */
#include "cli/flags.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace quorvane::cli {
namespace {

using Words = std::vector<std::string>;

// Gives "-d, --domain" with a short form, or "--token" without one.
std::string displayName(const Flag& f) {
  std::string shown = f.shorthand != '\0' ? std::string("-") + f.shorthand + ", " : "";
  return shown + "--" + f.name;
}

// Only the listed spellings count; "yes" or "" fail and leave the bound variable and `changed`
// untouched.
base::Status setSwitch(Flag& f, std::string_view value) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "false", "FALSE",
                                                          "False"};
  bool on = false;
  if (std::find(kTrue.begin(), kTrue.end(), value) != kTrue.end()) {
    on = true;
  } else if (std::find(kFalse.begin(), kFalse.end(), value) == kFalse.end()) {
    return base::Error("invalid argument " + base::quote(value) + " for " +
                       base::quote(displayName(f)) + " flag: not a boolean value");
  }
  *std::get<bool*>(f.target) = on;
  f.changed = true;
  return {};
}

// Switches get "true" when no value is attached; text flags take what they are given.
base::Status setFlag(Flag& f, std::string_view value) {
  if (f.isSwitch()) return setSwitch(f, value);
  *std::get<std::string*>(f.target) = std::string(value);
  f.changed = true;
  return {};
}

// "--name", "--name=value" or "--name value"; `rest` loses the value word when one is taken.
base::Status parseLong(Command& cmd, const std::string& word, const Words& rest, std::size_t& next) {
  std::string_view body = std::string_view(word).substr(2);
  // Rejects "--", "---x" and "--=v"; the word reaching here always begins with "--".
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return base::Error("bad flag syntax: " + word);
  }
  std::size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  Flag* f = cmd.findFlag(name);
  if (f == nullptr) return base::Error("unknown flag: --" + std::string(name));
  // "--domain=" sets an empty text, and "--help=false" turns a switch off.
  if (eq != std::string_view::npos) return setFlag(*f, body.substr(eq + 1));
  if (f->isSwitch()) return setFlag(*f, "true");
  // A text flag with no "=" takes the next word even when it starts with a dash, so "--token -d"
  // sets the token to "-d".
  if (next >= rest.size()) return base::Error("flag needs an argument: " + word);
  return setFlag(*f, rest[next++]);
}

// "-abc" is a cluster of switches; a text flag in it takes the rest of the word, or the next
// word when it stands last.
base::Status parseShort(Command& cmd, const std::string& word, const Words& rest, std::size_t& next) {
  std::string_view cluster = std::string_view(word).substr(1);
  while (!cluster.empty()) {
    char c = cluster[0];
    Flag* f = cmd.findShorthand(c);
    if (f == nullptr) {
      return base::Error("unknown shorthand flag: " + base::quote(std::string(1, c)) + " in -" +
                         std::string(cluster));
    }
    // Tested before the switch case, so "-h=false" works on switches. "-d=" has size 2 and falls
    // through, so a text flag gets "=" as its value.
    if (cluster.size() > 2 && cluster[1] == '=') return setFlag(*f, cluster.substr(2));
    if (f->isSwitch()) {
      if (base::Status s = setFlag(*f, "true"); !s) return s;
      cluster.remove_prefix(1);
      continue;
    }
    // "-dx" gives d the value "x", and "-hdx" sets h, then gives d the value "x".
    if (cluster.size() > 1) return setFlag(*f, cluster.substr(1));
    if (next >= rest.size()) {
      return base::Error("flag needs an argument: " + base::quote(std::string(1, c)) + " in -" +
                         std::string(cluster));
    }
    return setFlag(*f, rest[next++]);
  }
  return {};
}

}  // namespace

base::Result<Words> parseFlags(Command& cmd, const Words& args) {
  Words positional;
  const Words& rest = args;
  std::size_t next = 0;
  while (next < rest.size()) {
    const std::string& word = rest[next++];
    // A lone "-" and every word without a leading dash are positional, in order.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    // Everything after "--" stays positional as typed, even words starting with dashes.
    if (word == "--") {
      positional.insert(positional.end(), rest.begin() + static_cast<std::ptrdiff_t>(next),
                        rest.end());
      break;
    }
    base::Status s = word[1] == '-' ? parseLong(cmd, word, rest, next)
                                    : parseShort(cmd, word, rest, next);
    if (!s) return s.error();
  }
  return positional;
}

// Traces: "--token" and an unknown "--foo" give true; "--token=x" gives false; "-h" as a switch
// gives false; a cluster such as "-hd" gives false.
bool consumesNextWord(Command& cmd, std::string_view word) {
  if (word.find('=') != std::string_view::npos) return false;
  if (word.size() > 2 && word.substr(0, 2) == "--") {
    const Flag* f = cmd.findFlag(word.substr(2));
    return f == nullptr || !f->isSwitch();
  }
  if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
    const Flag* f = cmd.findShorthand(word[1]);
    return f == nullptr || !f->isSwitch();
  }
  return false;
}

}  // namespace quorvane::cli
