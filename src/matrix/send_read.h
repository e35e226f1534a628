// `tovan matrix-send <room>` and `tovan matrix-read <room>`: the options and
// run functions behind the commands.
#pragma once

#include <ostream>
#include <string>

#include "core/error.h"

namespace tovan::matrix {

struct SendOptions {
  std::string homeserver;
  std::string body;
  bool fromStdin = false;
};

struct ReadOptions {
  std::string homeserver;
  int limit = 50;
};

// The body is checked before the token is looked up.
Error runMatrixSend(const SendOptions& options, const std::string& room, std::ostream& out);
Error runMatrixRead(const ReadOptions& options, const std::string& room, std::ostream& out);

}  // namespace tovan::matrix
