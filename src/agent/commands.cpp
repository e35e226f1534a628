// The `agent` command group: the wakeup listener and the agent's one-shots.
#include "agent/commands.h"

#include "agent/mcp_command.h"
#include "agent/relay_commands.h"
#include "agent/report_commands.h"
#include "agent/slot_info.h"
#include "agent/wakeup_command.h"

namespace tovan::agent {

void registerCommands(cli::Command& root, CommandRunner run) {
  auto& agent = root.add({.use = "agent",
                          .shortHelp = "Agent session utilities (relay registration, wakeup listener)"});
  registerWakeup(agent);
  registerRelayCommands(agent);
  registerSlotInfo(agent);
  registerReportCommands(agent);
  registerMcp(agent, std::move(run));
}

}  // namespace tovan::agent
