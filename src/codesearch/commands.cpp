// The `codesearch` group: queries against the Sourcebot code-search server.
#include "codesearch/commands.h"

#include <memory>
#include <string>

#include "core/settings.h"

namespace tovan::codesearch {

void registerCommands(cli::Command& root) {
  auto host = std::make_shared<std::string>();
  auto& group = root.add({.use = "codesearch", .shortHelp = "Search code via Sourcebot"});
  group.persistentFlags().stringVar(host, "host", settings().sourcebotHost, "Sourcebot hostname");

  auto& repos = group.add({.use = "repos",
                           .shortHelp = "List repositories indexed by Sourcebot",
                           .args = cli::ArgRule::none()});
  repos.setRun(cli::notImplemented());

  auto& search = group.add({.use = "search <query>",
                            .shortHelp = "Search code across indexed repositories",
                            .args = cli::ArgRule::exactly(1)});
  search.setRun(cli::notImplemented());
}

}  // namespace tovan::codesearch
