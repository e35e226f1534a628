// The Matrix commands: send, read and account provisioning.
#include "matrix/commands.h"

namespace tovan::matrix {

void registerSendRead(cli::Command& root) {
  auto& send = root.add({.use = "matrix-send <room-id>",
                         .shortHelp = "Send a message to a Matrix room",
                         .args = cli::ArgRule::exactly(1)});
  send.setRun(cli::notImplemented());
  auto& read = root.add({.use = "matrix-read <room-id>",
                         .shortHelp = "Read recent messages from a Matrix room",
                         .args = cli::ArgRule::exactly(1)});
  read.setRun(cli::notImplemented());
}

void registerProvision(cli::Command& root) {
  auto& group = root.add({.use = "matrix", .shortHelp = "Manage Matrix resources (users, tokens, etc.)"});
  auto& provision = group.add({.use = "provision",
                               .shortHelp = "Declaratively provision per-slot Matrix accounts and access tokens"});
  provision.setRun(cli::notImplemented());
}

}  // namespace tovan::matrix
