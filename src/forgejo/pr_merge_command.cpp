// `tovan pr merge <number>`: merges a pull request with the chosen style.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/json.h"
#include "forgejo/command_args.h"
#include "forgejo/console.h"
#include "forgejo/pr_subcommands.h"
#include "forgejo/rest.h"
#include "forgejo/text.h"

namespace tovan::forgejo {

namespace {

// Merges one pull request through a single POST. addPRMerge binds --style and installs runPRMerge,
// which parses the number, takes the address, repository and token from prContext, sends the
// request and prints a confirmation.
struct PRMergeOptions {
  std::string style;
};

Error runPRMerge(const PRGroupOptions& group, const PRMergeOptions& opts, const cli::Command& cmd,
                 const cli::Args& args) {
  // Parsed before prContext, so a bad number is reported without settling a repository or token.
  // at(0) finds a value because the command demands exactly one argument.
  auto number = pullRequestNumber(args.at(0));
  if (!number) return number.error();
  auto ctx = prContext(group, cmd);
  if (!ctx) return ctx.error();
  // The style goes to the server unchecked; it knows which styles it allows.
  Json request = {{"Do", opts.style}};
  auto answer = forgejoPost(ctx->baseURL, fmt::format("repos/{}/pulls/{}/merge", ctx->repo(), *number), ctx->token,
                            toJson(request));
  if (!answer) return answer.error();
  // Both 200 and 204 (No Content) count as merged, and the body isn't decoded, so an empty answer
  // is fine. Other statuses become an error such as "merge PR #12: HTTP 405: ...".
  if (answer->status != 200 && answer->status != 204) {
    return ctx->unknownRepositoryOr(statusRefusal(
        answer->status, fmt::format("merge PR #{}: HTTP {}: {}", *number, answer->status, trimSpace(answer->body))));
  }
  printOut(fmt::format("PR #{} merged.\n", *number));
  return {};
}

}  // namespace

void addPRMerge(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group) {
  auto opts = std::make_shared<PRMergeOptions>();
  auto& merge =
      pr.add({.use = "merge <number>", .shortHelp = "Merge a pull request", .args = cli::ArgRule::exactly(1)});
  merge.flags().stringVar(opts, &PRMergeOptions::style, "style", "squash", "merge style: merge, squash, rebase");
  merge.setRun(
      [group, opts](cli::Command& cmd, const cli::Args& args) { return runPRMerge(*group, *opts, cmd, args); });
}

}  // namespace tovan::forgejo
