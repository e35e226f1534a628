// `tovan comment [repo] <issue>`: posts a comment on an issue or pull request
// and prints the new comment's ID, so a caller can capture it.
#include <memory>
#include <string>

#include "core/host_name.h"
#include "core/settings.h"
#include "forgejo/command_args.h"
#include "forgejo/commands.h"
#include "forgejo/console.h"
#include "forgejo/issues_api.h"
#include "forgejo/repository_target.h"
#include "forgejo/rest.h"
#include "identity/tokens.h"

namespace tovan::forgejo {

namespace {

// Posts one comment and prints the ID the server gave it. registerComment passes fillComment to
// the root command as a callback; fillComment binds the flags to a shared options object and
// installs runComment as the action. runComment then works in a fixed order: check the host,
// settle the repository and number, gather the text, resolve the token, post. An error at one of
// these steps ends the command there, so nothing is posted unless all the earlier ones succeeded.
struct CommentOptions {
  std::string host;
  std::string repo;
  std::string body;
  bool fromStdin = false;
};

constexpr const char* kCommentLongHelp =
    R"(Post a comment on a Forgejo issue or pull request.

When no repository is given, it is inferred from the current git remote.
The comment body comes from --body, or from standard input with --stdin
for multi-line content.

Examples:
  tovan comment 123 --body "Looks good, merging after CI."
  tovan comment ozrick/tovan 123 --body "Looks good, merging after CI."
  cat notes.md | tovan comment 123 --stdin
  tovan comment 123 --stdin <<'EOF'
  ## Status
  - tests pass
  EOF)";

// The conflict test comes before the read, so a usage error doesn't first wait for input. It looks
// at the text, not at whether the flag was typed: --body "" with --stdin passes and reads standard
// input.
Result<std::string> commentBody(const CommentOptions& opts) {
  if (!opts.fromStdin) return opts.body;
  if (!opts.body.empty()) return Error::usage("--body and --stdin are mutually exclusive");
  auto input = readStandardInput();
  if (!input) return Error::wrap("reading stdin", input.error());
  return input;
}

Error runComment(const CommentOptions& opts, const cli::Command& cmd, const cli::Args& args) {
  if (auto err = checkHostFlag(opts.host)) return err;
  // opts.repo may hold the default from settings(), so its text alone can't show whether the user
  // typed --repo; cmd.changed does.
  auto target = issueTarget(args, opts.repo, cmd.changed("repo"));
  if (!target) return target.error();
  auto body = commentBody(opts);
  if (!body) return body.error();
  // Covers both a missing --body, whose default is "", and empty standard input. Only zero bytes
  // count as empty: a lone line feed is posted.
  if (body->empty()) return Error::make("comment body is empty; use --body or --stdin");
  auto token = resolveSlotFirstToken(opts.host, resolveToken);
  if (!token) return token.error();
  auto id = postComment(opts.host, target->repository.repo, target->number, *body, *token);
  if (!id) return namingUnknownRepository(id.error(), target->repository, httpsBase(opts.host), *token);
  printOut(std::to_string(*id) + "\n");
  return {};
}

void fillComment(cli::Command& comment) {
  auto opts = std::make_shared<CommentOptions>();
  auto& flags = comment.flags();
  flags.stringVar(opts, &CommentOptions::host, "host", settings().forgejoHost, "Forgejo hostname");
  flags.stringVar(opts, &CommentOptions::repo, "repo", settings().repo,
                  "repo in owner/name form (default: $TOVAN_REPO, else inferred from git remote)");
  flags.stringVar(opts, &CommentOptions::body, "body", "", "comment body text");
  flags.boolVar(opts, &CommentOptions::fromStdin, "stdin", false, "read comment body from stdin");
  // The lambda's copy of the shared pointer keeps the options alive after fillComment returns,
  // when the parsed flags are read.
  comment.setRun([opts](cli::Command& cmd, const cli::Args& args) { return runComment(*opts, cmd, args); });
}

}  // namespace

void registerComment(cli::Command& root) {
  root.addLazily({.use = "comment [repo] <issue>",
                  .shortHelp = "Post a comment on a Forgejo issue or PR",
                  .longHelp = kCommentLongHelp,
                  .args = cli::ArgRule::between(1, 2)}, fillComment);
}

}  // namespace tovan::forgejo
