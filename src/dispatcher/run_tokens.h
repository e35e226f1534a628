// The Matrix tokens of `dispatcher run` as it finds them in its flags, the
// environment and files; public, so that `tovan doctor dispatcher` checks
// the very tokens the service would use.
#pragma once

#include <string>

#include "dispatcher/run_command.h"

namespace tovan::dispatcher {

// --matrix-bot-token, MATRIX_BOT_TOKEN, then ~/.config/tovan/matrix-bot-token
// (trimmed; a missing file gives none).
std::string matrixBotTokenOf(const RunOptions& options);

struct MatrixSyncToken {
  std::string token;             // empty: no sync loop
  bool fromCredentials = false;  // found in credentials.json ("tovan-dispatcher")
};
// --matrix-sync-token, MATRIX_SYNC_TOKEN, then the "tovan-dispatcher" entry
// of credentials.json (any failure to read it gives none).
MatrixSyncToken matrixSyncTokenOf(const RunOptions& options);

}  // namespace tovan::dispatcher
