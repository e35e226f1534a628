// The command tree: commands with use lines, descriptions, aliases, argument
// rules, typed flags (local and persistent) and run operations. Parsing and
// help follow the behaviour users know from the common Go-style CLIs; flag
// values are parsed by CLI11 beneath.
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
  ArgRule args = ArgRule::any();
};

using Args = std::vector<std::string>;
using RunFn = std::function<Error(Command& cmd, const Args& args)>;

struct Flag;  // defined in flag.h

// The flags of one command. Each flag writes into a variable owned by the
// command's registration (typically a field of an options struct held in a
// shared_ptr captured by the run function). Defaults are written at once.
class FlagSet {
 public:
  FlagSet();
  ~FlagSet();
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;

  void stringVar(std::string* target, std::string name, std::string defaultValue, std::string usage);
  void intVar(int* target, std::string name, int defaultValue, std::string usage);
  void int64Var(int64_t* target, std::string name, int64_t defaultValue, std::string usage);
  void boolVar(bool* target, std::string name, bool defaultValue, std::string usage);
  // Repeatable: one whole value per occurrence, no splitting at commas.
  void stringArrayVar(std::vector<std::string>* target, std::string name, std::string usage);
  // Duration in the notation of "8h0m0s".
  void durationVar(std::chrono::nanoseconds* target, std::string name,
                   std::chrono::nanoseconds defaultValue, std::string usage);

  // Single-letter shorthand for an already defined flag ("-n").
  void setShorthand(std::string_view name, char shorthand);
  void markRequired(std::string_view name);
  // Hidden flags parse but do not show in help or completion.
  void markHidden(std::string_view name);

  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
  Flag* find(std::string_view name) const;
  Flag* findShorthand(char c) const;

 private:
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
  CommandInfo info_;
  RunFn run_;
  FlagSet flags_;
  FlagSet persistentFlags_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::string> changed_;
  bool rawArgs_ = false;
};

// Adds the parser's own "help" and "completion" commands to the root.
void addBuiltinCommands(Command& root);

// Runs the tree on the process arguments (argv[0] excluded). Writes help to
// stdout and the "Error: ..." report with usage to stderr as the tree's rules
// say. Returns the error of the failed step (already reported once), or an
// empty Error on success; the entry point prints it again and exits 1.
Error execute(Command& root, const std::vector<std::string>& args);
// The same with the help and error streams given (for tests).
Error execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The run function of a command whose behaviour has not been built yet.
RunFn notImplemented();

}  // namespace tovan::cli
