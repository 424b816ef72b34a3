#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include "platform/thread.h"

namespace korvel::platform {

void OnInterrupt(std::function<void()> on_interrupt) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  StartDetachedThread([set, fn = std::move(on_interrupt)] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) fn();
  });
}

}  // namespace korvel::platform
