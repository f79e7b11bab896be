#include <windows.h>

#include <string>

#include "platform/threads.h"

namespace tintora {

void set_thread_name(const char* name) {
  const std::wstring wide(name, name + std::char_traits<char>::length(name));  // names are ASCII
  SetThreadDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace tintora
