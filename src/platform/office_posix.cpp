/*
 * Tries two copies beside the program, two bare names and one fixed path in that order, all
 * through find_on_path, and returns the first non-empty answer.
 */
#include <array>

#include "platform/office.h"
#include "platform/process.h"

namespace tintora {

std::filesystem::path find_office_program(const std::filesystem::path& base_dir) {
  const std::array<std::string, 5> candidates = {
      (base_dir / "LibreOffice" / "program" / "soffice").string(),
      (base_dir / "soffice").string(),
      "soffice",
      "libreoffice",
      "/usr/lib/libreoffice/program/soffice",
  };
  for (const auto& c : candidates)
    if (std::string found = find_on_path(c); !found.empty()) return found;
  return {};
}

}  // namespace tintora
