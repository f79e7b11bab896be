// The default web browser.
#pragma once

#include <string>

namespace tintora {

/// Asks the OS to open url in the default browser without waiting: `xdg-open url` (started with
/// spawn_detached) on Linux, ShellExecuteW on Windows. Returns false when nothing could be started: on Linux
/// without a graphical session (neither DISPLAY nor WAYLAND_DISPLAY set, as under a service), where nothing
/// is tried, or without xdg-open; true says only that the request was handed on.
/// Never throws. Safe from any thread.
bool open_in_browser(const std::string& url);

}  // namespace tintora
