// Benchmark hosts serve until wrk's runner stops them: block SIGINT and SIGTERM and wait for one.
#pragma once

#include <signal.h>

namespace benchsupport {

// Returns the signal that arrived.
inline int WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

}  // namespace benchsupport
