// Entry point: builds the command tree, runs it, and maps the outcome to the
// exit status. Only this function ends the process.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/commands.h"
#include "cli/command.h"
#include "codesearch/commands.h"
#include "dispatcher/commands.h"
#include "forgejo/commands.h"
#include "keycloak/commands.h"
#include "matrix/commands.h"

namespace {

std::unique_ptr<tovan::cli::Command> buildCommandTree() {
  using tovan::cli::Command;
  auto root = std::make_unique<Command>(tovan::cli::CommandInfo{
      .use = "tovan", .shortHelp = "VEMR tovan monorepo toolkit"});
  auto forgejoGroup = std::make_unique<Command>(tovan::cli::CommandInfo{
      .use = "forgejo", .shortHelp = "Manage Forgejo resources (users, tokens, etc.)"});

  tovan::agent::registerCommands(*root);
  tovan::forgejo::registerCI(*root);
  tovan::forgejo::registerCIWorkflow(*root);
  tovan::forgejo::registerComment(*root);
  tovan::codesearch::registerCommands(*root);
  tovan::dispatcher::registerCommands(*root);
  tovan::forgejo::registerMirrorRepo(*forgejoGroup);
  tovan::forgejo::registerProvision(*forgejoGroup);
  root->add(std::move(forgejoGroup));
  tovan::forgejo::registerIssue(*root);
  tovan::keycloak::registerCommands(*root);
  tovan::matrix::registerSendRead(*root);
  tovan::matrix::registerProvision(*root);
  tovan::forgejo::registerPR(*root);

  tovan::cli::addBuiltinCommands(*root);
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The tree lives as long as the process: taking its hundreds of small
  // objects apart one by one at exit would only lengthen every command.
  static tovan::cli::Command* const root = buildCommandTree().release();
  if (auto err = tovan::cli::execute(*root, args)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
