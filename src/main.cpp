// Entry point: builds the command tree, runs it, and maps the outcome to the
// exit status. Only this function ends the process.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/commands.h"
#include "cli/command.h"
#include "cli/version.h"
#include "core/console.h"
#include "core/settings.h"
#include "codesearch/commands.h"
#include "dispatcher/commands.h"
#include "doctor/commands.h"
#include "forgejo/commands.h"
#include "keycloak/commands.h"
#include "matrix/commands.h"
#include "relay/commands.h"

namespace {

using tovan::cli::Command;

tovan::Error runToolCommand(const std::vector<std::string>& args);

// The top-level commands each family adds, and how it adds them.
struct Family {
  std::array<std::string_view, 2> commands;
  void (*add)(Command& root);
};

const Family kFamilies[] = {
    {{"agent"}, [](Command& root) { tovan::agent::registerCommands(root, runToolCommand); }},
    {{"ci"}, tovan::forgejo::registerCI},
    {{"comment"}, tovan::forgejo::registerComment},
    {{"codesearch"}, tovan::codesearch::registerCommands},
    {{"dispatcher"}, tovan::dispatcher::registerCommands},
    {{"doctor"}, tovan::doctor::registerCommands},
    {{"forgejo"},
     [](Command& root) {
       root.addLazily({.use = "forgejo", .shortHelp = "Manage Forgejo resources (users, tokens, etc.)"},
                      [](Command& group) {
                        tovan::forgejo::registerMirrorRepo(group);
                        tovan::forgejo::registerProvision(group);
                      });
     }},
    {{"issue"}, tovan::forgejo::registerIssue},
    {{"keycloak"}, tovan::keycloak::registerCommands},
    {{"matrix-send", "matrix-read"}, tovan::matrix::registerSendRead},
    {{"matrix"}, tovan::matrix::registerProvision},
    {{"pr"}, tovan::forgejo::registerPR},
    {{"relay"}, tovan::relay::registerCommands},
    {{"version"}, tovan::cli::addVersionCommand},
};

// Each family adds its commands lazily: their names and one-line help at
// once, their flags and subcommands only when the command line reaches them,
// so the root's help builds no flag at all. A command of one family gets only
// that family: reading the others' registration code alone costs a one-shot
// command page faults. Anything else (help, completion, a flag, an unknown
// word) gets every family.
std::unique_ptr<Command> buildCommandTree(const std::vector<std::string>& args) {
  auto root = std::make_unique<Command>(tovan::cli::CommandInfo{
      .use = "tovan", .shortHelp = "VEMR tovan monorepo toolkit"});
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  for (const auto& family : kFamilies) {
    if (!first.empty() && std::find(family.commands.begin(), family.commands.end(), first) != family.commands.end()) {
      family.add(*root);
      return root;
    }
  }
  for (const auto& family : kFamilies) family.add(*root);
  tovan::cli::addBuiltinCommands(*root);
  return root;
}

// One command line for a tool of `agent mcp`, on a tree of its own so no
// flag value of an earlier call lingers. The error report and help go to
// buffers: the caller catches standard output and returns the error itself.
tovan::Error runToolCommand(const std::vector<std::string>& args) {
  auto tree = buildCommandTree(args);
  std::ostringstream helpOut;
  std::ostringstream errOut;
  tovan::Error err = tovan::cli::execute(*tree, args, helpOut, errOut);
  if (const std::string help = helpOut.str(); !help.empty()) std::fwrite(help.data(), 1, help.size(), stdout);
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // "tovan --version" is the version command, whatever follows.
  if (!args.empty() && args[0] == "--version") args = {"version"};
  // Contradicting settings stop every command but the doctor, which reports
  // them as one of its checks.
  const bool doctor = !args.empty() && args[0] == "doctor";
  if (std::string problem = tovan::settingsProblem(); !problem.empty() && !doctor) {
    std::fprintf(stderr, "Error: %s\n", problem.c_str());
    return 1;
  }
  // The tree lives as long as the process: taking its hundreds of small
  // objects apart one by one at exit would only lengthen every command.
  static tovan::cli::Command* const root = buildCommandTree(args).release();
  if (auto err = tovan::cli::execute(*root, args)) {
    // A usage error was reported with the usage, and a shown failure by the
    // command itself; their message closes the report. Any other error is
    // printed once, alone.
    const bool closing = err.isUsage() || tovan::cli::isShownFailure(err);
    std::fprintf(stderr, closing ? "%s\n" : "Error: %s\n", err.message().c_str());
    return 1;
  }
  if (auto err = tovan::standardOutputError()) {
    std::fprintf(stderr, "Error: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
