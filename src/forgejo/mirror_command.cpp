// `tovan forgejo mirror-repo <remote-url>`: asks Forgejo to create a pull
// mirror of an outside repository and prints the entry for the code-search
// configuration.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/host_name.h"
#include "core/quote.h"
#include "core/settings.h"
#include "forgejo/commands.h"
#include "forgejo/console.h"
#include "forgejo/mirror_api.h"
#include "identity/tokens.h"

namespace tovan::forgejo {

namespace {

// Asks Forgejo to copy an outside repository and keep it in step, then prints the new address and
// a configuration entry. registerMirrorRepo adds the command to the group it is given, binds the
// flags to a shared options object and installs runMirror with the single argument as the URL.
// runMirror finishes its checks and settles the name before it sends the one migration request;
// output follows only on success.
struct MirrorOptions {
  std::string host;
  std::string owner;
  std::string name;
  bool makePrivate = false;
  std::string interval;
};

constexpr const char* kMirrorLongHelp =
    R"(Create a mirrored repository in Forgejo that tracks an external git URL.

Forgejo polls the remote every --mirror-interval and syncs new commits
automatically. The mirror can then be added to the code-search (Sourcebot)
configuration for indexing: after mirroring, add the repository name to the
repos list of the Sourcebot deployment's configmap in the monorepo and apply
it.

Examples:
  tovan forgejo mirror-repo https://github.com/example/example-sdk.git --owner ozrick --name example-sdk
  tovan forgejo mirror-repo https://github.com/sourcebot-dev/sourcebot.git --owner ozrick --private)";

Error runMirror(const MirrorOptions& opts, const std::string& url) {
  if (auto err = checkHostFlag(opts.host)) return err;
  // The host check has to come first, because the host is used here to look up a token and again
  // below to build the request's address. resolveToken is called directly, whereas the comment and
  // issue commands hand it to resolveSlotFirstToken.
  auto token = resolveToken(opts.host);
  if (!token) return token.error();
  std::string name = opts.name.empty() ? mirrorNameFromURL(url) : opts.name;
  // The flag's default is "" and it isn't marked required, so this test is what makes --owner
  // mandatory. It runs after the token lookup, so when both are missing the token error is the one
  // reported.
  if (opts.owner.empty()) return Error::usage("--owner is required");
  // The URL and the interval are passed on as typed; a malformed interval is found by the server,
  // not here.
  auto answer = forgejoMirrorRepo({.baseURL = "https://" + opts.host,
                                   .token = *token,
                                   .remoteURL = url,
                                   .repoName = name,
                                   .owner = opts.owner,
                                   .mirror = true,
                                   .interval = opts.interval,
                                   .makePrivate = opts.makePrivate});
  if (!answer) return answer.error();
  printOut(fmt::format("Mirrored: {}\nAdd to sourcebot configmap: {}\n", answer->htmlURL, quote("ozrick/" + name)));
  return {};
}

}  // namespace

void registerMirrorRepo(cli::Command& forgejoGroup) {
  auto opts = std::make_shared<MirrorOptions>();
  auto& mirror = forgejoGroup.add({.use = "mirror-repo <remote-url>",
                                   .shortHelp = "Create a live Forgejo mirror of an external repository",
                                   .longHelp = kMirrorLongHelp,
                                   .args = cli::ArgRule::exactly(1)});
  auto& flags = mirror.flags();
  flags.stringVar(opts, &MirrorOptions::host, "host", settings().forgejoHost, "Forgejo hostname");
  flags.stringVar(opts, &MirrorOptions::owner, "owner", "", "Forgejo owner for the new repo (required)");
  flags.stringVar(opts, &MirrorOptions::name, "name", "", "Repo name on Forgejo (default: inferred from URL)");
  flags.boolVar(opts, &MirrorOptions::makePrivate, "private", false, "Make the mirrored repo private");
  flags.stringVar(opts, &MirrorOptions::interval, "mirror-interval", "8h0m0s", "How often to sync from the remote");
  // args[0] exists because the command's rule demands exactly one argument.
  mirror.setRun([opts](cli::Command&, const cli::Args& args) { return runMirror(*opts, args[0]); });
}

}  // namespace tovan::forgejo
