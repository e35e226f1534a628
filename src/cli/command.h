// The command tree: commands with use lines, descriptions, aliases, argument
// rules, typed flags (local and persistent) and run operations. Parsing and
// help follow the behaviour users know from the common Go-style CLIs; flag
// values are converted by our flags beneath (glibc's getopt_long tokenises).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tovan::cli {

class Command;

// Positional-argument rule of a command.
struct ArgRule {
  enum class Kind { Any, Exactly, Between, None };
  Kind kind = Kind::Any;
  int min = 0;
  int max = 0;

  static ArgRule any() { return {}; }
  static ArgRule exactly(int n) { return {Kind::Exactly, n, n}; }
  static ArgRule between(int a, int b) { return {Kind::Between, a, b}; }
  static ArgRule none() { return {Kind::None, 0, 0}; }
};

struct CommandInfo {
  std::string use;                   // "comment [repo] <issue>"
  std::string shortHelp;             // one line in the parent's list
  std::string longHelp;              // optional; shown by --help
  std::vector<std::string> aliases;  // e.g. {"ls"}
  // A command that reads no positional argument refuses them.
  ArgRule args = ArgRule::none();
};

using Args = std::vector<std::string>;
using RunFn = std::function<Error(Command& cmd, const Args& args)>;
// Adds a command's flags, run operation and children to it.
using FillFn = std::function<void(Command& cmd)>;

struct Flag;  // defined in flag.h

// The flags of one command. Each flag shares ownership of the variable it
// writes, so no flag can outlive its storage: a registration binds a field of
// an options struct it holds in a shared_ptr (`stringVar(opts, &Options::host,
// ...)`), and the run function captures the same pointer. Defaults are written
// at once.
class FlagSet {
 public:
  FlagSet();
  ~FlagSet();
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;

  void stringVar(std::shared_ptr<std::string> target, std::string name, std::string defaultValue, std::string usage);
  void intVar(std::shared_ptr<int> target, std::string name, int defaultValue, std::string usage);
  void int64Var(std::shared_ptr<int64_t> target, std::string name, int64_t defaultValue, std::string usage);
  void boolVar(std::shared_ptr<bool> target, std::string name, bool defaultValue, std::string usage);
  // Repeatable: one whole value per occurrence, no splitting at commas.
  void stringArrayVar(std::shared_ptr<std::vector<std::string>> target, std::string name, std::string usage);
  // Duration in the notation of "8h0m0s".
  void durationVar(std::shared_ptr<std::chrono::nanoseconds> target, std::string name,
                   std::chrono::nanoseconds defaultValue, std::string usage);

  // The same, bound to one field of a shared options struct; the flag keeps
  // the whole struct alive.
  template <class Owner>
  void stringVar(const std::shared_ptr<Owner>& owner, std::string Owner::*field, std::string name,
                 std::string defaultValue, std::string usage) {
    stringVar(member(owner, field), std::move(name), std::move(defaultValue), std::move(usage));
  }
  template <class Owner>
  void intVar(const std::shared_ptr<Owner>& owner, int Owner::*field, std::string name, int defaultValue,
              std::string usage) {
    intVar(member(owner, field), std::move(name), defaultValue, std::move(usage));
  }
  template <class Owner>
  void int64Var(const std::shared_ptr<Owner>& owner, int64_t Owner::*field, std::string name, int64_t defaultValue,
                std::string usage) {
    int64Var(member(owner, field), std::move(name), defaultValue, std::move(usage));
  }
  template <class Owner>
  void boolVar(const std::shared_ptr<Owner>& owner, bool Owner::*field, std::string name, bool defaultValue,
               std::string usage) {
    boolVar(member(owner, field), std::move(name), defaultValue, std::move(usage));
  }
  template <class Owner>
  void stringArrayVar(const std::shared_ptr<Owner>& owner, std::vector<std::string> Owner::*field, std::string name,
                      std::string usage) {
    stringArrayVar(member(owner, field), std::move(name), std::move(usage));
  }
  template <class Owner>
  void durationVar(const std::shared_ptr<Owner>& owner, std::chrono::nanoseconds Owner::*field, std::string name,
                   std::chrono::nanoseconds defaultValue, std::string usage) {
    durationVar(member(owner, field), std::move(name), defaultValue, std::move(usage));
  }

  // Single-letter shorthand for an already defined flag ("-n").
  void setShorthand(std::string_view name, char shorthand);
  void markRequired(std::string_view name);
  // Help shows no "(default ...)" for the flag, whose usage says it.
  void hideDefault(std::string_view name);
  // Hidden flags parse but do not show in help or completion.
  void markHidden(std::string_view name);

  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
  Flag* find(std::string_view name) const;
  Flag* findShorthand(char c) const;

 private:
  // A pointer to one field that shares ownership of the whole struct.
  template <class Owner, class T>
  static std::shared_ptr<T> member(const std::shared_ptr<Owner>& owner, T Owner::*field) {
    return std::shared_ptr<T>(owner, &((*owner).*field));
  }

  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
 public:
  explicit Command(CommandInfo info);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a child and returns it; the parent owns it.
  Command& add(CommandInfo info);
  Command& add(std::unique_ptr<Command> child);
  // Adds a child that `fill` completes only once the child is reached: a
  // command line builds the branch it runs, not the flags and help of every
  // other command (which would cost a one-shot command more than the rest of
  // its start-up). Its name, aliases and one-line help are known at once.
  Command& addLazily(CommandInfo info, FillFn fill);
  // Runs the pending fill, once. The runner builds every command it reaches.
  void build();
  // Whether the command still waits for its fill.
  bool pending() const { return static_cast<bool>(fill_); }

  void setRun(RunFn run) { run_ = std::move(run); }
  // The run operation gets every word after the command unparsed, flags
  // included (for the completion callback).
  void setRawArgs(bool raw) { rawArgs_ = raw; }
  bool rawArgs() const { return rawArgs_; }
  bool runnable() const { return static_cast<bool>(run_); }

  FlagSet& flags() { return flags_; }
  FlagSet& persistentFlags() { return persistentFlags_; }
  const FlagSet& flags() const { return flags_; }
  const FlagSet& persistentFlags() const { return persistentFlags_; }

  // Whether the flag (local or inherited) was given on the command line.
  bool changed(std::string_view flagName) const;

  std::string name() const;  // first word of the use line
  const std::string& use() const { return info_.use; }
  const CommandInfo& info() const { return info_; }
  std::string path() const;  // "tovan pr view"
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* findChild(std::string_view nameOrAlias) const;
  bool hasAlias(std::string_view alias) const;

  // Help and usage texts in the common Go-CLI layout.
  std::string helpText() const;
  std::string usageText() const;

 private:
  friend class Runner;
  friend const Flag& helpFlag(const Command& c);
  CommandInfo info_;
  RunFn run_;
  FillFn fill_;
  FlagSet flags_;
  FlagSet persistentFlags_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::string> changed_;
  bool rawArgs_ = false;
  // "-h, --help", made when first needed.
  mutable std::unique_ptr<Flag> helpFlag_;
};

// A failure that the command has already shown in its own output (the
// checks of `tovan doctor`): the command ends with status 1, but without the
// "Error: ..." report and usage, which would only repeat it.
Error shownFailure(std::string message);
bool isShownFailure(const Error& err);

// Adds the parser's own "help" and "completion" commands to the root.
void addBuiltinCommands(Command& root);

// Runs the tree on the process arguments (argv[0] excluded). Writes help to
// stdout; a usage error (Error::isUsage) is reported on stderr as "Error: ..."
// with the command's usage, and the entry point prints its message once more;
// any other error is left to the entry point, which prints "Error: ..." once.
// Returns the error, or an empty Error on success.
Error execute(Command& root, const std::vector<std::string>& args);
// The same with the help and error streams given (for tests).
Error execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tovan::cli
