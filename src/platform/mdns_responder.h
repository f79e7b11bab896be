// The DNS messages of a minimal mDNS responder for one "_http._tcp" service: the Windows fallback where the
// system has no DNS-SD API. Pure functions over bytes; the socket is the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tintora {

constexpr std::uint16_t MDNS_PORT = 5353;
constexpr const char* MDNS_GROUP = "224.0.0.251";

struct MdnsService {
  std::string instance;  ///< one label, e.g. "Tintora"
  std::string host;      ///< e.g. "tintora-shop.local"
  std::uint16_t port = 0;
  std::array<unsigned char, 4> ipv4{};  ///< in network order
};

struct MdnsReply {
  std::string packet;    ///< empty when the query asks for nothing of ours
  bool unicast = false;  ///< to the asker's address and port (legacy or "QU" query), else to the group
};

/// The answer to one received packet from source_port: PTR, SRV, TXT (empty) and A records for the questions
/// that name the service type, the instance or its host (case-insensitively, for their type or ANY).
/// A query from a port other than 5353 is answered to its sender with its id and questions (RFC 6762 6.7).
/// Responses, damaged or truncated packets get no reply. Never reads outside query.
MdnsReply mdns_reply(std::string_view query, const MdnsService& service, std::uint16_t source_port);

/// The unsolicited response announcing all four records, sent once when the service starts.
std::string mdns_announcement(const MdnsService& service);

}  // namespace tintora
