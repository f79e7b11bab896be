#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/windows_support_win32.h"

namespace tintora {

namespace {

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// p itself, or p with ".exe" when p has no extension, whichever names a file.
std::filesystem::path existing_program(const std::filesystem::path& p) {
  if (is_file(p)) return p;
  if (!p.has_extension()) {
    auto with_exe = p;
    with_exe += L".exe";
    if (is_file(with_exe)) return with_exe;
  }
  return {};
}

std::wstring path_variable() {
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return L"";
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(L"PATH", value.data(), n));
  return value;
}

std::filesystem::path search_path(const std::wstring& program) {
  const std::wstring path = path_variable();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring dir = path.substr(start, end - start);
    if (!dir.empty()) {
      auto found = existing_program(std::filesystem::path(dir) / program);
      if (!found.empty()) return found;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

void spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("spawn_detached: empty argument vector");
  const std::string program = find_on_path(argv[0]);
  if (program.empty())
    throw std::runtime_error("Cannot start '" + argv[0] + "': " + windows_error_text(ERROR_FILE_NOT_FOUND));

  const std::wstring application = to_wide(program);
  std::wstring command_line = to_wide(windows_command_line(argv));  // CreateProcessW may write to it
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    throw std::runtime_error("Cannot start '" + argv[0] + "': " + windows_error_text(GetLastError()));
  // Windows keeps no zombie: closing our handles is all the reaping there is.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

std::string find_on_path(const std::string& program) {
  if (program.empty()) return "";
  try {
    const std::wstring wide = to_wide(program);
    const bool has_directory = wide.find_first_of(L"\\/:") != std::wstring::npos;
    const auto found = has_directory ? existing_program(wide) : search_path(wide);
    return found.empty() ? "" : to_utf8(found.wstring());
  } catch (const std::exception&) {
    return "";  // text that is no valid UTF-8 names no program
  }
}

}  // namespace tintora
