// Stack traces where the platform gives them.
#pragma once

#include <string>

namespace tintora {

/// The calling thread's stack, one frame a line (innermost first), or empty where the platform gives
/// none. Never throws; safe to call from a terminate handler.
std::string platform_stack_trace();

}  // namespace tintora
