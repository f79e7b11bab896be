// Announcing the server on the local network by mDNS / DNS-SD.
#pragma once

#include <functional>
#include <string>

namespace tintora {

/// Registers the service instance `instance` of type "_http._tcp" in the "local" domain at address ipv4
/// (dotted text) and port, with no TXT properties, and waits until the responder confirms it. The target
/// host of the service is mdns_host_name(instance, host_name()) with one address record (ipv4) of its own,
/// so exactly that address is announced. The registration lasts until the process ends; it is never
/// withdrawn. Avahi over the system D-Bus on Linux, DnsServiceRegister on Windows. Safe from any thread;
/// the responder's own threads run the registration.
/// Throws std::runtime_error with the failing value and the responder's message: no responder ("Daemon not
/// running"), the instance or host name already taken ("Local name collision"), an invalid address, or no
/// confirmation within 10 s.
/// on_lost (may be empty) is called on the responder's thread with a message when the confirmed
/// announcement is lost later (the responder went away, a collision); Windows reports no such loss.
void register_mdns_service(const std::string& instance, const std::string& ipv4, int port,
                           const std::function<void(const std::string&)>& on_lost);

/// The ".local" host name that the service points at: "<instance>-<first label of machine_host>.local",
/// lowercased, every character outside a-z, 0-9 and '-' replaced by '-', runs of '-' joined, at most 63
/// characters before ".local". It differs from the machine's own "<host>.local", which the responder
/// already holds for its own addresses; a second record under that name would collide. Never throws.
std::string mdns_host_name(const std::string& instance, const std::string& machine_host);

}  // namespace tintora
