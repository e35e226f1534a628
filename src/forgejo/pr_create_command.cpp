// `tovan pr create`: opens a pull request from the current (or given) branch
// and prints its number, title and web address.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/file.h"
#include "core/json.h"
#include "core/process.h"
#include "forgejo/console.h"
#include "forgejo/pr_subcommands.h"
#include "forgejo/pull_request.h"
#include "forgejo/rest.h"
#include "forgejo/text.h"

namespace tovan::forgejo {

namespace {

// Opens a pull request and prints what the server returned for it. addPRCreate binds the flags and
// installs runPRCreate, which gets the address, repository and token from prContext, then settles
// the head branch and the body text before posting. The group options are shared with the other pr
// subcommands, while the options here belong to this command alone.
struct PRCreateOptions {
  std::string title;
  std::string body;
  std::string bodyFile;
  bool fromStdin = false;
  std::string base;
  std::string head;
};

constexpr const char* kPRCreateLongHelp =
    R"(Create a pull request on Forgejo.

The token is discovered automatically from the current slot's saved
credentials, the FORGEJO_TOKEN environment variable, or the tea
configuration, so per-slot identities work without extra flags.

Examples:
  tovan pr create --title "Fix flaky upload test" --body "Retries the upload step." --head fix/flaky-upload
  tovan pr create --title "Add search page" --stdin < pr-body.md)";

// Asks git in the current directory and trims the line feed that ends its output. The wrapped
// error mentions --head because the function is needed only when that flag is empty.
Result<std::string> currentBranch() {
  ProcessResult git = runProcess({"git", "branch", "--show-current"});
  if (git.error) return Error::wrap("--head not set and could not determine current branch", git.error);
  return std::string(trimSpace(git.out));
}

// The first of --stdin, --body-file and --body; combinations are no error.
Result<std::string> pullRequestBody(const PRCreateOptions& opts) {
  // Once a source is chosen its result is final: empty standard input gives an empty body and
  // doesn't fall back to --body-file or --body.
  if (opts.fromStdin) {
    auto input = readStandardInput();
    if (!input) return Error::wrap("reading stdin", input.error());
    return input;
  }
  if (!opts.bodyFile.empty()) {
    auto content = readFile(opts.bodyFile);
    if (!content) return Error::wrap(fmt::format("reading {}", opts.bodyFile), content.error());
    return content;
  }
  return opts.body;
}

Error runPRCreate(const PRGroupOptions& group, const PRCreateOptions& opts, const cli::Command& cmd) {
  auto ctx = prContext(group, cmd);
  if (!ctx) return ctx.error();
  // The branch is settled before the body is read, so a git failure is reported without consuming
  // standard input.
  std::string head = opts.head;
  if (head.empty()) {
    auto branch = currentBranch();
    if (!branch) return branch.error();
    head = std::move(*branch);
  }
  auto body = pullRequestBody(opts);
  if (!body) return body.error();

  // Building the request as a Json value leaves the escaping of quotes and line feeds in the title
  // and body to the serializer.
  Json request = {{"title", opts.title}, {"body", *body}, {"head", head}, {"base", opts.base}};
  auto answer = forgejoPost(ctx->baseURL, fmt::format("repos/{}/pulls", ctx->repo()), ctx->token, toJson(request));
  if (!answer) return answer.error();
  // forgejoPost hands back the answer with its status, so a refusal by the server is not caught by
  // the test above. Only 201 (Created) counts as success; even a 200 ends in an error.
  if (answer->status != 201) {
    // The status goes to statusRefusal as a number beside the message. A 422, for example, reads
    // "create PR: HTTP 422: " and then the trimmed answer.
    return ctx->unknownRepositoryOr(
        statusRefusal(answer->status, fmt::format("create PR: HTTP {}: {}", answer->status, trimSpace(answer->body))));
  }
  // The server has already answered 201 here, so a parsing error doesn't mean that no pull request
  // was created; running the command again could ask for a second one.
  auto pr = decodePullRequest(answer->body);
  if (!pr) return Error::wrap("parsing response", pr.error());
  printOut(fmt::format("#{} {}\n{}\n", pr->number, pr->title, pr->htmlURL));
  return {};
}

}  // namespace

void addPRCreate(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group) {
  auto opts = std::make_shared<PRCreateOptions>();
  auto& create = pr.add({.use = "create", .shortHelp = "Create a pull request", .longHelp = kPRCreateLongHelp});
  auto& flags = create.flags();
  flags.stringVar(opts, &PRCreateOptions::title, "title", "", "PR title (required)");
  flags.stringVar(opts, &PRCreateOptions::body, "body", "", "PR body text");
  flags.stringVar(opts, &PRCreateOptions::bodyFile, "body-file", "", "read PR body from file");
  flags.boolVar(opts, &PRCreateOptions::fromStdin, "stdin", false, "read PR body from stdin");
  flags.stringVar(opts, &PRCreateOptions::base, "base", "main", "base branch");
  flags.stringVar(opts, &PRCreateOptions::head, "head", "", "head branch (default: current branch)");
  // runPRCreate doesn't test the title itself, so this mark is the only guard in the command
  // against leaving the flag out.
  flags.markRequired("title");
  create.setRun([group, opts](cli::Command& cmd, const cli::Args&) { return runPRCreate(*group, *opts, cmd); });
}

}  // namespace tovan::forgejo
