// The `agent` command group: the wakeup listener and the agent's one-shots.
#include "agent/commands.h"

#include "agent/slot_info.h"

namespace tovan::agent {

void registerCommands(cli::Command& root) {
  auto& agent = root.add({.use = "agent",
                          .shortHelp = "Agent session utilities (relay registration, wakeup listener)"});

  auto& wakeup = agent.add({.use = "wakeup",
                            .shortHelp = "Start a local wakeup listener, register with the relay, and deregister on exit"});
  wakeup.setRun(cli::notImplemented());

  auto& reg = agent.add({.use = "register", .shortHelp = "Register a wakeup URL with the relay (one-shot)"});
  reg.setRun(cli::notImplemented());

  auto& dereg = agent.add({.use = "deregister", .shortHelp = "Deregister a wakeup URL from the relay (one-shot)"});
  dereg.setRun(cli::notImplemented());

  registerSlotInfo(agent);

  auto& done = agent.add({.use = "done", .shortHelp = "Signal the dispatcher that this slot has finished its assigned work"});
  done.setRun(cli::notImplemented());

  auto& opened = agent.add({.use = "opened-pr <pr>",
                            .shortHelp = "Tell the dispatcher which PR this slot just opened",
                            .args = cli::ArgRule::exactly(1)});
  opened.setRun(cli::notImplemented());
}

}  // namespace tovan::agent
