/*
 * Turns a print request into a command line for the host's print system and passes it to the
 * platform layer, which runs it. print_pdf_to_printer picks the system, has hand_off_command build
 * the arguments, and reads a job id from the output where the system gives one. That id then
 * serves the status and cancel calls, while find_spooler_job recovers it from the job's title.
 * printer_problem_words is separate: it turns a reported condition into short texts for people.
 */
#include "services/printer_service.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/config.h"
#include "base/paths.h"
#include "platform/system.h"

namespace tintora {

namespace {

constexpr const char* DUPLEX_DOUBLE = "DOUBLE";

// The match is exact and case-sensitive, so "double" or an empty string prints single-sided.
bool is_double_sided(const std::string& duplex) {
  return duplex == DUPLEX_DOUBLE;
}

}  // namespace

std::filesystem::path find_sumatra(const std::vector<std::filesystem::path>& program_folders) {
  constexpr const char* PROGRAM = "SumatraPDF.exe";
  std::vector<std::filesystem::path> candidates = {paths().resources_dir / PROGRAM,
                                                   paths().base_dir / PROGRAM};
  // Installed copies go last, so one placed with the program wins over them.
  for (const auto& folder : program_folders) candidates.push_back(folder / "SumatraPDF" / PROGRAM);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // The error_code overload turns an unreadable location into "not here", so the search goes on
    // to the next candidate.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  // The list is never empty, because the two fixed candidates are there even when program_folders
  // is empty.
  return candidates.front();
}

// Searches the disk on each call, so a copy installed while the program runs is found by the next
// job.
std::filesystem::path sumatra_path() {
  return find_sumatra(installed_program_folders());
}

std::string print_settings_text(int copies, const std::string& duplex) {
  return std::to_string(copies) + "x" + (is_double_sided(duplex) ? ",duplex" : "");
}

std::vector<std::string> sumatra_command(const std::string& pdf, const std::string& printer, int copies,
                                         const std::string& duplex) {
  return {utf8_text(sumatra_path()),           "-print-to", printer, "-print-settings",
          print_settings_text(copies, duplex), pdf};
}

// For example, two double-sided copies of /tmp/a.pdf on "Front" titled "tintora-7" give: lp -d
// Front -n 2 -t tintora-7 -o sides=two-sided-long-edge -- /tmp/a.pdf. Options must come before
// "--", as everything after it is read as a file name.
std::vector<std::string> lp_command(const std::string& pdf, const std::string& printer, int copies,
                                    const std::string& duplex, const std::string& title) {
  std::vector<std::string> argv = {"lp", "-d", printer, "-n", std::to_string(copies)};
  if (!title.empty()) argv.insert(argv.end(), {"-t", title});
  if (is_double_sided(duplex)) argv.insert(argv.end(), {"-o", "sides=two-sided-long-edge"});
  argv.insert(argv.end(), {"--", pdf});
  return argv;
}

std::vector<std::string> hand_off_command(PrintSystem system, const std::string& pdf,
                                          const std::string& printer, int copies, const std::string& duplex,
                                          const std::string& title) {
  switch (system) {
    case PrintSystem::cups:
      return lp_command(pdf, printer, copies, duplex, title);
    case PrintSystem::windows_spooler:
      return sumatra_command(pdf, printer, copies, duplex);
  }
  // Reached only by a value that no case handles; without it the function would end without a
  // result.
  throw std::logic_error("hand_off_command: unknown print system");
}

// Hand-off and lookup must agree on this text. print_pdf_to_printer uses its title as given, so a
// caller who wants find_spooler_job to work later must pass this function's result.
std::string spooler_job_title(const std::string& job_id) {
  return "tintora-" + job_id;
}

std::vector<std::string> list_printers() {
  return platform_list_printers();
}

std::optional<int> print_pdf_to_printer(const std::string& pdf_path, const std::string& printer_name,
                                        int copies, const std::string& duplex,
                                        const std::optional<std::string>& /*color_mode*/,
                                        const std::string& title) {
  const PrintSystem system = platform_print_system();
  const std::string output =
      platform_print(hand_off_command(system, pdf_path, printer_name, copies, duplex, title));
  // No value here still means the hand-off succeeded, as failures arrive as exceptions. Only the
  // output of CUPS is searched for an id.
  if (system != PrintSystem::cups) return std::nullopt;
  return platform_spooler_job_id(output);
}

std::optional<int> find_spooler_job(const std::string& printer, const std::string& job_id) {
  return platform_find_job(printer, spooler_job_title(job_id));
}

SpoolerJob spooler_job_status(const std::string& printer, int job_id) {
  return platform_job_status(printer, job_id);
}

void cancel_spooler_job(const std::string& printer, int job_id) {
  platform_cancel_job(printer, job_id);
}

PrinterCondition printer_condition(const std::string& printer) {
  return platform_printer_condition(printer);
}

std::vector<std::string> printer_problem_words(const PrinterCondition& condition) {
  // The IPP reason keywords (RFC 8011 and PWG 5100.9) that mean no paper comes out, and how a shop says it.
  static const std::pair<const char*, const char*> WORDS[] = {
      {"media-empty", "Out of paper"},
      {"media-needed", "Out of paper"},
      {"media-jam", "Paper jam"},
      {"toner-empty", "Out of toner"},
      {"marker-supply-empty", "Out of ink or toner"},
      {"door-open", "Door open"},
      {"cover-open", "Cover open"},
      {"input-tray-missing", "Paper tray missing"},
      {"offline", "Offline"},
      {"shutdown", "Switched off"},
  };
  std::vector<std::string> words;
  // Several reasons share one text, so repeats are dropped: "media-empty" with "media-needed"
  // shows "Out of paper" once.
  auto add = [&words](const std::string& word) {
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
  };
  // Walking the table, not the reasons, fixes the output order. Reasons {"toner-empty",
  // "media-empty"} on a printer that refuses jobs give "Out of paper", "Out of toner", "Not
  // accepting jobs". Keywords must match whole, and unlisted ones are skipped.
  for (const auto& [reason, word] : WORDS)
    if (std::find(condition.reasons.begin(), condition.reasons.end(), reason) != condition.reasons.end())
      add(word);
  if (condition.stopped)
    add(condition.message.empty() ? std::string("Stopped") : "Stopped: " + condition.message);
  if (!condition.accepting) add("Not accepting jobs");
  return words;
}

}  // namespace tintora
