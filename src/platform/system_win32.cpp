// Windows headers need this order: winsock2 before windows, windows before the rest.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/system.h"
#include "platform/windows_support_win32.h"

namespace tintora {

namespace {

struct AddrinfoDeleter {
  void operator()(ADDRINFOW* a) const { FreeAddrInfoW(a); }
};

// Closes the handle on every return path of can_bind_port. The empty value is INVALID_SOCKET, not
// a negative number, because SOCKET is unsigned.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

}  // namespace

std::tm local_time(std::time_t t) {
  std::tm out{};
  // The Windows function takes the result first and the time second, the reverse of localtime_r.
  localtime_s(&out, &t);
  return out;
}

const char* platform_name() {
  return "win32";
}

// Ignores the narrow arguments, which arrive in the ANSI code page and lose characters outside it.
// The wide command line is split again and converted to UTF-8 instead.
std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  // The array and its strings are one block that must be released with LocalFree, hence the custom
  // deleter.
  const std::unique_ptr<LPWSTR, decltype(&LocalFree)> args(CommandLineToArgvW(GetCommandLineW(), &count),
                                                           &LocalFree);
  if (!args) throw std::runtime_error("CommandLineToArgvW failed: " + windows_error_text(GetLastError()));
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(to_utf8(args.get()[i]));
  return out;
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw std::runtime_error("GetModuleFileNameW failed: " + windows_error_text(GetLastError()));
    // A path that fits returns its length without the terminator, so n is below the buffer size. A
    // truncated one returns the full size: 260 from a 260-character buffer, which leads to a retry
    // with 520.
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);  // truncated: the path is longer than the buffer
  }
}

long process_id() {
  return static_cast<long>(GetCurrentProcessId());
}

std::vector<std::filesystem::path> font_folders() {
  const std::pair<const wchar_t*, const wchar_t*> candidates[] = {
      {L"WINDIR", L"Fonts"},
      {L"LOCALAPPDATA", L"Microsoft/Windows/Fonts"},
  };
  std::vector<std::filesystem::path> folders;
  for (const auto& [variable, below] : candidates) {
    const wchar_t* base = _wgetenv(variable);
    // An unset or empty variable would leave a path relative to the working directory.
    if (!base || !*base) continue;
    std::filesystem::path folder = std::filesystem::path(base) / below;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) folders.push_back(std::move(folder));
  }
  return folders;
}

// The folders are not checked for existence, and a 32-bit process may get the same one twice.
// find_sumatra tolerates both, since it tests for the file itself and stops at the first hit.
std::vector<std::filesystem::path> installed_program_folders() {
  std::vector<std::filesystem::path> folders;
  for (const wchar_t* variable : {L"ProgramFiles", L"ProgramFiles(x86)", L"LOCALAPPDATA"})
    if (const wchar_t* folder = _wgetenv(variable); folder && *folder) folders.emplace_back(folder);
  return folders;
}

std::string host_name() {
  DWORD size = 0;
  // This call is meant to fail: it only stores the needed size, terminator included. For "shop-pc"
  // that is 8; the second call then sets size to 7, and the resize drops the terminator.
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size))
    throw std::runtime_error("GetComputerNameExW failed: " + windows_error_text(GetLastError()));
  name.resize(size);
  return to_utf8(name);
}

namespace {

// Every IPv4 address that resolving name gives, in the resolver's order.
std::vector<std::string> resolve_all_ipv4(const std::string& name) {
  ensure_winsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* raw = nullptr;
  // The result is itself a Winsock error code, so the failure text is made from rc and not from
  // GetLastError.
  const int rc = GetAddrInfoW(to_wide(name).c_str(), nullptr, &hints, &raw);
  if (rc != 0)
    throw std::runtime_error("Cannot resolve '" + name +
                             "' to an IPv4 address: " + windows_error_text(static_cast<unsigned long>(rc)));
  std::unique_ptr<ADDRINFOW, AddrinfoDeleter> result(raw);
  std::vector<std::string> found;
  for (const ADDRINFOW* a = result.get(); a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) found.emplace_back(text);
  }
  // Throwing here guarantees a non-empty result, which resolve_ipv4 relies on when it takes
  // front().
  if (found.empty())
    throw std::runtime_error("Cannot resolve '" + name + "' to an IPv4 address: no IPv4 address");
  return found;
}

}  // namespace

std::string resolve_ipv4(const std::string& name) {
  return resolve_all_ipv4(name).front();
}

// Finds the addresses by resolving the machine's own host name, so the list depends on the
// resolver. With no IPv4 address it throws instead of returning an empty list.
std::vector<std::string> local_ipv4_addresses() {
  return resolve_all_ipv4(host_name());
}

bool can_bind_port(int port) {
  if (port < 0 || port > 65535) return false;
  try {
    // Winsock must be running before the socket is created. A failed start counts as "cannot
    // bind", so this function reports it as false like its other failures.
    ensure_winsock();
  } catch (const std::exception&) {
    return false;
  }
  Socket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (s.get() == INVALID_SOCKET) return false;
  const BOOL one = TRUE;
  // Must be set before bind. On Windows SO_REUSEADDR could let bind succeed on a port another
  // socket already holds, so the exclusive option is what makes the answer meaningful.
  if (setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) !=
      0)
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<u_short>(port));
  return bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Needed before bind, as in can_bind_port, and keeps other sockets from binding over the server's
// port. The result is ignored, so a caller does not learn of a failure.
void set_exclusive_bind_option(std::intptr_t sock) {
  const BOOL one = TRUE;
  setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
             sizeof one);
}

// Stops sending and receiving but does not release the handle; closesocket is still the owner's
// task.
void shutdown_socket(std::intptr_t sock) {
  ::shutdown(static_cast<SOCKET>(sock), SD_BOTH);
}

// Windows has no per-process socket limit the program can read; the server's own ceiling applies alone.
std::size_t open_file_limit() {
  return 0;
}

// Call it before any other Winsock call on the same thread, which could replace the stored code.
std::string last_socket_error() {
  return windows_error_text(static_cast<DWORD>(WSAGetLastError()));
}

// 0 means "no limit", the same convention as the POSIX version.
std::size_t address_space_limit() {
  return 0;
}

// Only the ceiling under an address-space limit uses it, and Windows has none.
std::size_t thread_stack_bytes() {
  return 8 << 20;
}

void limit_heap() {}

void use_utf8_console() {
  SetConsoleOutputCP(CP_UTF8);
}

// Asks the C runtime to hand unused heap memory back to the system.
void release_free_memory() {
  _heapmin();
}

}  // namespace tintora
