// ProvingListener: a slot's wakeup listener on loopback that answers the
// identity check as the real one does: its name on /healthz and, when it
// has a fleet secret, the proof of the dispatcher's challenge under that
// name (see identity/slot_proof.h). Name and secret are chosen per test, so
// a listener can call itself by another name or hold another secret.
#pragma once

#include <string>

#include "support/stand_in_server.h"

namespace tovan::testing {

class ProvingListener {
 public:
  // `secret` empty: no proof is given (a listener without a fleet secret).
  ProvingListener(std::string calledName, std::string secret);
  std::string baseURL() const { return server.baseURL(); }

  StandInServer server;
};

}  // namespace tovan::testing
