// Before windows.h, whose ERROR macro would rename a log level.
#include "base/logging.h"
// Windows headers need this order: winsock2 before windows, windows before the rest.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <windns.h>
// clang-format on

#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/mdns.h"
#include "platform/mdns_responder.h"
#include "platform/system.h"
#include "platform/windows_support_win32.h"

namespace tintora {

namespace {

const Logger LOG("platform.mdns");

constexpr DWORD CONFIRM_TIMEOUT_MS = 10000;
constexpr DWORD CANCEL_GRACE_MS = 2000;
// DnsServiceRegister's "accepted, the callback follows"; not every SDK's headers name it.
constexpr DWORD REQUEST_PENDING = 9506;  // DNS_REQUEST_PENDING

// Windows 10 1809 and later export these from dnsapi.dll; older systems (and Wine 8) do not, and a program
// importing them would not start there. Looked up once at run time.
struct DnsSd {
  decltype(&DnsServiceConstructInstance) construct = nullptr;
  decltype(&DnsServiceFreeInstance) free = nullptr;
  decltype(&DnsServiceRegister) reg = nullptr;
  decltype(&DnsServiceRegisterCancel) cancel = nullptr;
  bool present() const { return construct && free && reg && cancel; }
};

template <typename F>
void look_up(HMODULE dll, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

const DnsSd& dns_sd() {
  static const DnsSd api = [] {
    DnsSd a;
    if (HMODULE dll = LoadLibraryW(L"dnsapi.dll")) {
      look_up(dll, "DnsServiceConstructInstance", a.construct);
      look_up(dll, "DnsServiceFreeInstance", a.free);
      look_up(dll, "DnsServiceRegister", a.reg);
      look_up(dll, "DnsServiceRegisterCancel", a.cancel);
    }
    return a;
  }();
  return api;
}

struct InstanceDeleter {
  void operator()(DNS_SERVICE_INSTANCE* p) const { dns_sd().free(p); }
};
using Instance = std::unique_ptr<DNS_SERVICE_INSTANCE, InstanceDeleter>;

// One registration: the instance the request points at, and the completion the callback reports. It must
// outlive the callback, which runs on a system thread.
struct Registration {
  Instance instance;
  DNS_SERVICE_REGISTER_REQUEST request{};
  DNS_SERVICE_CANCEL cancel{};
  HANDLE done = nullptr;  // signalled by the callback
  DWORD status = ERROR_SUCCESS;

  Registration() : done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!done) throw std::runtime_error("CreateEventW failed: " + windows_error_text(GetLastError()));
  }
  ~Registration() { CloseHandle(done); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
};

VOID WINAPI on_registered(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE answered) {
  auto* r = static_cast<Registration*>(context);
  if (answered) dns_sd().free(answered);
  r->status = status;
  SetEvent(r->done);
}

IP4_ADDRESS parse_ipv4(const std::string& ipv4, const std::string& what) {
  ensure_winsock();
  IN_ADDR addr{};
  if (inet_pton(AF_INET, ipv4.c_str(), &addr) != 1)
    throw std::runtime_error("Invalid IPv4 address for mDNS service " + what + ": '" + ipv4 + "'");
  return addr.S_un.S_addr;  // network byte order, as DNS_SERVICE_INSTANCE wants it
}

// Registrations live until the process ends; the system withdraws them then. Never freed, so no exit-time
// teardown races with a late callback.
SRWLOCK kept_lock = SRWLOCK_INIT;  // std::mutex is missing from some MinGW thread models
std::vector<Registration*>& kept() {
  static auto* registrations = new std::vector<Registration*>;
  return *registrations;
}

void register_with_system(const std::string& instance, IP4_ADDRESS address, int port,
                          const std::string& what) {
  const DnsSd& api = dns_sd();
  const std::wstring name = to_wide(instance + "._http._tcp.local");
  const std::wstring host = to_wide(mdns_host_name(instance, host_name()));

  auto r = std::make_unique<Registration>();
  r->instance.reset(api.construct(name.c_str(), host.c_str(), &address, nullptr, static_cast<WORD>(port), 0,
                                  0, 0, nullptr, nullptr));
  if (!r->instance)
    throw std::runtime_error("Cannot describe mDNS service " + what + ": " +
                             windows_error_text(GetLastError()));
  r->request.Version = DNS_QUERY_REQUEST_VERSION1;
  r->request.InterfaceIndex = 0;  // every interface
  r->request.pServiceInstance = r->instance.get();
  r->request.pRegisterCompletionCallback = on_registered;
  r->request.pQueryContext = r.get();
  r->request.unicastEnabled = FALSE;

  const DWORD rc = api.reg(&r->request, &r->cancel);
  if (rc != REQUEST_PENDING)
    throw std::runtime_error("Cannot register mDNS service " + what + ": " + windows_error_text(rc));
  if (WaitForSingleObject(r->done, CONFIRM_TIMEOUT_MS) != WAIT_OBJECT_0) {
    api.cancel(&r->cancel);
    // The callback may still come and write into r: keep r alive unless it has come.
    if (WaitForSingleObject(r->done, CANCEL_GRACE_MS) != WAIT_OBJECT_0) {
      [[maybe_unused]] Registration* leaked = r.release();
    }
    throw std::runtime_error("mDNS service " + what + " was not confirmed within 10 s");
  }
  if (r->status != ERROR_SUCCESS)
    throw std::runtime_error("Cannot register mDNS service " + what + ": " + windows_error_text(r->status));

  AcquireSRWLockExclusive(&kept_lock);
  kept().push_back(r.release());
  ReleaseSRWLockExclusive(&kept_lock);
}

// The fallback: answers queries for the one service on UDP 5353 itself, for as long as the process runs.
void register_with_own_responder(const std::string& instance, IP4_ADDRESS address, int port,
                                 const std::string& what) {
  MdnsService service;
  service.instance = instance;
  service.host = mdns_host_name(instance, host_name());
  service.port = static_cast<std::uint16_t>(port);
  std::memcpy(service.ipv4.data(), &address, 4);

  const SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock == INVALID_SOCKET)
    throw std::runtime_error("Cannot open UDP 5353 for mDNS service " + what + ": " +
                             windows_error_text(static_cast<unsigned long>(WSAGetLastError())));
  const auto fail = [&](const char* step) {
    const int code = WSAGetLastError();
    closesocket(sock);
    throw std::runtime_error(std::string("Cannot ") + step + " for mDNS service " + what + ": " +
                             windows_error_text(static_cast<unsigned long>(code)));
  };
  const BOOL yes = TRUE;
  // Shared with any other responder on the machine, as mDNS responders do.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(MDNS_PORT);
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind UDP 5353");
  ip_mreq group{};
  inet_pton(AF_INET, MDNS_GROUP, &group.imr_multiaddr);
  group.imr_interface.s_addr = address;
  if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&group), sizeof group) !=
      0)
    fail("join the mDNS group");
  in_addr out_if{};
  out_if.s_addr = address;
  setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&out_if), sizeof out_if);
  const DWORD ttl = 255;
  setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl);

  sockaddr_in to_group{};
  to_group.sin_family = AF_INET;
  to_group.sin_port = htons(MDNS_PORT);
  to_group.sin_addr = group.imr_multiaddr;
  const std::string announcement = mdns_announcement(service);
  sendto(sock, announcement.data(), static_cast<int>(announcement.size()), 0,
         reinterpret_cast<sockaddr*>(&to_group), sizeof to_group);

  std::thread([sock, service, to_group] {
    char packet[9000];
    for (;;) {
      sockaddr_in from{};
      int from_size = sizeof from;
      const int n = recvfrom(sock, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n <= 0) continue;  // a reset from an earlier send; the socket stays usable
      try {
        const MdnsReply reply =
            mdns_reply(std::string_view(packet, static_cast<size_t>(n)), service, ntohs(from.sin_port));
        if (reply.packet.empty()) continue;
        const sockaddr_in& to = reply.unicast ? from : to_group;
        sendto(sock, reply.packet.data(), static_cast<int>(reply.packet.size()), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
      } catch (...) {  // out of memory for one answer: the next query is answered again
      }
    }
  }).detach();
}

}  // namespace

void register_mdns_service(const std::string& instance, int port, const std::vector<std::string>& addresses,
                           const std::function<void(const std::string&)>&) {
  const std::string what = "'" + instance + "' (_http._tcp, port " + std::to_string(port) + ")";
  if (port <= 0 || port > 65535) throw std::runtime_error("Invalid port for mDNS service " + what);
  if (addresses.empty()) throw std::runtime_error("No IPv4 address to announce mDNS service " + what + " at");
  const IP4_ADDRESS address = parse_ipv4(addresses.front(), what);
  if (dns_sd().present()) {
    LOG.info("mDNS: announcing through the system's DNS-SD (DnsServiceRegister)");
    register_with_system(instance, address, port, what);
  } else {
    LOG.info(
        "mDNS: this Windows has no DnsServiceRegister; announcing with Tintora's own responder on UDP 5353");
    register_with_own_responder(instance, address, port, what);
  }
}

}  // namespace tintora
