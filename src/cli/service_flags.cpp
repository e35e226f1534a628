// --log-level and --log-format.
#include "cli/service_flags.h"

#include "core/log.h"

namespace tovan::cli {

// Binds the two logging flags to fields of one shared LogOptions, which applyLogOptions turns into
// logger settings once the command line has been parsed.
void addLogFlags(FlagSet& flags, const std::shared_ptr<LogOptions>& options) {
  flags.stringVar(options, &LogOptions::level, "log-level", "info",
                  "least level of the lines logged: debug, info, warn or error");
  flags.stringVar(options, &LogOptions::format, "log-format", "text",
                  "shape of the log lines: text (level component: message key=value) or json (one object a line); "
                  "without a time of their own when the journal is the output (JOURNAL_STREAM set)");
}

Error applyLogOptions(const LogOptions& options, std::string component) {
  auto settings = logSettingsFrom(options.level, options.format, std::move(component));
  // Level and format are still free text up to this point; a bad one returns here, before
  // configureLog changes the logger.
  if (!settings) return settings.error();
  configureLog(*settings);
  return {};
}

}  // namespace tovan::cli
