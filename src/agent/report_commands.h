// `agent done` and `agent opened-pr`: an agent's reports to the dispatcher.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "cli/command.h"
#include "core/error.h"
#include "core/http_client.h"

namespace tovan::agent {

struct ReportOptions {
  std::string slot;  // empty: detected from the worktree
  std::string dispatcherURL;
};

// The dispatcher answers once the change is saved; a dispatcher that never
// answers must not hang the agent for ever.
inline constexpr std::chrono::seconds kReportTimeout{60};

// POSTs {"slot": ...} to <dispatcherURL>/slot/free. A refusal reads
// "HTTP <status>: <body>", the body as it came.
Error notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot, const HttpClient& client);

Error runDone(const ReportOptions& options, std::ostream& out);
Error runOpenedPR(const ReportOptions& options, const std::string& prArgument, std::ostream& out);

void registerReportCommands(cli::Command& agent);

}  // namespace tovan::agent
