// The program's only contact with printers: listing the installed ones and handing a finished PDF to one.
// The hand-off command is built here, by plain functions; platform/printers only asks the OS and starts it.
// Holds no state: every function is safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/printers.h"

namespace tintora {

/// The first SumatraPDF.exe that is a file, looked for in this order: the resources folder (the one the
/// installation ships), beside the program (base_dir), then "SumatraPDF" below each of program_folders
/// (an installation of SumatraPDF's own). None found: the resources folder's, whose absence shows when a
/// job is handed off. Reads paths(); never throws.
std::filesystem::path find_sumatra(const std::vector<std::filesystem::path>& program_folders);

/// find_sumatra over the system's installed_program_folders().
std::filesystem::path sumatra_path();

/// SumatraPDF's -print-settings text: copies in decimal and "x", then ",duplex" when duplex is exactly
/// "DOUBLE" ("1x", "3x,duplex"). Copies are not checked: 0 gives "0x".
std::string print_settings_text(int copies, const std::string& duplex);

/// sumatra_path(), "-print-to", printer, "-print-settings", the settings text, pdf: one element each.
std::vector<std::string> sumatra_command(const std::string& pdf, const std::string& printer, int copies,
                                         const std::string& duplex);

/// "lp", "-d", printer, "-n", copies, then "-t", title unless it is empty, then "-o",
/// "sides=two-sided-long-edge" when duplex is exactly "DOUBLE", then "--", pdf (so a path that starts
/// with '-' stays a file name).
std::vector<std::string> lp_command(const std::string& pdf, const std::string& printer, int copies,
                                    const std::string& duplex, const std::string& title = "");

/// The hand-off command for a print system: lp_command for CUPS, sumatra_command for the Windows spooler
/// (which names no job).
std::vector<std::string> hand_off_command(PrintSystem system, const std::string& pdf,
                                          const std::string& printer, int copies, const std::string& duplex,
                                          const std::string& title = "");

/// The name a job's hand-off gives the spooler's job, so that a restart can find it: "tintora-" and the
/// job id.
std::string spooler_job_title(const std::string& job_id);

/// The installed printers' names in the print system's order, for the owner to choose from.
/// Throws std::runtime_error when the print system cannot be asked (see platform_list_printers).
std::vector<std::string> list_printers();

/// Hands pdf_path to printer_name (lp on Linux, SumatraPDF on Windows), waits for the print system's answer
/// (at most HAND_OFF_TIMEOUT) and returns the spooler's job id when it gives one (lp does; SumatraPDF's
/// exit code is all Windows tells). color_mode is accepted and never passed on: colour is chosen by the
/// choice of printer. Safe from any thread.
/// Throws std::runtime_error when the hand-off is refused: with the print system's own message (a queue
/// that rejects jobs, an unknown printer, a non-zero exit), on the time-out, or naming the program when it
/// cannot be started (SumatraPDF missing from the resources folder, lp not on PATH).
/// title names the spooler's job (see lp_command).
std::optional<int> print_pdf_to_printer(const std::string& pdf_path, const std::string& printer_name,
                                        int copies = 1, const std::string& duplex = "SINGLE",
                                        const std::optional<std::string>& color_mode = std::nullopt,
                                        const std::string& title = "");

/// The spooler's id of the job named spooler_job_title(job_id) on printer; no value when the print system
/// has none. Throws what platform_find_job throws (the print system cannot be asked).
std::optional<int> find_spooler_job(const std::string& printer, const std::string& job_id);

/// What the print system says of the job it gave job_id on printer. Throws what platform_job_status throws.
SpoolerJob spooler_job_status(const std::string& printer, int job_id);

/// Cancels the job the print system gave job_id on printer (one that will never print). Throws what
/// platform_cancel_job throws.
void cancel_spooler_job(const std::string& printer, int job_id);

/// What the print system says of printer. Throws what platform_printer_condition throws.
PrinterCondition printer_condition(const std::string& printer);

/// The printer's problems in the shop's words, in a fixed order, for the dashboard ("Out of paper",
/// "Stopped: closed for lunch"); empty when nothing stops it printing. Reasons that do not keep paper from
/// coming out are left out. Never throws.
std::vector<std::string> printer_problem_words(const PrinterCondition& condition);

}  // namespace tintora
