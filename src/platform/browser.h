// The default web browser.
#pragma once

#include <string>

namespace tintora {

/// Asks the OS to open url in the default browser (xdg-open on Linux, ShellExecute on Windows) without
/// waiting. Returns false when nothing could be started; never throws.
bool open_in_browser(const std::string& url);

}  // namespace tintora
