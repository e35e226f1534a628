// The repository a one-shot Forgejo command works on, with where it came
// from, and the one error that names both when Forgejo does not know it (a
// name taken from a clone of a clone is the usual cause).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace tovan::forgejo {

struct RepositoryTarget {
  std::string repo;    // owner/name, checked
  std::string source;  // for messages: "given by --repo", "given as the argument", "from TOVAN_REPO",
                       // "inferred from the origin remote <url>[, a local path]", "the built-in default"
  bool chosen = false;  // named by the user (flag, argument or setting), not inferred or built in
};

// How a value of --repo (whose default is TOVAN_REPO's) came to be.
enum class RepoValue { Flag, Argument, Default };

// `value` as `how` says it was given; an empty default is inferred from the
// origin remote. Errors: "repository must be owner/name, got ...", "--repo
// not set and could not infer from git remote: <cause>".
Result<RepositoryTarget> settleRepositoryTarget(const std::string& value, RepoValue how);

// A command whose --repo defaults to TOVAN_REPO, else to a built-in name,
// without inference: the name is checked as settleRepositoryTarget checks it.
Result<RepositoryTarget> fixedRepositoryTarget(const std::string& value, bool flagGiven);

// `err` unchanged unless it is Forgejo's 404 and Forgejo answers 404 for the
// repository itself as well (so the repository, not an issue or a pull
// request in it, is what is missing). Then: "Forgejo has no repository
// \"<repo>\" (<source>): <what to do>", wrapping `err`. The check is one GET
// of repos/<repo> with the command's token.
Error namingUnknownRepository(Error err, const RepositoryTarget& target, std::string_view baseURL,
                              const std::string& token);

}  // namespace tovan::forgejo
