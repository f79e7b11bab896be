#include <windows.h>

#include <string>

#include "platform/threads.h"

namespace tintora {

// SetThreadDescription came with Windows 10 1607 and is missing from some MinGW headers: looked up once.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

void set_thread_name(const char* name) {
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  const std::wstring wide(name, name + std::char_traits<char>::length(name));  // our names are ASCII
  set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace tintora
