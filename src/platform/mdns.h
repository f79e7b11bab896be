// Announcing the server on the local network by mDNS / DNS-SD.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tintora {

/// Registers the service instance `instance` of type "_http._tcp" in the "local" domain at port, with no TXT
/// properties, and waits until the responder confirms it. Linux (Avahi over the system D-Bus): the service
/// points at the machine's own ".local" host name, which the responder publishes on each interface with
/// that interface's addresses, so every network is told its own address and only loopback is told a
/// loopback one; `addresses` is not used. Windows (DnsServiceRegister) needs a host record of its own:
/// mdns_host_name(instance, host_name()) with the first of `addresses`. The registration lasts until the
/// process ends; it is never withdrawn. Safe from any thread; the responder's own threads run it.
/// Throws std::runtime_error with the failing value and the responder's message: no responder ("Daemon not
/// running"), the instance name already taken ("Local name collision"), no or an invalid address where one
/// is needed, or no confirmation within 10 s.
/// on_lost (may be empty) is called on the responder's thread with a message when the confirmed
/// announcement is lost later (the responder went away, a collision); Windows reports no such loss.
void register_mdns_service(const std::string& instance, int port, const std::vector<std::string>& addresses,
                           const std::function<void(const std::string&)>& on_lost);

/// The addresses customers can open, of the machine's IPv4 addresses (local_ipv4_addresses()): those
/// outside 127.0.0.0/8 in their order, each once; the loopback ones only when there is no other. Never
/// throws.
std::vector<std::string> customer_addresses(const std::vector<std::string>& ipv4);

/// The ".local" host name that the service points at on Windows: "<instance>-<first label of
/// machine_host>.local", lowercased, every character outside a-z, 0-9 and '-' replaced by '-', runs of '-'
/// joined, at most 63 characters before ".local". It differs from the machine's own "<host>.local", which the
/// responder already holds for its own addresses; a second record under that name would collide. Never
/// throws.
std::string mdns_host_name(const std::string& instance, const std::string& machine_host);

}  // namespace tintora
