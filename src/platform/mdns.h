// Announcing the server on the local network by mDNS / DNS-SD.
#pragma once

#include <string>

namespace tintora {

/// Registers the service instance `instance` of type "_http._tcp" at address ipv4 (dotted text) and port,
/// with no TXT properties, and waits until the responder confirms it. The registration lasts until the
/// process ends. Avahi over the system D-Bus on Linux, DnsServiceRegister on Windows.
/// Throws std::runtime_error with the responder's message on failure (no daemon, name collision,
/// no answer within 10 s). Call once per process.
void register_mdns_service(const std::string& instance, const std::string& ipv4, int port);

}  // namespace tintora
