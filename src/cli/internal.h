// Helpers shared by the parts of the command layer (not for command families).
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/flag.h"

namespace tovan::cli {

bool isAvailableCommand(const Command& c);
std::vector<const Command*> sortedChildren(const Command& c);
const Flag& helpFlag(const Command& c);
std::vector<const Flag*> localFlags(const Command& c);
std::vector<const Flag*> inheritedFlags(const Command& c);

// Local, own persistent, inherited and help flags of a command.
std::vector<const Flag*> allFlags(const Command& c);

// The deepest command named by the words of args (flags skipped), and the
// args left after removing the command words.
std::pair<Command*, std::vector<std::string>> findCommand(Command& root, const std::vector<std::string>& args);

// The non-flag words of args (values of flags that take one skipped).
std::vector<std::string> stripFlags(const std::vector<std::string>& args, const Command& c);

}  // namespace tovan::cli
