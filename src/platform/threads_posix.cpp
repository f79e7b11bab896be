#include <pthread.h>

#include <cstring>

#include "platform/threads.h"

namespace tintora {

void set_thread_name(const char* name) {
  char shortened[16] = {};  // Linux refuses longer names (15 bytes and the terminator)
  std::strncpy(shortened, name, sizeof shortened - 1);
  pthread_setname_np(pthread_self(), shortened);
}

}  // namespace tintora
