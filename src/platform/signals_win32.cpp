#include <windows.h>

#include <stdexcept>
#include <utility>

#include "platform/signals.h"

namespace tintora {
namespace {

std::function<void()> handler;  // set once before the console handler is installed

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The console runs this on a thread of its own, like the POSIX watcher thread.
      handler();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void watch_termination_signals(std::function<void()> on_signal) {
  handler = std::move(on_signal);
  if (!SetConsoleCtrlHandler(on_console_event, TRUE))
    throw std::runtime_error("SetConsoleCtrlHandler failed: " + std::to_string(GetLastError()));
}

}  // namespace tintora
