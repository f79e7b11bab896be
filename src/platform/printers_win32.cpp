#include <windows.h>
#include <winspool.h>

#include <stdexcept>

#include "platform/printers.h"
#include "platform/windows_support_win32.h"

namespace tintora {

namespace {

// A printer added between the size query and the read makes the buffer too small again; a few rounds
// settle it.
constexpr int ENUM_ATTEMPTS = 4;

[[noreturn]] void throw_spooler_error(DWORD code) {
  throw std::runtime_error("Cannot list the printers (EnumPrinters): " + windows_error_text(code));
}

// The PRINTER_INFO_1 records in a buffer the spooler filled; returned says how many.
std::vector<BYTE> enum_local_printers(DWORD& returned) {
  std::vector<BYTE> buffer;
  for (int attempt = 0; attempt < ENUM_ATTEMPTS; ++attempt) {
    DWORD needed = 0;
    returned = 0;
    if (EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 1, buffer.empty() ? nullptr : buffer.data(),
                      static_cast<DWORD>(buffer.size()), &needed, &returned))
      return buffer;
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) throw_spooler_error(error);
    buffer.resize(needed);
  }
  throw_spooler_error(ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace

PrintSystem platform_print_system() {
  return PrintSystem::windows_spooler;
}

std::vector<std::string> platform_list_printers() {
  DWORD returned = 0;
  const std::vector<BYTE> buffer = enum_local_printers(returned);
  const auto* records = reinterpret_cast<const PRINTER_INFO_1W*>(buffer.data());
  std::vector<std::string> names;
  for (DWORD i = 0; i < returned; ++i) names.push_back(records[i].pName ? to_utf8(records[i].pName) : "");
  return names;
}

// SumatraPDF gives no spooler job id, so the engine never asks about one.
SpoolerJob platform_job_status(const std::string&, int) {
  return SpoolerJob{};
}

std::optional<int> platform_find_job(const std::string&, const std::string&) {
  return std::nullopt;
}

// No spooler job is ever found by id here, so none is ever cancelled.
void platform_cancel_job(const std::string&, int) {}

PrinterCondition platform_printer_condition(const std::string& printer) {
  HANDLE handle = nullptr;
  std::wstring name = to_wide(printer);
  if (!OpenPrinterW(name.data(), &handle, nullptr))
    throw std::runtime_error("Cannot open the printer '" + printer +
                             "': " + windows_error_text(GetLastError()));
  DWORD needed = 0;
  GetPrinterW(handle, 2, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed ? needed : 1);
  const BOOL ok = GetPrinterW(handle, 2, buffer.data(), static_cast<DWORD>(buffer.size()), &needed);
  const DWORD error = GetLastError();
  ClosePrinter(handle);
  if (!ok) throw std::runtime_error("Cannot ask the printer '" + printer + "': " + windows_error_text(error));
  const DWORD status = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data())->Status;
  // The spooler's status flags in the words CUPS uses, so the dashboard says the same on both systems.
  static const std::pair<DWORD, const char*> WORDS[] = {
      {PRINTER_STATUS_PAPER_OUT, "media-empty"},   {PRINTER_STATUS_PAPER_JAM, "media-jam"},
      {PRINTER_STATUS_NO_TONER, "toner-empty"},    {PRINTER_STATUS_TONER_LOW, "toner-low"},
      {PRINTER_STATUS_OFFLINE, "offline"},         {PRINTER_STATUS_DOOR_OPEN, "door-open"},
      {PRINTER_STATUS_USER_INTERVENTION, "other"}, {PRINTER_STATUS_ERROR, "other"},
  };
  PrinterCondition condition;
  for (const auto& [flag, word] : WORDS)
    if (status & flag) condition.reasons.push_back(word);
  condition.stopped = (status & PRINTER_STATUS_PAUSED) != 0;
  return condition;
}

}  // namespace tintora
