/*
 * Turns up to 64 stack frames into indented text; a failed symbol lookup gives an empty string.
 */
#include <execinfo.h>

#include <cstdlib>

#include "platform/stacktrace.h"

namespace tintora {

std::string platform_stack_trace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  if (!symbols) return "";
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string("  ") + symbols[i] + "\n";
  // One free releases the array and its strings together.
  std::free(symbols);
  return out;
}

}  // namespace tintora
