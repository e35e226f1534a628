// Argument steps shared by the Forgejo commands: the positional issue or pull
// request number and the "[repo] <issue>" pair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "cli/command.h"
#include "forgejo/repository_target.h"

namespace tovan::forgejo {

// A decimal integer (an optional sign, then digits, fitting in 64 bits) that
// is at least 1; nothing else (no spaces, no other bases).
std::optional<int64_t> parsePositiveNumber(std::string_view text);

struct IssueTarget {
  RepositoryTarget repository;
  int64_t number = 0;
};

// "[repo] <issue>": with two arguments the first replaces `repoFlag` (given
// on the command line when `flagGiven`, else TOVAN_REPO's default); the
// repository is settled (settleRepositoryTarget) before the number is parsed.
// Number error: "issue must be a positive integer, got \"<arg>\"".
Result<IssueTarget> issueTarget(const cli::Args& args, const std::string& repoFlag, bool flagGiven);

// The single "<number>" of the pr commands. Error:
// "PR number must be a positive integer, got \"<arg>\"".
Result<int64_t> pullRequestNumber(const std::string& arg);

}  // namespace tovan::forgejo
