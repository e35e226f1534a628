// `tovan pr list` (alias `ls`): one page of pull requests as a table.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "forgejo/console.h"
#include "forgejo/json_output.h"
#include "forgejo/pr_subcommands.h"
#include "forgejo/pr_table.h"
#include "forgejo/pull_request.h"
#include "forgejo/rest.h"

namespace tovan::forgejo {

namespace {

struct PRListOptions {
  std::string state;
  bool json = false;
};

Error runPRList(const PRGroupOptions& group, const PRListOptions& opts) {
  auto ctx = prContext(group);
  if (!ctx) return ctx.error();
  // The state goes to the server as given; it decides what the word means.
  auto answer = forgejoGet(ctx->baseURL, fmt::format("repos/{}/pulls?state={}&limit=20", ctx->repo, opts.state),
                           ctx->token);
  if (!answer) return answer.error();
  auto prs = decodePullRequests(*answer);
  if (!prs) return Error::wrap("parsing response", prs.error());
  printOut(opts.json ? pullRequestListJson(*prs) : formatPullRequestTable(*prs));
  return {};
}

}  // namespace

void addPRList(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group) {
  auto opts = std::make_shared<PRListOptions>();
  auto& list = pr.add({.use = "list", .shortHelp = "List pull requests", .aliases = {"ls"}});
  list.flags().stringVar(opts, &PRListOptions::state, "state", "open", "filter by state: open, closed, all");
  list.flags().boolVar(opts, &PRListOptions::json, "json", false, kJsonFlagHelp);
  list.setRun([group, opts](cli::Command&, const cli::Args&) { return runPRList(*group, *opts); });
}

}  // namespace tovan::forgejo
