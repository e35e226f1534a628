// `agent register` and `agent deregister`: one relay call each, by hand.
#pragma once

#include <chrono>
#include <iosfwd>

#include "agent/relay_flags.h"
#include "cli/command.h"
#include "core/error.h"

namespace tovan::agent {

enum class RelayAction { Register, Deregister };

// A relay that never answers must not hang an agent's shell for ever.
inline constexpr std::chrono::seconds kRelayCallTimeout{30};

Error runRelayCommand(RelayAction action, const RelayOptions& options, std::ostream& out);

void registerRelayCommands(cli::Command& agent);

}  // namespace tovan::agent
