// Ctrl+C and termination requests from the OS.
#pragma once

#include <functional>

namespace tintora {

/// From now on, an interrupt (Ctrl+C), SIGTERM, a hangup (or, on Windows, a console close) no longer kills
/// the process at once: a watcher thread calls on_signal instead, once per signal. Call once, from the main
/// thread, before it starts any other thread: on POSIX the signals stay blocked in every thread started
/// later, and only the watcher takes them. Child processes start with the default handling again. Throws
/// std::runtime_error when it cannot be set up.
void watch_termination_signals(std::function<void()> on_signal);

}  // namespace tintora
