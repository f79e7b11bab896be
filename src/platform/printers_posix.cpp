#include <cups/cups.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/printers.h"
#include "platform/process.h"

namespace tintora {

namespace {

// A server that accepts and never answers blocked cupsGetDests2 for two minutes on the default connection.
// With these limits it gives up after about 8 s: libcups waits once more after its first time-out.
constexpr int CONNECT_TIMEOUT_MS = 3000;
constexpr double ANSWER_TIMEOUT_SECONDS = 3.0;

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

class Destinations {
 public:
  explicit Destinations(http_t* http) : count_(cupsGetDests2(http, &dests_)) {}
  ~Destinations() { cupsFreeDests(count_, dests_); }
  Destinations(const Destinations&) = delete;
  Destinations& operator=(const Destinations&) = delete;
  const cups_dest_t* begin() const { return dests_; }
  const cups_dest_t* end() const { return dests_ + count_; }
  bool empty() const { return count_ == 0; }

 private:
  cups_dest_t* dests_ = nullptr;
  int count_;
};

// Returning 0 ends the wait: the request fails instead of retrying for ever.
int give_up(http_t*, void*) {
  return 0;
}

// The server as CUPS_SERVER writes it: a socket path, or host:port.
std::string server_text() {
  const std::string server = cupsServer();
  return "CUPS server '" + (server.rfind('/', 0) == 0 ? server : server + ":" + std::to_string(ippPort())) +
         "'";
}

Http connect_to_server() {
  // libcups caches the server per thread; forget it so this call honours the environment as it is now.
  cupsSetServer(nullptr);
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              CONNECT_TIMEOUT_MS, nullptr);
  // libcups's text here is the same for a refused connection, a missing socket and a time-out.
  if (!http)
    throw std::runtime_error("Cannot connect to " + server_text() +
                             " (is the scheduler running?): " + cupsLastErrorString());
  httpSetTimeout(http, ANSWER_TIMEOUT_SECONDS, give_up, nullptr);
  return Http(http);
}

// No destinations is a success only when the server said so: CUPS answers "not found" to a server
// without queues, and a failed request leaves some other error.
bool server_has_no_destinations() {
  const ipp_status_t status = cupsLastError();
  return status == IPP_STATUS_OK || status == IPP_STATUS_ERROR_NOT_FOUND;
}

std::string dest_name(const cups_dest_t& dest) {
  return dest.instance ? std::string(dest.name) + "/" + dest.instance : std::string(dest.name);
}

// After a failed request the connection's own error (a time-out, a reset) says more than libcups's text,
// which can be left over from an earlier call.
std::string request_failure(http_t* http) {
  const int error = httpError(http);
  return std::string(error ? std::strerror(error) : cupsLastErrorString()) + " (" +
         ippErrorString(cupsLastError()) + ")";
}

}  // namespace

PrintSystem platform_print_system() {
  return PrintSystem::cups;
}

std::vector<std::string> platform_list_printers() {
  const Http http = connect_to_server();
  const Destinations dests(http.get());
  if (dests.empty() && !server_has_no_destinations())
    throw std::runtime_error("Cannot list the printers of " + server_text() + ": " +
                             request_failure(http.get()));
  std::vector<std::string> names;
  for (const cups_dest_t& dest : dests) names.push_back(dest_name(dest));
  return names;
}

void platform_print(const std::vector<std::string>& argv) {
  spawn_detached(argv);
}

}  // namespace tintora
