/*
 * Turns a held exception into its readable type name and message by rethrowing it and catching it
 * again, and passes stack traces on from the platform layer.
 */
#include "base/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/stacktrace.h"

namespace tintora {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter; when it fails,
  // the raw name is returned instead.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string current_stack_trace() {
  return platform_stack_trace();
}

ErrorInfo describe_error(std::exception_ptr e) {
  ErrorInfo info;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    info.kind = demangle(typeid(ex).name());
    info.message = ex.what();
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    info.kind = t ? demangle(t->name()) : "unknown";
    info.message = "(not a std::exception)";
  }
  info.trace = info.kind + ": " + info.message;
  return info;
}

}  // namespace tintora
