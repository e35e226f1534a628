// The build's identity, from the header generated at every build (see
// cmake/build_info.cmake); only this file includes it.
#include "cli/version.h"
#include "core/console.h"

#include <fmt/format.h>

#include <memory>

#ifdef TOVAN_BUILD_INFO_HEADER
#include TOVAN_BUILD_INFO_HEADER
#endif
#ifndef TOVAN_VERSION
#define TOVAN_VERSION "unknown"
#define TOVAN_COMMIT "unknown"
#define TOVAN_BUILD_TYPE "unspecified"
#endif

namespace tovan::cli {

std::string versionLine() {
  return fmt::format("tovan {} (commit {}, {} build)", TOVAN_VERSION, TOVAN_COMMIT, TOVAN_BUILD_TYPE);
}

void addVersionCommand(Command& root) {
  auto& version = root.add({.use = "version",
                            .shortHelp = "Print the version, commit and build type of tovan",
                            .args = ArgRule::none()});
  version.setRun([](Command&, const Args&) -> Error {
    printOut(versionLine() + "\n");
    return {};
  });
  // Shown in the root's help; main runs `version` for it.
  root.flags().boolVar(std::make_shared<bool>(false), "version", false, "version for tovan");
}

}  // namespace tovan::cli
