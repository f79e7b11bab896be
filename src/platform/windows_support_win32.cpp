// Windows headers need this order: winsock2 before windows, windows before the rest.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/windows_support_win32.h"

#include <stdexcept>

namespace tintora {

std::wstring to_wide(const std::string& utf8) {
  // The conversion call rejects a length of 0, so without this line empty text would be reported
  // as invalid.
  if (utf8.empty()) return {};
  // The first call only counts, the second fills. Passing the length explicitly leaves the
  // terminator out of n: a two-byte "é" gives n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  if (n <= 0) throw std::runtime_error("Invalid UTF-8 text: " + utf8);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                      n);
  return out;
}

std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  // Counts first, then fills, as in to_wide. The flag makes an unpaired surrogate fail instead of
  // turning into a replacement character.
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) throw std::runtime_error("Invalid UTF-16 text");
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(),
                      n, nullptr, nullptr);
  return out;
}

std::string windows_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in buffer, hence the cast and the
  // LocalFree. Inserts such as %1 stay as they are, because no arguments are passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : L"Unknown error";
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  std::string out;
  // Keeps the promise not to throw on unconvertible text; the code is still appended below.
  try {
    out = to_utf8(text);
  } catch (const std::exception&) {
    out = "Unknown error";
  }
  return out + " (" + std::to_string(code) + ")";
}

void ensure_winsock() {
  // Concurrent first callers wait for this one initialisation. A failure is remembered too, so
  // later calls throw again without a retry.
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0)
    throw std::runtime_error("WSAStartup failed: " + windows_error_text(static_cast<unsigned long>(rc)));
}

}  // namespace tintora
