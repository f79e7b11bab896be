#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/signals.h"
#include "platform/threads.h"

namespace tintora {

void watch_termination_signals(std::function<void()> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  // A hangup (the terminal closed, or scripts/run passing one on) ends the run as cleanly as Ctrl+C.
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signo);
  // Blocked here and so in every thread started from now on: only the watcher takes them, with sigwait.
  // A handler would run on whichever thread the kernel picks, and ThreadSanitizer holds a signal back
  // until that thread leaves its system call, which for the accept loop may be never.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    throw std::runtime_error(std::string("pthread_sigmask: ") + std::strerror(rc));
  std::thread([set, on_signal = std::move(on_signal)] {
    set_thread_name("signal-watcher");
    for (;;) {
      int signo = 0;
      if (::sigwait(&set, &signo) == 0) on_signal();
    }
  }).detach();
}

}  // namespace tintora
