// `tovan pr view <number>`: a pull request with its branches and body, and on
// request its first page of comments.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "forgejo/command_args.h"
#include "forgejo/console.h"
#include "forgejo/issues_api.h"
#include "forgejo/json_output.h"
#include "forgejo/pr_subcommands.h"
#include "forgejo/pull_request.h"
#include "forgejo/rest.h"
#include "forgejo/view_format.h"

namespace tovan::forgejo {

namespace {

// Shows one pull request as text or JSON, with comments on request. addPRView binds the two
// switches and installs runPRView, which parses the number, calls prContext, then fetches and
// decodes the pull request. With --comments it sends a second request, decoded by the function
// that also serves issues.
struct PRViewOptions {
  bool comments = false;
  bool json = false;
};

Error runPRView(const PRGroupOptions& group, const PRViewOptions& opts, const cli::Command& cmd,
                const cli::Args& args) {
  auto number = pullRequestNumber(args.at(0));
  if (!number) return number.error();
  auto ctx = prContext(group, cmd);
  if (!ctx) return ctx.error();
  auto answer = forgejoGet(ctx->baseURL, fmt::format("repos/{}/pulls/{}", ctx->repo(), *number), ctx->token);
  if (!answer) return ctx->unknownRepositoryOr(answer.error());
  auto pr = decodePullRequest(*answer);
  if (!pr) return Error::wrap("parsing response", pr.error());
  // Text is printed at once, so it stays visible if the comments fail later. JSON waits, because
  // the comments belong inside the same document and a failure must not leave half of it printed.
  if (!opts.json) printOut(formatPullRequestView(*pr));
  if (!opts.comments) {
    if (opts.json) printOut(pullRequestJson(*pr, nullptr));
    return {};
  }

  // Issues and pull requests share one numbering, so the issue path serves.
  auto listed = forgejoGet(ctx->baseURL, fmt::format("repos/{}/issues/{}/comments?limit=50", ctx->repo(), *number),
                           ctx->token);
  // The first request has already found the repository, so this error is only wrapped and doesn't
  // go through unknownRepositoryOr.
  if (!listed) return Error::wrap("fetching comments", listed.error());
  auto comments = decodeIssueComments(*listed);
  if (!comments) return Error::wrap("parsing comments", comments.error());
  // For JSON this prints the whole document, pull request included; for text it adds only the
  // comments, as the rest is already out.
  printOut(opts.json ? pullRequestJson(*pr, &*comments) : formatComments(*comments));
  return {};
}

}  // namespace

void addPRView(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group) {
  auto opts = std::make_shared<PRViewOptions>();
  auto& view = pr.add({.use = "view <number>", .shortHelp = "View a pull request", .args = cli::ArgRule::exactly(1)});
  view.flags().boolVar(opts, &PRViewOptions::comments, "comments", false, "also print comments");
  view.flags().boolVar(opts, &PRViewOptions::json, "json", false, kJsonFlagHelp);
  view.setRun([group, opts](cli::Command& cmd, const cli::Args& args) { return runPRView(*group, *opts, cmd, args); });
}

}  // namespace tovan::forgejo
