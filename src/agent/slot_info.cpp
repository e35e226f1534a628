// `agent slot-info`: prints the slot name and wakeup listener port derived
// from the working directory, in a form a shell can evaluate.
#include "agent/slot_info.h"

#include <cinttypes>
#include <cstdio>

#include "identity/slot.h"

namespace tovan::agent {

namespace {

// Prints the current slot's name and listener port as two shell assignments. The handler takes
// both from currentSlotInfo and returns its error before printing, so a failed call gives eval
// nothing to set.
constexpr const char* kSlotInfoLongHelp =
    R"HELP(Print the slot name and wakeup listener port for the current worktree.

Both values are derived from the working directory. Slot worktrees are named
tovan-slot-N, and slot N's wakeup listener uses the fixed port 19998 + N:
tovan-slot-1 listens on 19999, tovan-slot-2 on 20000, tovan-slot-3 on 20001,
and so on. When worktrees are nested, the innermost tovan-slot-N directory
decides.

The output is two lines:

  slot=<slot name>
  port=<port>

Typical use when an agent starts work in its slot:

  eval "$(tovan agent slot-info)"              # sets $slot and $port
  curl -s "http://127.0.0.1:$port/pending"     # notifications already received
  tovan agent wakeup --all &                   # start the wakeup listener

An agent that takes its tools through MCP gets the same from the slot_info
tool of "tovan agent mcp", and its notifications from wakeup_wait.

The command fails outside a tovan-slot-N worktree.)HELP";

}  // namespace

void registerSlotInfo(cli::Command& agent) {
  auto& cmd = agent.add({.use = "slot-info",
                         .shortHelp = "Print the slot name and wakeup listener port for the current worktree",
                         .longHelp = kSlotInfoLongHelp});
  cmd.setRun([](cli::Command&, const cli::Args&) -> Error {
    auto slot = currentSlotInfo();
    if (!slot) return slot.error();
    // These two lines are an interface: the help tells agents to eval them, so other text on
    // standard output would be run by their shell. In tovan-slot-3 they read slot=tovan-slot-3 and
    // port=20001. PRId64 matches the 64-bit port whether int64_t is long or long long.
    std::printf("slot=%s\nport=%" PRId64 "\n", slot->name.c_str(), slot->port);
    return {};
  });
}

}  // namespace tovan::agent
