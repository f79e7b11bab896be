#include <exception>

#include "platform/browser.h"
#include "platform/process.h"

namespace tintora {

bool open_in_browser(const std::string& url) {
  try {
    spawn_detached({"xdg-open", url});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tintora
