// The OS's printers: which are installed, and starting the program that hands a document to one. Which
// command prints is decided by services/printer_service; this layer only asks the OS and starts what it is
// given.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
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

/// How long a hand-off may take before it counts as refused.
constexpr std::chrono::seconds HAND_OFF_TIMEOUT{30};

/// Runs the hand-off command argv (argv[0] looked up on PATH when it has no directory part) without a
/// shell, waits for it up to timeout and returns what it wrote (standard output and error merged).
/// Safe from any thread. Throws std::invalid_argument for an empty argv; std::runtime_error naming the
/// program when it cannot be started; std::runtime_error with its own trimmed output (or its exit status
/// when it wrote nothing) when it exits non-zero; and one saying it did not answer within the time-out,
/// after ending it, when it runs longer.
std::string platform_print(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = HAND_OFF_TIMEOUT);

/// Where the print system has a job, as far as the shop cares.
enum class SpoolerJobState {
  waiting,    ///< accepted, not printing yet (pending, held, or its queue is stopped)
  printing,   ///< processing
  completed,  ///< the printer has printed it
  failed,     ///< aborted by the printer or canceled by someone
  unknown,    ///< the print system does not know the job (any more)
};

/// What the print system says of one job.
struct SpoolerJob {
  SpoolerJobState state = SpoolerJobState::unknown;
  int sheets_completed = 0;  ///< sheets out of the printer so far; 0 when not reported
  std::string message;       ///< the print system's own words on the job or its printer; may be empty
  /// Created but its document has not all arrived (CUPS job-incoming): a job whose sender is gone never
  /// prints.
  bool incoming = false;
};

/// What the print system says of one printer: its problem words ("media-empty", "offline", ...) without
/// the severity suffixes, whether its queue is stopped, and its state message.
struct PrinterCondition {
  std::vector<std::string> reasons;
  bool stopped = false;
  bool accepting = true;
  std::string message;
};

/// The print system's job id in the hand-off's output, when it gives one (lp: "request id is Q-12 (...)").
/// Never throws.
std::optional<int> platform_spooler_job_id(const std::string& hand_off_output);

/// Asks the print system about job_id on printer. A job it does not know is SpoolerJobState::unknown.
/// Linux: one IPP Get-Job-Attributes request to the server CUPS_SERVER names, giving up after a few
/// seconds. Windows: always unknown (the hand-off gives no job id there).
/// Safe from any thread. Throws std::runtime_error when the print system cannot be asked.
SpoolerJob platform_job_status(const std::string& printer, int job_id);

/// The id of the job named title on printer, looked up among all the print system keeps (finished jobs
/// too); no value when it has none. The newest such job when there are several.
/// Linux: one IPP Get-Jobs request to the server CUPS_SERVER names, giving up after a few seconds.
/// Windows: always no value (the hand-off gives no job id there).
/// Safe from any thread. Throws std::runtime_error when the print system cannot be asked (the scheduler
/// is down or does not answer).
std::optional<int> platform_find_job(const std::string& printer, const std::string& title);

/// Cancels job_id on printer, so a job that will never print (one left waiting for its document) leaves the
/// print system now. A job the print system does not know, or one that has ended already, is left as it is.
/// Linux: one IPP Cancel-Job request to the server CUPS_SERVER names, giving up after a few seconds.
/// Windows: does nothing (the hand-off gives no job id there, so no such job is ever found).
/// Safe from any thread. Throws std::runtime_error when the print system cannot be asked or refuses.
void platform_cancel_job(const std::string& printer, int job_id);

/// One job of a print system's job list: its id, and its name where the list gave it.
struct ListedJob {
  int id = 0;
  std::optional<std::string> name;
};

/// The newest of jobs named title. A job listed without its name (CUPS leaves job-name out of Get-Jobs
/// for some finished jobs) is asked about through name_of, newest first, only while it could be newer
/// than the newest match; name_of throws what the ask throws.
std::optional<int> newest_job_named(const std::vector<ListedJob>& jobs, const std::string& title,
                                    const std::function<std::optional<std::string>(int)>& name_of);

/// Asks the print system about printer. Linux: one IPP Get-Printer-Attributes request. Windows: the
/// printer's status flags (GetPrinter level 2) in the same words.
/// Safe from any thread. Throws std::runtime_error when the print system cannot be asked (no such printer
/// included).
PrinterCondition platform_printer_condition(const std::string& printer);

}  // namespace tintora
