// A listener that proves (or fails to prove) the fleet secret.
#include "support/proving_listener.h"

#include "identity/slot_proof.h"

namespace tovan::testing {

// Answers the identity check on /healthz, adding a proof only when there is both a secret and a
// challenge to prove it on. The server is already started when the constructor returns.
ProvingListener::ProvingListener(std::string calledName, std::string secret) {
  // Captured by value, because the responder outlives the constructor's parameters.
  server.on("GET", "/healthz", [calledName, secret](const RecordedRequest& r) {
    StandInResponse answer{200, {{"Content-Type", "application/json"}}, R"({"slot":")" + calledName + R"(","status":"ok"})"};
    const std::string challenge = r.header(kChallengeHeader);
    if (!secret.empty() && !challenge.empty()) {
      answer.headers.push_back({std::string(kProofHeader), slotProof(secret, challenge, calledName)});
    }
    return answer;
  });
  server.on("POST", "/wakeup", StandInServer::reply(200, ""));
  server.start();
}

}  // namespace tovan::testing
