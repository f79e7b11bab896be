// Facts about the machine and the running program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace tintora {

/// "linux" on Linux, "win32" on Windows. Never throws.
const char* platform_name();

/// The absolute path of the running executable. Throws std::runtime_error when the OS cannot tell.
std::filesystem::path executable_path();

/// The program's command-line arguments as UTF-8 text, argv[0] first. POSIX gives argv as it is; Windows
/// reads the wide command line, since its narrow argv is in the ANSI code page and loses other characters.
/// Throws std::runtime_error when the OS cannot tell.
std::vector<std::string> program_arguments(int argc, char** argv);

/// The running process's identifier. Never throws.
long process_id();

/// The OS's font folders that exist, in order: on Windows %WINDIR%/Fonts and
/// %LOCALAPPDATA%/Microsoft/Windows/Fonts; elsewhere /usr/share/fonts, /usr/local/share/fonts,
/// ~/.local/share/fonts and ~/.fonts ($HOME). Never throws.
std::vector<std::filesystem::path> font_folders();

/// The folders programs are installed into: on Windows %ProgramFiles%, %ProgramFiles(x86)% and
/// %LOCALAPPDATA% (where per-user installers put them), those that are set; none elsewhere. Never throws.
std::vector<std::filesystem::path> installed_program_folders();

/// The machine's host name as the OS reports it (UTF-8). Throws std::runtime_error when the OS cannot tell.
std::string host_name();

/// The first IPv4 address that resolving name gives (hosts file and DNS, as the OS resolver does), as dotted
/// text. Throws std::runtime_error with name and the resolver's message when it gives no IPv4 address.
std::string resolve_ipv4(const std::string& name);

/// The IPv4 addresses of the machine's interfaces that are up, as dotted text in the system's order, loopback
/// ones included. POSIX reads the interfaces (getifaddrs); Windows resolves its own host name, which gives
/// every adapter's addresses. Throws std::runtime_error with the system's message when it cannot tell.
std::vector<std::string> local_ipv4_addresses();

/// Binds an IPv4 TCP socket to 0.0.0.0:port and closes it again; true when the bind worked. A port that
/// another socket listens on fails; one left in TIME_WAIT does not. POSIX sets SO_REUSEADDR (never
/// SO_REUSEPORT); Windows sets SO_EXCLUSIVEADDRUSE, because its SO_REUSEADDR would let the bind steal a
/// port in use. Safe from any thread; never throws (a socket that cannot be made counts as false).
bool can_bind_port(int port);

/// Sets on a server socket, before its bind, the option that makes a port another socket holds fail the
/// bind: SO_REUSEADDR alone on POSIX (never SO_REUSEPORT), SO_EXCLUSIVEADDRUSE on Windows. Never throws.
void set_exclusive_bind_option(std::intptr_t sock);

/// Ends both directions of a connected socket that another thread may be blocked on (its read then sees
/// the end, its write fails); the socket stays open for its owner to close. Never throws.
void shutdown_socket(std::intptr_t sock);

/// How many files (sockets included) the process may hold open at once, or 0 when the OS sets no limit
/// it can tell. Never throws.
std::size_t open_file_limit();

/// The text of the calling thread's last socket error (errno, or WSAGetLastError on Windows).
std::string last_socket_error();

/// The broken-down local time of t (the C library's localtime is not thread-safe). Never throws.
std::tm local_time(std::time_t t);

/// The soft limit of this process's address space in bytes (RLIMIT_AS), or 0 when there is none (always on
/// Windows). Never throws.
std::size_t address_space_limit();

/// The address space a new thread's stack takes: the stack limit (RLIMIT_STACK), which glibc gives each
/// thread, or 8 MiB where there is none. Never throws.
std::size_t thread_stack_bytes();

/// Caps the heaps the allocator keeps for threads at a few, and what each keeps free. glibc makes one heap
/// per thread up to 8 per core, each reserving 64 MiB of address space: a hundred connection threads took
/// 5 GiB. And glibc raises its thresholds to the largest block freed (an image's 26 MiB): a thread's heap
/// then kept up to twice that free and resident, where release_free_memory cannot reach it (the server
/// held 60-90 MiB more than idle after 300 mixed jobs). Fixed at 4 MiB, blocks above it (large images) go
/// straight back to the system and a heap keeps at most about that much above its last block in use,
/// while a preview page's pixels (1.5 MiB) still reuse the same memory from page to page. Nothing where
/// the heap has no such settings. Call once at start-up; never throws.
void limit_heap();

/// Makes the console show the program's UTF-8 lines as such (Windows' console otherwise reads them in its
/// OEM code page); nothing where the terminal already takes UTF-8. Call once at start-up; never throws.
void use_utf8_console();

/// Gives memory the heap keeps free back to the system (glibc's malloc_trim; nothing where the heap has no
/// such call), so a large answer leaves the resident size near where it was. Safe from any thread.
void release_free_memory();

}  // namespace tintora
