// Argument steps shared by the Forgejo commands: the positional issue or pull
// request number, the "[repo] <issue>" pair, and the repository settled from
// the flag or the origin remote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "cli/command.h"

namespace tovan::forgejo {

// A decimal integer (an optional sign, then digits, fitting in 64 bits) that
// is at least 1; nothing else (no spaces, no other bases).
std::optional<int64_t> parsePositiveNumber(std::string_view text);

// The repository to use: `repo` when non-empty, else the origin remote's.
// Error: "--repo not set and could not infer from git remote: <cause>", or
// "repository must be owner/name, got ..." for any other shape.
Result<std::string> settleRepository(const std::string& repo);

struct IssueTarget {
  std::string repo;
  int64_t number = 0;
};

// "[repo] <issue>": with two arguments the first replaces `repoFlag`; the
// repository is settled before the number is parsed. Number error:
// "issue must be a positive integer, got \"<arg>\"".
Result<IssueTarget> issueTarget(const cli::Args& args, const std::string& repoFlag);

// The single "<number>" of the pr commands. Error:
// "PR number must be a positive integer, got \"<arg>\"".
Result<int64_t> pullRequestNumber(const std::string& arg);

}  // namespace tovan::forgejo
