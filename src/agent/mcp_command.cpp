// `agent mcp`: detects the slot, then serves MCP on standard input and output
// until the client closes its end.
#include "agent/mcp_command.h"

#include <csignal>
#include <memory>

#include <fmt/format.h>

#include "agent/mcp_protocol.h"
#include "agent/mcp_stdio.h"
#include "agent/mcp_wakeup_wait.h"
#include "cli/version.h"
#include "identity/slot.h"

namespace tovan::agent {

namespace {

// Defines the `mcp` subcommand and runs its server. registerMcp adds the command with a builder
// that declares the flags, and running it passes the parsed options to runMcp. That function
// settles the listener address and wakeup file, takes standard input and output over for the
// protocol, then chains a waiter, a toolbox and a server and serves until input ends or an answer
// cannot be written.
constexpr const char* kMcpLong =
    R"(Serve this slot's tools to an agent over the Model Context Protocol (MCP).

The server speaks JSON-RPC 2.0 on standard input and output, one message a
line (protocol versions 2025-06-18 and 2025-11-25); diagnostics go to
standard error. The agent's MCP client starts it inside the slot's worktree,
so the slot, its Forgejo and Matrix identities and its wakeup listener are
detected as for every agent command.

Each tool does what its command does (same requests, same token rules, same
errors): slot_info, issue_view, comment, pr_create, pr_list, pr_view,
pr_merge, ci_logs, workflow_list, workflow_dispatch, codesearch_repos,
codesearch_search, matrix_send, matrix_read, agent_done, agent_opened_pr.
Results carry the command's --json document (or its text) as
structuredContent. wakeup_wait returns the notifications that reached the
slot's listener since the previous call: first what /pending holds, then the
lines the listener appends to its WAKEUP file.

Claude Code, in the worktree's .mcp.json:

  {"mcpServers": {"tovan": {"command": "tovan", "args": ["agent", "mcp"]}}}

or: claude mcp add tovan -- tovan agent mcp)";

// The two "given" fields tell a value the user typed from a flag's default, which the strings
// alone cannot show.
struct McpOptions {
  std::string listenerURL;
  std::string wakeupFile;
  bool listenerGiven = false;
  bool wakeupFileGiven = false;
};

Error runMcp(const McpOptions& o, const CommandRunner& run) {
  std::string listenerURL = o.listenerURL;
  std::string wakeupFile = o.wakeupFile;
  if (auto slot = currentSlotInfo()) {
    if (!o.listenerGiven) listenerURL = fmt::format("http://127.0.0.1:{}", slot->port);
    if (!o.wakeupFileGiven) wakeupFile = fmt::format("/tmp/wakeup-{}.log", slot->name);
  }
  while (!listenerURL.empty() && listenerURL.back() == '/') listenerURL.pop_back();

  // A client that goes away ends the serving loop through a failed write,
  // not the process through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Declared before the objects that use it, so it is destroyed last and gives the descriptors
  // back once serving is over. If open() fails halfway, its destructor still restores what had
  // been copied.
  ProtocolStdio stdio;
  if (auto err = stdio.open()) return err;
  WakeupWaiter waiter(listenerURL, wakeupFile);
  Toolbox tools(run, waiter);
  McpServer server(tools, cli::versionLine());
  server.serve(stdio.in(), stdio.out());
  return {};
}

void fillMcp(cli::Command& cmd, const CommandRunner& run) {
  // Shared because the flags are parsed into it after this function has returned; both the flag
  // bindings and the run handler keep it alive.
  auto o = std::make_shared<McpOptions>();
  cmd.flags().stringVar(o, &McpOptions::listenerURL, "listener-url", "http://127.0.0.1:19999",
                        "base URL of the slot's wakeup listener, for wakeup_wait (default: detected from the "
                        "worktree path)");
  cmd.flags().stringVar(o, &McpOptions::wakeupFile, "wakeup-file", "",
                        "the listener's WAKEUP output file, for wakeup_wait (default: /tmp/wakeup-<slot>.log "
                        "when the slot is known)");
  cmd.setRun([o, run](cli::Command& c, const cli::Args&) {
    // Works on a copy, so the parsed values stay as they were. Whether a flag was given can be
    // asked only now, after parsing.
    McpOptions options = *o;
    options.listenerGiven = c.changed("listener-url");
    options.wakeupFileGiven = c.changed("wakeup-file");
    return runMcp(options, run);
  });
}

}  // namespace

void registerMcp(cli::Command& agent, CommandRunner run) {
  agent.addLazily({.use = "mcp",
                   .shortHelp = "Serve this slot's tools to an agent over MCP (standard input and output)",
                   .longHelp = kMcpLong,
                   .args = cli::ArgRule::none()},
                  [run = std::move(run)](cli::Command& cmd) { fillMcp(cmd, run); });
}

}  // namespace tovan::agent
