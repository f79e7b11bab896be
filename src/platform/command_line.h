// Building a Windows command line from an argument vector. Plain text work, compiled on every OS so that
// the quoting is tested where the tests run.
#pragma once

#include <string>
#include <vector>

namespace tintora {

/// arg quoted so that the Microsoft C runtime's argument parser (CommandLineToArgvW, MSVCRT's argv) gives
/// it back unchanged as one argument: unchanged when it is non-empty and holds no blank, tab, line break or
/// double quote; otherwise between double quotes, with each embedded quote escaped and the backslashes
/// before a quote or before the closing quote doubled.
std::string quote_windows_argument(const std::string& arg);

/// The arguments quoted one by one and joined by single blanks: the lpCommandLine of CreateProcessW.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace tintora
