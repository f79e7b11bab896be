#include <cstdlib>
#include <exception>

#include "platform/browser.h"
#include "platform/process.h"

namespace tintora {
namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

bool open_in_browser(const std::string& url) {
  // Without a graphical session (a service, an SSH login) xdg-open tries text browsers on our terminal and
  // reports each one it lacks on standard error: there is no browser to open there.
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return false;
  try {
    spawn_detached({"xdg-open", url});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tintora
