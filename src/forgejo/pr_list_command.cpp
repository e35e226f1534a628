// `tovan pr list` (alias `ls`): up to --limit pull requests as a table,
// fetched page by page.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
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

// Forgejo serves at most this many items a page, whatever is asked for.
constexpr int kMaxPageSize = 50;

struct PRListOptions {
  std::string state;
  int limit = 20;
  bool json = false;
};

// Forgejo's X-Total-Count, when it is a plain number.
std::optional<long long> totalCount(const HttpResponse& response) {
  const std::string text = response.header("X-Total-Count");
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) {
    return std::nullopt;
  }
  return std::atoll(text.c_str());
}

Error runPRList(const PRGroupOptions& group, const PRListOptions& opts, const cli::Command& cmd) {
  if (opts.limit < 1) return Error::usage(fmt::format("--limit must be at least 1, got {}", opts.limit));
  auto ctx = prContext(group, cmd);
  if (!ctx) return ctx.error();
  // One page of the size asked for, as a single request always was; beyond
  // Forgejo's page size, full pages until the limit or the last page.
  const int pageSize = std::min(opts.limit, kMaxPageSize);
  const bool paged = opts.limit > kMaxPageSize;
  std::vector<PullRequest> prs;
  std::optional<long long> total;
  for (int page = 1; static_cast<int>(prs.size()) < opts.limit; ++page) {
    // The state goes to the server as given; it decides what the word means.
    std::string path = fmt::format("repos/{}/pulls?state={}&limit={}", ctx->repo(), opts.state, pageSize);
    if (paged) path += fmt::format("&page={}", page);
    auto answer = forgejoGetResponse(ctx->baseURL, path, ctx->token);
    if (!answer) return page == 1 ? ctx->unknownRepositoryOr(answer.error()) : answer.error();
    if (page == 1) total = totalCount(*answer);
    auto batch = decodePullRequests(answer->body);
    if (!batch) return Error::wrap("parsing response", batch.error());
    const size_t room = static_cast<size_t>(opts.limit) - prs.size();
    const bool lastPage = static_cast<int>(batch->size()) < pageSize;
    prs.insert(prs.end(), batch->begin(), batch->begin() + static_cast<long>(std::min(room, batch->size())));
    if (lastPage || !paged) break;
  }
  printOut(opts.json ? pullRequestListJson(prs) : formatPullRequestTable(prs));
  if (!opts.json && total && *total > static_cast<long long>(prs.size())) {
    std::fprintf(stderr, "showing %zu of %lld pull requests; use --limit\n", prs.size(), *total);
  }
  return {};
}

}  // namespace

void addPRList(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group) {
  auto opts = std::make_shared<PRListOptions>();
  auto& list = pr.add({.use = "list", .shortHelp = "List pull requests", .aliases = {"ls"}});
  list.flags().stringVar(opts, &PRListOptions::state, "state", "open", "filter by state: open, closed, all");
  list.flags().intVar(opts, &PRListOptions::limit, "limit", 20,
                      "most pull requests to list (fetched 50 a page)");
  list.flags().boolVar(opts, &PRListOptions::json, "json", false, kJsonFlagHelp);
  list.setRun([group, opts](cli::Command& cmd, const cli::Args&) { return runPRList(*group, *opts, cmd); });
}

}  // namespace tovan::forgejo
