// Running the tree: find the command, parse its flags (glibc's getopt_long
// tokenises, our flags convert and store), check the argument rule and required flags, run,
// and report failures in the shape users know from Go CLIs.
#include <fmt/format.h>
#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <system_error>

#include "cli/command.h"
#include "cli/internal.h"
#include "core/console.h"
#include "core/quote.h"

namespace tovan::cli {

// The command's own flags come before inherited ones, so the first-match lookups below prefer
// them.
std::vector<const Flag*> allFlags(const Command& c) {
  auto out = localFlags(c);
  auto inh = inheritedFlags(c);
  out.insert(out.end(), inh.begin(), inh.end());
  return out;
}

namespace {

const Flag* lookup(const std::vector<const Flag*>& flags, std::string_view name) {
  for (const Flag* f : flags) {
    if (f->name == name) return f;
  }
  return nullptr;
}

const Flag* lookupShort(const std::vector<const Flag*>& flags, char c) {
  for (const Flag* f : flags) {
    if (f->shorthand == c) return f;
  }
  return nullptr;
}

// Whether "--name" (or "-n") stands alone, without a value after it.
bool takesNoValue(const std::vector<const Flag*>& flags, const std::string& s) {
  if (s.rfind("--", 0) == 0) {
    const Flag* f = lookup(flags, s.substr(2));
    return f != nullptr && f->isBool;
  }
  // flagWithSeparateValue calls this for short flags only when the word has exactly two
  // characters, so s[1] is the flag's letter.
  const Flag* f = lookupShort(flags, s[1]);
  return f != nullptr && f->isBool;
}

// Whether the next word is this flag's value. An unknown flag is taken to have one, so in "--foo
// bar" the word "bar" is not considered a command. "--foo=bar" carries its value, and a longer
// short form such as "-n5" is treated as complete in itself.
bool flagWithSeparateValue(const std::vector<const Flag*>& flags, const std::string& s) {
  if (s.find('=') != std::string::npos) return false;
  if (s.rfind("--", 0) == 0) return !takesNoValue(flags, s);
  return s.size() == 2 && s[0] == '-' && !takesNoValue(flags, s);
}

// Removes the command word just matched but keeps the flags around it. If --host takes a value,
// {"--host", "pr", "pr", "view"} without "pr" becomes {"--host", "pr", "view"}: the first "pr" is
// the flag's value and stays.
std::vector<std::string> argsMinusFirst(const std::vector<std::string>& args, const std::string& word,
                                        const Command& c) {
  auto flags = allFlags(c);
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (s.rfind("-", 0) == 0 && flagWithSeparateValue(flags, s)) {
      ++pos;
      continue;
    }
    if (s.rfind("-", 0) != 0 && s == word) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<long>(pos));
      out.insert(out.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

// Levenshtein distance without regard to case.
size_t distance(std::string a, std::string b) {
  std::transform(a.begin(), a.end(), a.begin(), ::tolower);
  std::transform(b.begin(), b.end(), b.begin(), ::tolower);
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Row zero: building the first j letters from nothing takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      // The cheapest of deleting a letter, inserting one, or replacing one, where replacing equal
      // letters costs nothing.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // After each swap the finished row is in `prev`, so the answer is read there. For an empty `a`
  // it is still row zero, which gives b.size().
  return prev[b.size()];
}

std::string suggestions(const Command& c, const std::string& typed) {
  std::string lowerTyped = typed;
  std::transform(lowerTyped.begin(), lowerTyped.end(), lowerTyped.begin(), ::tolower);
  std::string out;
  for (const Command* ch : sortedChildren(c)) {
    if (!isAvailableCommand(*ch)) continue;
    std::string lowerName = ch->name();
    std::transform(lowerName.begin(), lowerName.end(), lowerName.begin(), ::tolower);
    // Two edits or a matching start is close enough. "completoin" is two replacements from
    // "completion", and "comp" is six edits away but matches as a prefix.
    if (distance(typed, ch->name()) <= 2 || lowerName.rfind(lowerTyped, 0) == 0) out += "\t" + ch->name() + "\n";
  }
  // The text is appended straight to the error message, so it brings its own blank line, or is
  // empty and changes nothing.
  return out.empty() ? "" : "\n\nDid you mean this?\n" + out;
}

// The one command of a group nearest to a mistyped word, as a hint:
// "; did you mean \"list\"?", or nothing when none is close.
std::string nearestCommand(const Command& group, const std::string& typed) {
  std::string lowerTyped = typed;
  std::transform(lowerTyped.begin(), lowerTyped.end(), lowerTyped.begin(), ::tolower);
  const Command* best = nullptr;
  size_t bestDistance = 0;
  for (const Command* ch : sortedChildren(group)) {
    if (!isAvailableCommand(*ch)) continue;
    std::string lowerName = ch->name();
    std::transform(lowerName.begin(), lowerName.end(), lowerName.begin(), ::tolower);
    size_t d = lowerName.rfind(lowerTyped, 0) == 0 ? 0 : distance(typed, ch->name());
    if (d <= 2 && (best == nullptr || d < bestDistance)) {
      best = ch;
      bestDistance = d;
    }
  }
  return best == nullptr ? "" : "; did you mean " + quote(best->name()) + "?";
}

Error checkArgs(const Command& c, const Args& args) {
  const ArgRule& r = c.info().args;
  int n = static_cast<int>(args.size());
  switch (r.kind) {
    case ArgRule::Kind::Any:
      return Error();
    case ArgRule::Kind::Exactly:
      if (n != r.min) return Error::usage(fmt::format("accepts {} arg(s), received {}", r.min, n));
      return Error();
    case ArgRule::Kind::Between:
      if (n < r.min || n > r.max) {
        return Error::usage(fmt::format("accepts between {} and {} arg(s), received {}", r.min, r.max, n));
      }
      return Error();
    case ArgRule::Kind::None:
      if (n > 0) return Error::usage("unknown command " + quote(args[0]) + " for " + quote(c.path()));
      return Error();
  }
  return Error();
}

}  // namespace

// Gives the words that could be command names or arguments, leaving out flags, their separate
// values, empty words and everything from "--" on.
std::vector<std::string> stripFlags(const std::vector<std::string>& args, const Command& c) {
  auto flags = allFlags(c);
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.rfind("-", 0) == 0 && flagWithSeparateValue(flags, s)) {
      // With at most one word left, that word is the flag's value and nothing can follow it.
      // {"--host", "x"} stops here, while {"--host", "x", "pr"} skips "x" and yields "pr".
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

std::pair<Command*, std::vector<std::string>> findCommand(Command& root, const std::vector<std::string>& args) {
  Command* c = &root;
  c->build();
  std::vector<std::string> rest = args;
  while (true) {
    auto words = stripFlags(rest, *c);
    if (words.empty()) break;
    Command* next = c->findChild(words[0]);
    if (next == nullptr) break;
    rest = argsMinusFirst(rest, words[0], *c);
    c = next;
    c->build();
  }
  return {c, rest};
}

namespace {

// "-4", "-0.5": read as a word where no shorthand is that digit.
bool isNegativeNumber(const std::string& s) {
  if (s.size() < 2 || s[0] != '-' || !std::isdigit(static_cast<unsigned char>(s[1]))) return false;
  const size_t dot = s.find('.');
  for (size_t i = 1; i < s.size(); ++i) {
    if (i != dot && !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

class Runner {
 public:
  // getopt_long's value for the flag at index i: clear of every character.
  static constexpr int kLongOptionBase = 0x1000;

  // Parses the flags of `cmd` from `args`; fills positionals and help.
  // glibc's getopt_long tokenises: "--name value", "--name=value", "-n value",
  // "-nvalue", clusters of shorthands ("-ab"), words in their places and
  // "--" ending the flags. A bool flag takes a value only as "--name=value".
  static Error parseFlags(Command& cmd, const std::vector<std::string>& args, Args& positionals, bool& help) {
    const auto flags = allFlags(cmd);
    std::vector<option> longOptions;
    std::string shortOptions = "-:";  // words in order; ':' for a missing value
    for (size_t i = 0; i < flags.size(); ++i) {
      const Flag* f = flags[i];
      longOptions.push_back({f->name.c_str(), f->isBool ? optional_argument : required_argument, nullptr,
                             kLongOptionBase + static_cast<int>(i)});
      if (f->shorthand != 0) {
        shortOptions += f->shorthand;
        if (!f->isBool) shortOptions += ':';
      }
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});
    auto byShorthand = [&](int c) -> const Flag* {
      for (const Flag* f : flags) {
        if (f->shorthand != 0 && f->shorthand == c) return f;
      }
      return nullptr;
    };

    // A negative number ("-4") is a word, not a cluster of shorthands, unless
    // a shorthand is that digit: getopt sees a stand-in that does not start
    // with a dash, and the word comes back wherever the stand-in turns up
    // (as a word or as a flag's value).
    std::vector<std::string> words = args;
    std::vector<std::string> standIns(words.size());
    std::vector<char*> argv;
    static char program[] = "tovan";
    argv.push_back(program);
    for (size_t i = 0; i < words.size(); ++i) {
      if (isNegativeNumber(words[i]) && byShorthand(words[i][1]) == nullptr) {
        standIns[i] = "#";
        argv.push_back(standIns[i].data());
      } else {
        argv.push_back(words[i].data());
      }
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;
    auto original = [&](const char* text) -> std::string {
      for (size_t i = 0; i < words.size(); ++i) {
        if (text == standIns[i].data() && !standIns[i].empty()) return words[i];
      }
      return text;
    };

    std::vector<std::pair<const Flag*, std::string>> given;
    {
      // getopt keeps its place in globals.
      static std::mutex getoptMutex;
      std::lock_guard lock(getoptMutex);
      optind = 0;  // start afresh
      opterr = 0;
      for (;;) {
        const int element = optind == 0 ? 1 : optind;
        const int c = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
        if (c == -1) break;
        const std::string text = element < argc ? argv[static_cast<size_t>(element)] : "";
        if (c == 1) {
          positionals.push_back(original(optarg));
          continue;
        }
        if (c >= kLongOptionBase) {
          const Flag* f = flags[static_cast<size_t>(c - kLongOptionBase)];
          // getopt_long takes an unambiguous prefix of a name; a flag is
          // given by its whole name only, so a later flag cannot change
          // what a command line means.
          const std::string named = text.substr(0, text.find('='));
          if (named.substr(2) != f->name) return Error::usage("unknown flag: " + named);
          given.emplace_back(f, optarg != nullptr ? original(optarg) : std::string("true"));
          continue;
        }
        if (c == ':') {
          const Flag* f =
              optopt >= kLongOptionBase ? flags[static_cast<size_t>(optopt - kLongOptionBase)] : byShorthand(optopt);
          const std::string name = f != nullptr ? f->name : std::string(1, static_cast<char>(optopt));
          return Error::usage("flag needs an argument: --" + name);
        }
        if (c == '?') {
          if (text.rfind("--", 0) == 0) return Error::usage("unknown flag: " + text.substr(0, text.find('=')));
          if (optopt == 0) return Error::usage("unknown flag: " + text);
          return Error::usage(fmt::format("unknown shorthand flag: '{}' in {}", static_cast<char>(optopt), text));
        }
        const Flag* f = byShorthand(c);
        if (f == nullptr) {
          return Error::usage(fmt::format("unknown shorthand flag: '{}' in {}", static_cast<char>(c), text));
        }
        given.emplace_back(f, optarg != nullptr && !f->isBool ? original(optarg) : std::string("true"));
      }
      for (int i = optind; i < argc; ++i) positionals.push_back(original(argv[static_cast<size_t>(i)]));
    }

    cmd.changed_.clear();
    for (const auto& [f, value] : given) {
      if (f->name == "help" && f == &helpFlag(cmd)) {
        help = value != "false" && value != "0";
        continue;
      }
      if (std::find(cmd.changed_.begin(), cmd.changed_.end(), f->name) == cmd.changed_.end()) {
        cmd.changed_.push_back(f->name);
      }
    }
    for (const auto& [f, value] : given) {
      if (f->name == "help" && f == &helpFlag(cmd)) continue;
      if (auto err = f->set(value)) {
        std::string shown = f->shorthand ? fmt::format("-{}, --{}", f->shorthand, f->name) : "--" + f->name;
        return Error::usage(fmt::format("invalid argument {} for {} flag: {}", quote(value), quote(shown), err.message()));
      }
    }
    return Error();
  }

  static Error requiredFlags(const Command& cmd) {
    std::vector<std::string> missing;
    auto flags = allFlags(cmd);
    std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (const Flag* f : flags) {
      if (f->required && !cmd.changed(f->name)) missing.push_back(f->name);
    }
    if (missing.empty()) return Error();
    std::string joined;
    for (size_t i = 0; i < missing.size(); ++i) joined += (i ? "\", \"" : "") + missing[i];
    return Error::usage("required flag(s) \"" + joined + "\" not set");
  }

  // The command must have a run operation; calling an empty std::function throws.
  static Error run(Command& cmd, const Args& positionals) { return cmd.run_(cmd, positionals); }
};

namespace {

// Where help and error reports go: the streams a test gives, or standard
// output and error (written through stdio, so no stream is made for them).
struct Reports {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;

  void help(std::string_view text) const {
    if (out != nullptr) {
      *out << text << std::flush;
    } else {
      printOut(text);
    }
  }
  void error(std::string_view text) const {
    if (err != nullptr) {
      *err << text << std::flush;
    } else {
      printErr(text);
    }
  }
};

void reportError(const Reports& reports, const Command& cmd, const Error& err) {
  reports.error("Error: " + err.message() + "\n" + cmd.usageText() + "\n");
}

class ShownFailureCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tovan-shown-failure"; }
  std::string message(int) const override { return "shown in the command's output"; }
};

const ShownFailureCategory& shownFailureCategory() {
  static const ShownFailureCategory category;
  return category;
}

}  // namespace

Error shownFailure(std::string message) {
  return Error::system(std::error_code(1, shownFailureCategory()), std::move(message));
}

bool isShownFailure(const Error& err) { return err && err.code().category() == shownFailureCategory(); }

namespace {

Error run(Command& root, const std::vector<std::string>& args, const Reports& reports) {
  auto [cmd, rest] = findCommand(root, args);

  // A word that names no command of a group is an error, with the nearest
  // command as a hint (the root lists every close one).
  if (!cmd->children().empty() && !cmd->runnable()) {
    auto words = stripFlags(rest, *cmd);
    if (!words.empty()) {
      std::string hint = cmd == &root ? suggestions(root, words[0]) : nearestCommand(*cmd, words[0]);
      Error err = Error::usage("unknown command " + quote(words[0]) + " for " + quote(cmd->path()) + hint);
      reports.error("Error: " + err.message() + "\nRun '" + cmd->path() + " --help' for usage.\n");
      return err;
    }
  }

  if (cmd->rawArgs()) return Runner::run(*cmd, rest);

  Args positionals;
  bool help = false;
  if (auto err = Runner::parseFlags(*cmd, rest, positionals, help)) {
    reportError(reports, *cmd, err);
    return err;
  }
  if (help || !cmd->runnable()) {
    reports.help(cmd->helpText());
    return Error();
  }
  if (auto err = checkArgs(*cmd, positionals)) {
    reportError(reports, *cmd, err);
    return err;
  }
  if (auto err = Runner::requiredFlags(*cmd)) {
    reportError(reports, *cmd, err);
    return err;
  }
  if (reports.out != nullptr) *reports.out << std::flush;
  Error err = Runner::run(*cmd, positionals);
  std::fflush(stdout);
  // A run operation's own usage errors show the usage too; any other error
  // (a refused request, an unreachable server, a failure the command has
  // shown itself) is the entry point's to print.
  if (err && err.isUsage()) reportError(reports, *cmd, err);
  return err;
}

}  // namespace

Error execute(Command& root, const std::vector<std::string>& args) { return run(root, args, Reports{}); }

Error execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& errOut) {
  return run(root, args, Reports{&out, &errOut});
}

}  // namespace tovan::cli
