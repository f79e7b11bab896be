// Starting other programs: always from an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace tintora {

/// Starts argv[0] (looked up on PATH when it has no directory part) with argv[1..] as its arguments and
/// does not wait for it. The child shares this console (standard input, output and error) and the
/// environment, but no other open file or socket, and starts with default signal handling. A background
/// reaper collects its exit, so no zombie is left. Safe from any thread.
/// Throws std::invalid_argument for an empty argv, std::runtime_error naming the program and the OS's
/// reason when it cannot be started (not found, not executable).
void spawn_detached(const std::vector<std::string>& argv);

/// The path of program as the OS would find it to start it: program itself when it holds a directory part
/// and is an executable file, else the first executable file of that name in a PATH directory (on Windows
/// also trying ".exe"). Empty when there is none. Never throws.
std::string find_on_path(const std::string& program);

}  // namespace tintora
