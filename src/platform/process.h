// Starting other programs: always from an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace tintora {

/// Starts argv[0] (looked up on PATH when it has no directory part) with the given arguments, sharing
/// this console, and does not wait for it; a background reaper collects its exit so no zombie is left.
/// Throws std::runtime_error when the program cannot be started (not found, not executable).
void spawn_detached(const std::vector<std::string>& argv);

/// The full path of program found on PATH, or empty when there is none.
std::string find_on_path(const std::string& program);

}  // namespace tintora
