#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/signals.h"
#include "platform/threads.h"

namespace tintora {
namespace {

int signal_pipe[2] = {-1, -1};

// Only async-signal-safe work here: the watcher thread does the rest.
void on_signal_received(int signo) {
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void watch_termination_signals(std::function<void()> on_signal) {
  if (::pipe(signal_pipe) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  ::fcntl(signal_pipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(signal_pipe[1], F_SETFD, FD_CLOEXEC);
  std::thread([on_signal = std::move(on_signal)] {
    set_thread_name("signal-watcher");
    for (;;) {
      char byte;
      const ssize_t n = ::read(signal_pipe[0], &byte, 1);
      if (n == 1) {
        on_signal();
      } else if (n < 0 && errno != EINTR) {
        return;
      }
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal_received;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // A hangup (the terminal closed, or scripts/run passing one on) ends the run as cleanly as Ctrl+C.
  for (int signo : {SIGINT, SIGTERM, SIGHUP})
    if (::sigaction(signo, &action, nullptr) != 0)
      throw std::runtime_error(std::string("sigaction: ") + std::strerror(errno));
}

}  // namespace tintora
