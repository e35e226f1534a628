// The run functions of `matrix-send` and `matrix-read`.
#include "matrix/send_read.h"

#include "core/console.h"
#include "identity/tokens.h"
#include "matrix/room_api.h"

namespace tovan::matrix {

// Checks the input of the two one-shot commands, resolves the access token and passes both to the
// room requests, whose error is returned unchanged. Sending settles the message body first, from
// the flag or from standard input.
Error runMatrixSend(const SendOptions& o, const std::string& room, std::ostream& out) {
  // Tested before standard input is read, so conflicting flags fail at once instead of waiting for
  // input.
  if (o.fromStdin && !o.body.empty()) return Error::usage("--body and --stdin are mutually exclusive");
  std::string body = o.body;
  if (o.fromStdin) {
    auto input = readStandardInput();
    if (!input) return Error::wrap("reading stdin", input.error());
    body = std::move(*input);
  }
  if (body.empty()) return Error::make("message body is empty; use --body or --stdin");
  auto token = resolveMatrixToken();
  if (!token) return token.error();
  return matrixSendMessage(o.homeserver, *token, room, body, out);
}

Error runMatrixRead(const ReadOptions& o, const std::string& room, std::ostream& out) {
  auto token = resolveMatrixToken();
  if (!token) return token.error();
  return matrixGetMessages(o.homeserver, *token, room, o.limit, out);
}

}  // namespace tovan::matrix
