// The `codesearch` group: `repos` lists what Sourcebot has indexed and
// `search` runs one query and prints the matches.
#include "codesearch/commands.h"

#include <memory>
#include <string>
#include <vector>

#include "codesearch/json_output.h"
#include "codesearch/output.h"
#include "codesearch/sourcebot.h"
#include "core/console.h"
#include "core/host_name.h"
#include "core/settings.h"

namespace tovan::codesearch {

namespace {

// Builds the codesearch commands and runs them against a Sourcebot server. registerCommands hands
// over fillCodesearch, which creates the flags and two subcommands and binds them to shared option
// objects. When a subcommand runs, its closure reads the parsed options and calls runRepos or
// runSearch. Both follow the same order: check the host, resolve the token, make the request, then
// print text or JSON. The first failure is returned as an Error, and nothing is printed before the
// answer has arrived in full.
struct SearchOptions {
  std::vector<std::string> repos;
  int matches = 5;
  int context = 0;
  int files = 10;
  bool stats = false;
  bool json = false;
};

// Shared by both subcommands, so the wording must fit a repository list as well as a search
// answer.
constexpr const char* kJsonHelp = "print one JSON document with Sourcebot's field names instead of text";

constexpr const char* kSearchLongHelp = R"(Search code across the repositories indexed by Sourcebot (Zoekt).

The API key is read from SOURCEBOT_TOKEN, or from the file
~/.config/tovan/sourcebot-token.

Query syntax (Zoekt):
  parse_config              plain text, case-insensitive by default
  "connection refused"      an exact phrase
  case:yes ParseConfig      case-sensitive search
  retry_[a-z]+\(            regular expressions (RE2 syntax)
  f:\.proto$ Widget         restrict by file path (a regular expression on the path)
  lang:go handler           restrict by language
  sym:NewWidget             symbol definitions (an exact name, or a prefix)
  repo:widgets config       restrict by repository (--repo does the same)
  foo AND bar, foo OR bar   Boolean operators
  -f:_test\.go              a leading "-" excludes a term
  (foo OR bar) lang:python  parentheses group terms

  Combined:
  lang:rust sym:Widget -f:tests/
  "max retries" f:\.ya?ml$ repo:deploy

Sourcebot requires a match count: with --matches 0 the search asks for up to
100 matches. When the server answers with more files than --files, only the
first --files are printed and the results count as truncated.

Examples:
  tovan codesearch search '"connection refused"'
  tovan codesearch search --repo acme/widgets 'parse_config'
  tovan codesearch search 'lang:go sym:NewWidget'
  tovan codesearch search --matches 2 --files 20 'TODO'
  tovan codesearch search --context 3 'retry_limit'
  tovan codesearch search --stats 'func main')";

// The host check comes first, so a rejected host ends the command before the token is looked up or
// sent anywhere.
Error runRepos(const std::string& host, bool json) {
  if (auto err = checkHostFlag(host)) return err;
  auto token = resolveSourcebotToken();
  if (!token) return token.error();
  auto repos = sourcebotListRepos(sourcebotBaseURL(host), *token);
  if (!repos) return repos.error();
  printOut(json ? reposJson(*repos) : formatRepos(*repos));
  return {};
}

Error runSearch(const std::string& host, const SearchOptions& opts, const std::string& query) {
  if (auto err = checkHostFlag(host)) return err;
  auto token = resolveSourcebotToken();
  if (!token) return token.error();
  // A zero in contextLines or maxFileCount is left out of the request, while a zero match count is
  // replaced by kDefaultMatches, because the server refuses a search without one.
  SearchParams params{.query = query,
                      .repos = opts.repos,
                      .matches = opts.matches,
                      .contextLines = opts.context,
                      .maxFileCount = opts.files};
  auto response = sourcebotSearch(sourcebotBaseURL(host), *token, params);
  if (!response) return response.error();
  // JSON output takes no notice of opts.stats, since that document carries its "stats" object
  // either way.
  if (opts.json) {
    printOut(searchJson(*response, opts.files));
    return {};
  }
  // The file limit is applied again after being sent, because a server may ignore it: if 12 files
  // come back for --files 10, the first 10 are printed and the result counts as truncated. With
  // --files 0 every file is printed.
  printOut(formatSearch(*response, {.maxFiles = opts.files, .stats = opts.stats}));
  return {};
}

void fillCodesearch(cli::Command& group) {
  // The closures below capture these shared_ptrs by value, so the options outlive this function,
  // and they dereference them only when a command runs, after parsing has filled them in.
  auto host = std::make_shared<std::string>();
  // Persistent on the group, so one --host variable serves both subcommands; its default is read
  // from the settings when this function runs.
  group.persistentFlags().stringVar(host, "host", settings().sourcebotHost, "Sourcebot hostname");

  auto& repos = group.add({.use = "repos",
                           .shortHelp = "List repositories indexed by Sourcebot",
                           .args = cli::ArgRule::none()});
  auto reposAsJson = std::make_shared<bool>(false);
  repos.flags().boolVar(reposAsJson, "json", false, kJsonHelp);
  repos.setRun([host, reposAsJson](cli::Command&, const cli::Args&) { return runRepos(*host, *reposAsJson); });

  auto opts = std::make_shared<SearchOptions>();
  auto& search = group.add({.use = "search <query>",
                            .shortHelp = "Search code across indexed repositories",
                            .longHelp = kSearchLongHelp,
                            .args = cli::ArgRule::exactly(1)});
  auto& flags = search.flags();
  // Not defaulted to TOVAN_REPO: that would narrow every search to one repository unasked.
  flags.stringArrayVar(opts, &SearchOptions::repos, "repo",
                       "restrict search to this repo (may be repeated; default: every indexed repository, "
                       "not $TOVAN_REPO)");
  // The defaults 5, 0 and 10 repeat the initialisers in SearchOptions, so change both places
  // together.
  flags.intVar(opts, &SearchOptions::matches, "matches", 5, "max matching chunks per file");
  flags.intVar(opts, &SearchOptions::context, "context", 0, "lines of context around each match");
  flags.intVar(opts, &SearchOptions::files, "files", 10, "max number of files to return");
  flags.boolVar(opts, &SearchOptions::stats, "stats", false,
                "print search statistics (match count, duration, exhaustiveness)");
  flags.boolVar(opts, &SearchOptions::json, "json", false, kJsonHelp);
  // ArgRule::exactly(1) is what makes args.at(0) valid here; a query with spaces has to arrive as
  // one quoted argument.
  search.setRun(
      [host, opts](cli::Command&, const cli::Args& args) { return runSearch(*host, *opts, args.at(0)); });
}

}  // namespace

// Only the name and short help are given here; the subcommands, their flags and the settings
// lookup wait until fillCodesearch is called.
void registerCommands(cli::Command& root) {
  root.addLazily({.use = "codesearch", .shortHelp = "Search code via Sourcebot"}, fillCodesearch);
}

}  // namespace tovan::codesearch
