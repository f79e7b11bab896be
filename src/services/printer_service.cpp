#include "services/printer_service.h"

#include <stdexcept>

#include "config.h"

namespace tintora {

namespace {

constexpr const char* DUPLEX_DOUBLE = "DOUBLE";

// Arguments are UTF-8 on every platform; path::string() would use the Windows ANSI code page.
std::string utf8_text(const std::filesystem::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

bool is_double_sided(const std::string& duplex) {
  return duplex == DUPLEX_DOUBLE;
}

}  // namespace

std::filesystem::path SUMATRA_PATH() {
  return paths().resources_dir / "SumatraPDF.exe";
}

std::string print_settings_text(int copies, const std::string& duplex) {
  return std::to_string(copies) + "x" + (is_double_sided(duplex) ? ",duplex" : "");
}

std::vector<std::string> sumatra_command(const std::string& pdf, const std::string& printer, int copies,
                                         const std::string& duplex) {
  return {utf8_text(SUMATRA_PATH()),           "-print-to", printer, "-print-settings",
          print_settings_text(copies, duplex), pdf};
}

std::vector<std::string> lp_command(const std::string& pdf, const std::string& printer, int copies,
                                    const std::string& duplex) {
  std::vector<std::string> argv = {"lp", "-d", printer, "-n", std::to_string(copies)};
  if (is_double_sided(duplex)) argv.insert(argv.end(), {"-o", "sides=two-sided-long-edge"});
  argv.insert(argv.end(), {"--", pdf});
  return argv;
}

std::vector<std::string> hand_off_command(PrintSystem system, const std::string& pdf,
                                          const std::string& printer, int copies, const std::string& duplex) {
  switch (system) {
    case PrintSystem::cups:
      return lp_command(pdf, printer, copies, duplex);
    case PrintSystem::windows_spooler:
      return sumatra_command(pdf, printer, copies, duplex);
  }
  throw std::logic_error("hand_off_command: unknown print system");
}

std::vector<std::string> list_printers() {
  return platform_list_printers();
}

void print_pdf_to_printer(const std::string& pdf_path, const std::string& printer_name, int copies,
                          const std::string& duplex, const std::optional<std::string>& /*color_mode*/) {
  platform_print(hand_off_command(platform_print_system(), pdf_path, printer_name, copies, duplex));
}

}  // namespace tintora
