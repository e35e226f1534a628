// The tools of `agent mcp`. Each tool is one command of the tree: its
// arguments become that command's positional arguments and flags (a
// property "dispatcher_url" is the flag --dispatcher-url), the command runs
// as it would on the command line (same requests, same token rules, same
// errors), and what it prints becomes the result: its --json document where
// it has one, else its text. `wakeup_wait` is the one tool of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/result.h"

namespace tovan::agent {

class WakeupWaiter;

// Runs one command line (the words after "tovan") and returns its error.
using CommandRunner = std::function<Error(const std::vector<std::string>& args)>;

struct ToolResult {
  std::string text;
  std::optional<OrderedJson> structured;  // an object
  bool isError = false;
};

// The "tools/call" result: content (one text item), structuredContent, isError.
OrderedJson toolResultJson(const ToolResult& result);

class Toolbox {
 public:
  Toolbox(CommandRunner run, WakeupWaiter& waiter);

  // The "tools" array of "tools/list".
  OrderedJson list() const;
  bool has(const std::string& name) const;

  // An error when the arguments do not fit the tool's input schema; a failing
  // command is a result with isError. `cancelled` ends a long wait early.
  Result<ToolResult> call(const std::string& name, const Json& arguments,
                          const std::function<bool()>& cancelled = {});

  // The command line a call runs (for tests); an error as call() gives one.
  Result<std::vector<std::string>> commandLine(const std::string& name, const Json& arguments) const;

 private:
  CommandRunner run_;
  WakeupWaiter& waiter_;
};

}  // namespace tovan::agent
