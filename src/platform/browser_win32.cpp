// windows.h must come before the shell headers.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <exception>

#include "platform/browser.h"
#include "platform/windows_support_win32.h"

namespace tintora {

bool open_in_browser(const std::string& url) {
  try {
    const std::wstring wide = to_wide(url);
    // Shell extensions that handle the URL may need COM on the calling thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(com)) CoUninitialize();
    return result > 32;  // ShellExecute's documented success threshold
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tintora
