// Where `dispatcher run` finds its Matrix tokens (see run_tokens.h).
#include "dispatcher/run_tokens.h"

#include "core/file.h"
#include "core/settings.h"
#include "dispatcher/trim_space.h"
#include "identity/credentials.h"

namespace tovan::dispatcher {

// Finds each Matrix token by trying the flag, then the environment, then a file, and stops at the
// first non-empty value. An empty flag or variable counts as not given, and a failed read gives an
// empty token instead of an error.
std::string matrixBotTokenOf(const RunOptions& o) {
  if (!o.matrixBotToken.empty()) return o.matrixBotToken;
  if (std::string env = getEnv("MATRIX_BOT_TOKEN"); !env.empty()) return env;
  auto file = readFile(getEnv("HOME") + "/.config/tovan/matrix-bot-token");
  return file ? std::string(trimSpace(*file)) : std::string();
}

MatrixSyncToken matrixSyncTokenOf(const RunOptions& o) {
  if (!o.matrixSyncToken.empty()) return {o.matrixSyncToken, false};
  if (std::string env = getEnv("MATRIX_SYNC_TOKEN"); !env.empty()) return {env, false};
  auto all = loadAllCredentials();
  if (!all) return {};
  auto entry = all->find(kDispatcherCredentialsKey);
  if (entry == all->end() || entry->second.matrixToken.empty()) return {};
  // Only this path sets fromCredentials, so a caller can tell a stored token from a given one.
  return {entry->second.matrixToken, true};
}

}  // namespace tovan::dispatcher
