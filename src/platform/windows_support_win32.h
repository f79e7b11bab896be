// Windows-only helpers for the platform layer: UTF-8 <-> UTF-16, the text of a Windows error code, Winsock.
#pragma once

#include <string>

namespace tintora {

/// UTF-16 of UTF-8 text. Throws std::runtime_error on invalid UTF-8.
std::wstring to_wide(const std::string& utf8);

/// UTF-8 of UTF-16 text. Throws std::runtime_error on invalid UTF-16.
std::string to_utf8(const std::wstring& wide);

/// The system's message for a Windows (or Winsock) error code, without the trailing line break, ending
/// with the code in parentheses. Never throws.
std::string windows_error_text(unsigned long code);

/// Starts Winsock once per process (it is never stopped); every socket and resolver call needs it first.
/// Safe from any thread. Throws std::runtime_error when Winsock cannot start.
void ensure_winsock();

}  // namespace tintora
