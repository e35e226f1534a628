// Blocking SIGINT and SIGTERM and waiting for one of them.
#include "support/stop_signals.h"

#include <pthread.h>

namespace tovan::testing {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int StopSignals::wait() const {
  int sig = 0;
  sigwait(&set_, &sig);
  return sig;
}

}  // namespace tovan::testing
