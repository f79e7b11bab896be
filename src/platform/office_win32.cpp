/*
 * Checks fixed places beside the program, then PATH, then the Program Files folders, and returns
 * the first regular file.
 */
#include <windows.h>

#include <system_error>
#include <vector>

#include "platform/office.h"
#include "platform/process.h"
#include "platform/windows_support_win32.h"

namespace tintora {

namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& p) {
  std::error_code ec;
  // The error_code overload makes an unreadable or missing path count as false instead of
  // throwing.
  return fs::is_regular_file(p, ec);
}

// The folder an environment variable names, or empty.
fs::path folder_from(const wchar_t* variable) {
  const DWORD n = GetEnvironmentVariableW(variable, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  // The first call counts the terminating null, the second does not: for "C:\Program Files" n is
  // 17 and the resize leaves 16.
  value.resize(GetEnvironmentVariableW(variable, value.data(), n));
  return fs::path(value);
}

}  // namespace

fs::path find_office_program(const fs::path& base_dir) {
  const fs::path in_program_files = fs::path(L"LibreOffice") / L"program" / L"soffice.exe";
  for (const fs::path& beside : {base_dir / in_program_files, base_dir / L"soffice.exe"})
    if (is_file(beside)) return beside;
  if (std::string on_path = find_on_path("soffice.exe"); !on_path.empty()) return fs::path(to_wide(on_path));
  std::vector<fs::path> installed;
  // In a 32-bit process ProgramFiles names the x86 folder, and ProgramW6432 still leads to the
  // 64-bit one. Unset variables are skipped.
  for (const wchar_t* variable : {L"ProgramFiles", L"ProgramW6432", L"ProgramFiles(x86)"})
    if (const fs::path folder = folder_from(variable); !folder.empty())
      installed.push_back(folder / in_program_files);
  installed.push_back(fs::path(L"C:\\Program Files") / in_program_files);
  installed.push_back(fs::path(L"C:\\Program Files (x86)") / in_program_files);
  for (const auto& c : installed)
    if (is_file(c)) return c;
  return {};
}

}  // namespace tintora
