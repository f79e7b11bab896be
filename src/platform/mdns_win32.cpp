// Windows headers need this order: winsock2 before windows, windows before the rest.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <windns.h>
// clang-format on

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/mdns.h"
#include "platform/system.h"
#include "platform/windows_support_win32.h"

namespace tintora {

namespace {

constexpr DWORD CONFIRM_TIMEOUT_MS = 10000;
constexpr DWORD CANCEL_GRACE_MS = 2000;
// DnsServiceRegister's "accepted, the callback follows"; not every SDK's headers name it.
constexpr DWORD REQUEST_PENDING = 9506;  // DNS_REQUEST_PENDING

struct InstanceDeleter {
  void operator()(DNS_SERVICE_INSTANCE* p) const { DnsServiceFreeInstance(p); }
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
  if (answered) DnsServiceFreeInstance(answered);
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

}  // namespace

void register_mdns_service(const std::string& instance, const std::string& ipv4, int port,
                           const std::function<void(const std::string&)>&) {
  const std::string what = "'" + instance + "' (_http._tcp, port " + std::to_string(port) + ")";
  if (port <= 0 || port > 65535) throw std::runtime_error("Invalid port for mDNS service " + what);
  IP4_ADDRESS address = parse_ipv4(ipv4, what);
  const std::wstring name = to_wide(instance + "._http._tcp.local");
  const std::wstring host = to_wide(mdns_host_name(instance, host_name()));

  auto r = std::make_unique<Registration>();
  r->instance.reset(DnsServiceConstructInstance(name.c_str(), host.c_str(), &address, nullptr,
                                                static_cast<WORD>(port), 0, 0, 0, nullptr, nullptr));
  if (!r->instance)
    throw std::runtime_error("Cannot describe mDNS service " + what + ": " +
                             windows_error_text(GetLastError()));
  r->request.Version = DNS_QUERY_REQUEST_VERSION1;
  r->request.InterfaceIndex = 0;  // every interface
  r->request.pServiceInstance = r->instance.get();
  r->request.pRegisterCompletionCallback = on_registered;
  r->request.pQueryContext = r.get();
  r->request.unicastEnabled = FALSE;

  const DWORD rc = DnsServiceRegister(&r->request, &r->cancel);
  if (rc != REQUEST_PENDING)
    throw std::runtime_error("Cannot register mDNS service " + what + ": " + windows_error_text(rc));
  if (WaitForSingleObject(r->done, CONFIRM_TIMEOUT_MS) != WAIT_OBJECT_0) {
    DnsServiceRegisterCancel(&r->cancel);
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

}  // namespace tintora
