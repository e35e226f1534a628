// `tovan issue view [repo] <issue>`: prints an issue with its full body and,
// on request, its first page of comments, as Markdown-flavoured text.
#include <memory>
#include <string>

#include "core/host_name.h"
#include "core/settings.h"
#include "forgejo/command_args.h"
#include "forgejo/commands.h"
#include "forgejo/console.h"
#include "forgejo/issues_api.h"
#include "forgejo/json_output.h"
#include "forgejo/repository_target.h"
#include "forgejo/rest.h"
#include "forgejo/view_format.h"
#include "identity/tokens.h"

namespace tovan::forgejo {

namespace {

// Fetches one issue and prints it as text or as a single JSON document, with comments on request.
// registerIssue adds the group and passes on fillIssue, which creates the view subcommand, binds
// its flags to a shared options object and installs runIssueView. That function settles the host,
// the target and the token before its first issue request. The comments take a second request,
// sent only after the issue has arrived.
struct IssueViewOptions {
  std::string host;
  std::string repo;
  bool comments = false;
  bool json = false;
};

constexpr const char* kIssueViewLongHelp =
    R"(Fetch and display a Forgejo issue, including its full body text.

When no repository is given, it is inferred from the current git remote.

Examples:
  tovan issue view 112
  tovan issue view ozrick/tovan 112
  tovan issue view 112 --comments)";

Error runIssueView(const IssueViewOptions& opts, const cli::Command& cmd, const cli::Args& args) {
  if (auto err = checkHostFlag(opts.host)) return err;
  auto target = issueTarget(args, opts.repo, cmd.changed("repo"));
  if (!target) return target.error();
  auto token = resolveSlotFirstToken(opts.host, resolveToken);
  if (!token) return token.error();
  // Refers into target, which must stay alive and unmoved until the last request below.
  const std::string& repo = target->repository.repo;
  auto issue = getIssue(opts.host, repo, target->number, *token);
  // Only this first fetch has its error passed through namingUnknownRepository; once it succeeds,
  // the repository is known to exist and comment errors are merely wrapped.
  if (!issue) return namingUnknownRepository(issue.error(), target->repository, httpsBase(opts.host), *token);
  if (opts.json) {
    // One document: the comments are fetched before anything is printed.
    std::vector<IssueComment> comments;
    if (opts.comments) {
      auto listed = getIssueComments(opts.host, repo, target->number, *token);
      if (!listed) return Error::wrap("fetching comments", listed.error());
      comments = std::move(*listed);
    }
    // A null pointer leaves the "comments" key out, while a pointer to an empty list writes []. A
    // script can thus tell "not asked for" from "asked for, none there".
    printOut(issueJson(*issue, opts.comments ? &comments : nullptr));
    return {};
  }
  // In text mode the issue is printed before the comments are fetched, so a failed second request
  // still leaves the issue on standard output, followed by the error. The JSON branch prints
  // nothing in that case.
  printOut(formatIssueView(*issue));
  if (!opts.comments) return {};
  auto comments = getIssueComments(opts.host, repo, target->number, *token);
  if (!comments) return Error::wrap("fetching comments", comments.error());
  printOut(formatComments(*comments));
  return {};
}

void fillIssue(cli::Command& issue) {
  auto opts = std::make_shared<IssueViewOptions>();
  auto& view = issue.add({.use = "view [repo] <issue>",
                          .shortHelp = "View a Forgejo issue with its full body",
                          .longHelp = kIssueViewLongHelp,
                          .args = cli::ArgRule::between(1, 2)});
  // The flags belong to view, not to the issue group, so a further subcommand would have to
  // declare its own.
  auto& flags = view.flags();
  flags.stringVar(opts, &IssueViewOptions::host, "host", settings().forgejoHost, "Forgejo hostname");
  flags.stringVar(opts, &IssueViewOptions::repo, "repo", settings().repo,
                  "repo in owner/name form (default: $TOVAN_REPO, else inferred from git remote)");
  flags.boolVar(opts, &IssueViewOptions::comments, "comments", false, "also print comments");
  flags.boolVar(opts, &IssueViewOptions::json, "json", false, kJsonFlagHelp);
  view.setRun([opts](cli::Command& cmd, const cli::Args& args) { return runIssueView(*opts, cmd, args); });
}

}  // namespace

void registerIssue(cli::Command& root) {
  root.addLazily({.use = "issue", .shortHelp = "Manage Forgejo issues"}, fillIssue);
}

}  // namespace tovan::forgejo
