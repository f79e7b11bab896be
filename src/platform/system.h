// Facts about the machine and the running program.
#pragma once

#include <filesystem>
#include <string>

namespace tintora {

/// "linux" on Linux, "win32" on Windows.
const char* platform_name();

/// The absolute path of the running executable. Throws std::runtime_error when the OS cannot tell.
std::filesystem::path executable_path();

/// The machine's host name. Throws std::runtime_error when the OS cannot tell.
std::string host_name();

/// The first IPv4 address that resolving name gives, as dotted text. Throws std::runtime_error
/// (with the resolver's message) when it resolves to no IPv4 address.
std::string resolve_ipv4(const std::string& name);

/// Binds an IPv4 TCP socket to 0.0.0.0:port with address reuse as the port probe needs
/// (SO_REUSEADDR on POSIX, SO_EXCLUSIVEADDRUSE on Windows) and closes it again. True when the bind worked.
bool can_bind_port(int port);

}  // namespace tintora
