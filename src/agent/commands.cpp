// The `agent` command group: the wakeup listener and the agent's one-shots.
#include "agent/commands.h"

#include "agent/mcp_command.h"
#include "agent/relay_commands.h"
#include "agent/report_commands.h"
#include "agent/slot_info.h"
#include "agent/wakeup_command.h"

namespace tovan::agent {

// Adds the `agent` group to the root through a callback that registers its subcommands on the
// group it is handed. The callback owns `run`, moved into it, and passes it to registerMcp alone.
void registerCommands(cli::Command& root, CommandRunner run) {
  root.addLazily({.use = "agent", .shortHelp = "Agent session utilities (relay registration, wakeup listener)"},
                 [run = std::move(run)](cli::Command& agent) {
                   registerWakeup(agent);
                   registerRelayCommands(agent);
                   registerSlotInfo(agent);
                   registerReportCommands(agent);
                   registerMcp(agent, run);
                 });
}

}  // namespace tovan::agent
