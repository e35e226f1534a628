// The `dispatcher` group: the long-running service and its broadcast client.
#include "dispatcher/commands.h"

namespace tovan::dispatcher {

void registerCommands(cli::Command& root) {
  auto& group = root.add({.use = "dispatcher",
                          .shortHelp = "Non-LLM dispatcher that routes Forgejo events to Claude agent slots"});
  auto& run = group.add({.use = "run",
                         .shortHelp = "Start the dispatcher: register with the relay and route events to slots"});
  run.setRun(cli::notImplemented());
  auto& broadcast = group.add({.use = "broadcast",
                               .shortHelp = "Send a message to all slot wakeup listeners via the local dispatcher"});
  broadcast.setRun(cli::notImplemented());
}

}  // namespace tovan::dispatcher
