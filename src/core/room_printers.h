// Which printers a print room prints on: the settings that name them, read when a job needs one.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tintora {

/// The printer for a job: the colour printer for exactly "COLOR" when one is set, else the main printer;
/// no value when the chosen name is missing or empty.
std::optional<std::string> choose_printer(const std::string& color_mode,
                                          const std::optional<std::string>& main,
                                          const std::optional<std::string>& color);

/// The settings keys of a room's main and colour printer (today's one room: the console's choice).
struct RoomPrinters {
  std::string main_setting = "selected_printer";
  std::string color_setting = "color_printer";

  /// choose_printer with the settings as they are now. Throws what the database throws.
  std::optional<std::string> for_mode(const std::string& color_mode) const;
  /// The printers the settings name now (empty names left out), main first. Throws what the database
  /// throws.
  std::vector<std::string> named() const;
};

}  // namespace tintora
