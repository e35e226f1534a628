// The flags every service shares (`relay run`, `dispatcher run`, `agent
// wakeup`): how it logs. A service applies them first thing, before its
// first line.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "core/error.h"

namespace tovan::cli {

struct LogOptions {
  std::string level = "info";   // debug, info, warn, error
  std::string format = "text";  // text, json
};

// Adds --log-level and --log-format bound to `options`.
void addLogFlags(FlagSet& flags, const std::shared_ptr<LogOptions>& options);

// Configures the logger; `component` names the lines that name none.
Error applyLogOptions(const LogOptions& options, std::string component);

}  // namespace tovan::cli
