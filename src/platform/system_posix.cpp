/*
 * Answers the program's questions about a Linux host: paths, fonts, names, addresses, ports,
 * resource limits and heap tuning. The functions keep no state between calls and ask the system
 * afresh, so an answer can change from one call to the next. Failed lookups of names, addresses
 * and the executable throw std::runtime_error with the system's message, while the port probe and
 * the limits fold failure into their return value. Lists from the resolver and the interface query
 * are held by owners that free them on every exit.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/system.h"

namespace tintora {

namespace {

struct AddrinfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Owns one descriptor, so can_bind_port can return at any step without leaking it. Copying is
// deleted because a second owner would close the same number again, perhaps after the system had
// given it to another file.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// localtime_r fills the caller's struct, where plain localtime shares one buffer between threads.
std::tm local_time(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

const char* platform_name() {
  return "linux";
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return {argv, argv + argc};
}

std::vector<std::filesystem::path> installed_program_folders() {
  return {};
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("Cannot read /proc/self/exe: " + ec.message());
  return path;
}

long process_id() {
  return static_cast<long>(::getpid());
}

std::vector<std::filesystem::path> font_folders() {
  std::vector<std::filesystem::path> candidates{"/usr/share/fonts", "/usr/local/share/fonts"};
  const char* home = std::getenv("HOME");
  // With HOME unset or empty, the joined paths would be relative to the working directory, so they
  // are left out.
  if (home && *home) {
    candidates.push_back(std::filesystem::path(home) / ".local/share/fonts");
    candidates.push_back(std::filesystem::path(home) / ".fonts");
  }
  std::vector<std::filesystem::path> folders;
  for (std::filesystem::path& folder : candidates) {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable folder count as absent instead of
    // throwing.
    if (std::filesystem::is_directory(folder, ec)) folders.push_back(std::move(folder));
  }
  return folders;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    throw std::runtime_error(std::string("gethostname failed: ") + std::strerror(errno));
  return name;
}

std::string resolve_ipv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  if (rc != 0)
    throw std::runtime_error("Cannot resolve '" + name + "' to an IPv4 address: " + gai_strerror(rc));
  // Ownership starts only after the rc check, since a failed lookup leaves no list to free.
  std::unique_ptr<addrinfo, AddrinfoDeleter> result(raw);
  for (const addrinfo* a = result.get(); a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) return text;
  }
  throw std::runtime_error("Cannot resolve '" + name + "' to an IPv4 address: no IPv4 address");
}

std::vector<std::string> local_ipv4_addresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0)
    throw std::runtime_error(std::string("Cannot list the network interfaces: ") + std::strerror(errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
  std::vector<std::string> found;
  for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) found.emplace_back(text);
  }
  return found;
}

bool can_bind_port(int port) {
  // The check must precede the cast to 16 bits, where 65536 would wrap to 0. Port 0 itself passes,
  // and bind then picks some free port, so true says nothing about a particular one.
  if (port < 0 || port > 65535) return false;
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return false;
  const int one = 1;
  // On Linux this lets bind succeed despite old connections in TIME_WAIT, yet still refuses a port
  // that has a listener.
  if (setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Takes effect only when called before bind. It sets the same option as can_bind_port, so the
// probe and the real bind follow one rule.
void set_exclusive_bind_option(std::intptr_t sock) {
  const int one = 1;
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// Ends both directions but leaves the descriptor open, so its owner must still close it.
void shutdown_socket(std::intptr_t sock) {
  ::shutdown(static_cast<int>(sock), SHUT_RDWR);
}

// Reports the soft limit. 0 stands for both "unlimited" and "could not be read", so callers must
// not take it as a limit of no files.
std::size_t open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Call it straight after the failing call, because any later library call may overwrite errno.
std::string last_socket_error() {
  return std::strerror(errno);
}

std::size_t address_space_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t thread_stack_bytes() {
  constexpr std::size_t fallback = 8 << 20;
  rlimit limit{};
  // Unlimited and zero give no usable size, so both yield the fallback of 8 << 20 = 8388608 bytes.
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur == 0)
    return fallback;
  return static_cast<std::size_t>(limit.rlim_cur);
}

void use_utf8_console() {}

void limit_heap() {
#if defined(__GLIBC__)
  constexpr int KEPT_BYTES = 4 << 20;
  mallopt(M_ARENA_MAX, 8);
  // Setting a threshold explicitly also stops glibc from adjusting it at run time. Blocks of
  // 4194304 bytes or more are then normally mapped on their own and go back to the system when
  // freed.
  mallopt(M_MMAP_THRESHOLD, KEPT_BYTES);
  mallopt(M_TRIM_THRESHOLD, KEPT_BYTES);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tintora
