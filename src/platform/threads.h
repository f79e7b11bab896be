// Naming threads, so that top -H, a debugger and crash traces say which worker a thread is.
#pragma once

namespace tintora {

/// Names the calling thread. POSIX keeps the first 15 bytes. Never throws; a name the OS refuses is left
/// out.
void set_thread_name(const char* name);

}  // namespace tintora
