#include "platform/stacktrace.h"

namespace tintora {

// Symbolising frames needs DbgHelp and shipped PDB files; reports carry the error's kind and message.
std::string platform_stack_trace() {
  return "";
}

}  // namespace tintora
