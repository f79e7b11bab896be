// The OS's printers: which are installed, and starting the program that hands a document to one. Which
// command prints is decided by services/printer_service; this layer only asks the OS and starts what it is
// given.
#pragma once

#include <string>
#include <vector>

namespace tintora {

/// The print system this build talks to; printer_service builds the hand-off command for it.
enum class PrintSystem {
  cups,             ///< Linux: the CUPS scheduler, printed to with `lp`
  windows_spooler,  ///< Windows: the print spooler, printed to with SumatraPDF
};

/// The print system of this build. Never throws.
PrintSystem platform_print_system();

/// The names of the installed printers, in the order the print system gives them, neither filtered nor
/// sorted; empty when none is installed.
/// Linux: the CUPS destinations of the server that CUPS_SERVER (host:port or a socket path) or client.conf
/// names, read anew on each call; a user's lpoptions instance appears as "printer/instance". A server that
/// does not answer gives up after a few seconds rather than blocking.
/// Windows: pName of each PRINTER_INFO_1 that EnumPrinters(PRINTER_ENUM_LOCAL) returns, as UTF-8.
/// Safe from any thread. Throws std::runtime_error with the server (Linux) and the system's message when the
/// print system cannot be asked.
std::vector<std::string> platform_list_printers();

/// Starts argv (argv[0] looked up on PATH when it has no directory part) without a shell and without
/// waiting; the child shares this console and is reaped in the background. Safe from any thread.
/// Throws what spawn_detached throws: std::invalid_argument for an empty argv, std::runtime_error naming
/// the program when it cannot be started (missing, not executable).
void platform_print(const std::vector<std::string>& argv);

}  // namespace tintora
