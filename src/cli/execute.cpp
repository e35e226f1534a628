// Running the tree: find the command, parse its flags (CLI11 tokenises, our
// flags convert and store), check the argument rule and required flags, run,
// and report failures in the shape users know from Go CLIs.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "cli/command.h"
#include "cli/internal.h"
#include "core/quote.h"

namespace tovan::cli {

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
  const Flag* f = lookupShort(flags, s[1]);
  return f != nullptr && f->isBool;
}

bool flagWithSeparateValue(const std::vector<const Flag*>& flags, const std::string& s) {
  if (s.find('=') != std::string::npos) return false;
  if (s.rfind("--", 0) == 0) return !takesNoValue(flags, s);
  return s.size() == 2 && s[0] == '-' && !takesNoValue(flags, s);
}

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
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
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
    if (distance(typed, ch->name()) <= 2 || lowerName.rfind(lowerTyped, 0) == 0) out += "\t" + ch->name() + "\n";
  }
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

std::vector<std::string> stripFlags(const std::vector<std::string>& args, const Command& c) {
  auto flags = allFlags(c);
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.rfind("-", 0) == 0 && flagWithSeparateValue(flags, s)) {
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

class Runner {
 public:
  // Parses the flags of `cmd` from `args`; fills positionals and help.
  static Error parseFlags(Command& cmd, const std::vector<std::string>& args, Args& positionals, bool& help) {
    auto flags = allFlags(cmd);
    CLI::App app;
    app.set_help_flag();
    app.allow_windows_style_options(false);
    std::vector<std::pair<const Flag*, std::vector<std::string>>> raw(flags.size());
    std::vector<CLI::Option*> opts;
    for (size_t i = 0; i < flags.size(); ++i) {
      const Flag* f = flags[i];
      raw[i].first = f;
      std::string names = "--" + f->name;
      if (f->shorthand) names = std::string("-") + f->shorthand + "," + names;
      CLI::Option* o = f->isBool ? app.add_flag(names, raw[i].second) : app.add_option(names, raw[i].second);
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      if (!f->isBool) o->expected(1)->allow_extra_args(false);
      opts.push_back(o);
    }
    app.add_option("__args", positionals)->expected(0, -1);

    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      app.parse(reversed);
    } catch (const CLI::ExtrasError&) {
      auto rem = app.remaining();
      std::string bad = rem.empty() ? "" : rem.front();
      if (bad.rfind("--", 0) == 0) {
        return Error::usage("unknown flag: " + bad.substr(0, bad.find('=')));
      }
      if (bad.size() > 1 && bad[0] == '-') {
        return Error::usage(fmt::format("unknown shorthand flag: '{}' in {}", bad[1], bad));
      }
      return Error::usage("unknown flag: " + bad);
    } catch (const CLI::ArgumentMismatch& e) {
      for (size_t i = 0; i < flags.size(); ++i) {
        if (opts[i]->count() == 0 && std::string(e.what()).find("--" + flags[i]->name) != std::string::npos) {
          return Error::usage("flag needs an argument: --" + flags[i]->name);
        }
      }
      return Error::usage(e.what());
    } catch (const CLI::Error& e) {
      return Error::usage(e.what());
    }

    cmd.changed_.clear();
    for (auto& [f, values] : raw) {
      if (values.empty()) continue;
      if (f->name == "help" && f == &helpFlag(cmd)) {
        help = values.back() != "false" && values.back() != "0";
        continue;
      }
      cmd.changed_.push_back(f->name);
      for (const auto& v : values) {
        if (auto err = f->set(v)) {
          std::string shown = f->shorthand ? fmt::format("-{}, --{}", f->shorthand, f->name) : "--" + f->name;
          return Error::usage(fmt::format("invalid argument {} for {} flag: {}", quote(v), quote(shown), err.message()));
        }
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

  static Error run(Command& cmd, const Args& positionals) { return cmd.run_(cmd, positionals); }
};

namespace {

void reportError(std::ostream& errOut, const Command& cmd, const Error& err) {
  errOut << "Error: " << err.message() << "\n" << cmd.usageText() << "\n" << std::flush;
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

Error execute(Command& root, const std::vector<std::string>& args) {
  return execute(root, args, std::cout, std::cerr);
}

Error execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& errOut) {
  auto [cmd, rest] = findCommand(root, args);

  // A word that names no command of a group is an error, with the nearest
  // command as a hint (the root lists every close one).
  if (!cmd->children().empty() && !cmd->runnable()) {
    auto words = stripFlags(rest, *cmd);
    if (!words.empty()) {
      std::string hint = cmd == &root ? suggestions(root, words[0]) : nearestCommand(*cmd, words[0]);
      Error err = Error::usage("unknown command " + quote(words[0]) + " for " + quote(cmd->path()) + hint);
      errOut << "Error: " << err.message() << "\nRun '" << cmd->path() << " --help' for usage.\n" << std::flush;
      return err;
    }
  }

  if (cmd->rawArgs()) return Runner::run(*cmd, rest);

  Args positionals;
  bool help = false;
  if (auto err = Runner::parseFlags(*cmd, rest, positionals, help)) {
    reportError(errOut, *cmd, err);
    return err;
  }
  if (help || !cmd->runnable()) {
    out << cmd->helpText() << std::flush;
    return Error();
  }
  if (auto err = checkArgs(*cmd, positionals)) {
    reportError(errOut, *cmd, err);
    return err;
  }
  if (auto err = Runner::requiredFlags(*cmd)) {
    reportError(errOut, *cmd, err);
    return err;
  }
  out << std::flush;
  Error err = Runner::run(*cmd, positionals);
  std::cout << std::flush;
  // A run operation's own usage errors show the usage too; any other error
  // (a refused request, an unreachable server, a failure the command has
  // shown itself) is the entry point's to print.
  if (err && err.isUsage()) reportError(errOut, *cmd, err);
  return err;
}

}  // namespace tovan::cli
