/*
 * Resolves printer names through get_setting on every call and keeps nothing between jobs.
 */
#include "core/room_printers.h"

#include "database/models.h"

namespace tintora {

std::optional<std::string> choose_printer(const std::string& color_mode,
                                          const std::optional<std::string>& main,
                                          const std::optional<std::string>& color) {
  // The match is exact, so "color" gets the main printer. Both arms are parameters, so the
  // reference binds without a copy.
  const std::optional<std::string>& chosen = color_mode == "COLOR" && color && !color->empty() ? color : main;
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen;
}

std::optional<std::string> RoomPrinters::for_mode(const std::string& color_mode) const {
  return choose_printer(color_mode, get_setting(main_setting), get_setting(color_setting));
}

std::vector<std::string> RoomPrinters::named() const {
  std::vector<std::string> names;
  // When both settings name the same printer, that name is returned twice.
  for (const std::string& key : {main_setting, color_setting})
    if (const auto name = get_setting(key); name && !name->empty()) names.push_back(*name);
  return names;
}

}  // namespace tintora
