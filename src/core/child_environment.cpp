// A child's environment and search path (see child_environment.h).
#include "core/child_environment.h"

#include <algorithm>
#include <array>

// Builds the environment of a child process from this process's own. childEnvironment walks
// environ, drops entries that isProgramSecretVariable recognises, rewrites PATH through
// absoluteSearchPath, and applies the caller's entries last, without the secret filter, so they
// win.
extern char** environ;

namespace tovan {

namespace {

constexpr std::array<std::string_view, 5> kSecretVariables = {
    "FORGEJO_TOKEN", "MATRIX_TOKEN", "MATRIX_BOT_TOKEN", "MATRIX_SYNC_TOKEN", "SOURCEBOT_TOKEN",
};

// Without a '=', find gives npos and the whole entry counts as the name.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string joinPath(const std::vector<std::string>& dirs) {
  std::string out;
  for (const auto& dir : dirs) {
    if (!out.empty()) out += ':';
    out += dir;
  }
  return out;
}

}  // namespace

bool isProgramSecretVariable(std::string_view name) {
  if (std::find(kSecretVariables.begin(), kSecretVariables.end(), name) != kSecretVariables.end()) return true;
  if (name.rfind("TOVAN_", 0) != 0) return false;
  return name.find("TOKEN") != std::string_view::npos || name.find("SECRET") != std::string_view::npos ||
         name.find("PASSWORD") != std::string_view::npos;
}

std::vector<std::string> absoluteSearchPath(std::string_view path) {
  std::vector<std::string> dirs;
  while (true) {
    const size_t end = path.find(':');
    // After the last colon end is npos, so substr takes the rest. "/usr/bin::bin:/bin" yields
    // "/usr/bin" and "/bin".
    std::string_view dir = path.substr(0, end);
    if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return dirs;
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = nameOf(entry);
    if (isProgramSecretVariable(name)) continue;
    // The size test makes sure a '=' follows the name, so the substr below starts within the entry
    // or at its end.
    if (name == "PATH" && entry.size() > name.size()) {
      env.push_back("PATH=" + joinPath(absoluteSearchPath(entry.substr(name.size() + 1))));
      continue;
    }
    env.emplace_back(entry);
  }
  for (const auto& entry : extra) {
    std::string_view key = nameOf(entry);
    // Erasing first keeps one entry per name given in extra, even if environ held duplicates.
    std::erase_if(env, [&](const std::string& existing) { return nameOf(existing) == key; });
    env.push_back(entry);
  }
  return env;
}

}  // namespace tovan
