#include <windows.h>
#include <winspool.h>

#include <stdexcept>

#include "platform/printers.h"
#include "platform/process.h"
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

// CreateProcessW without flags: the program shares this console, and no shell is involved.
void platform_print(const std::vector<std::string>& argv) {
  spawn_detached(argv);
}

}  // namespace tintora
