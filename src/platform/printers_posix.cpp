#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/printers.h"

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

struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// One request on a connection of its own; no answer for an object the server does not know.
// Takes the request: cupsDoRequest frees it, and so does a failed connection.
std::optional<Ipp> ask(Ipp request, const std::string& what) {
  const Http http = connect_to_server();
  Ipp answer(cupsDoRequest(http.get(), request.release(), "/"));
  const ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return std::nullopt;
  if (!answer || status > IPP_STATUS_OK_CONFLICTING)
    throw std::runtime_error("Cannot ask " + server_text() + " about " + what + ": " +
                             request_failure(http.get()));
  return answer;
}

void add_request_basics(ipp_t* request, const char* const* attributes, int count) {
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", count, nullptr,
                attributes);
}

std::string text_of(ipp_t* answer, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(answer, name, IPP_TAG_ZERO);
  const char* value = a ? ippGetString(a, 0, nullptr) : nullptr;
  return value ? value : "";
}

std::vector<std::string> keywords_of(ipp_t* answer, const char* name) {
  std::vector<std::string> words;
  ipp_attribute_t* a = ippFindAttribute(answer, name, IPP_TAG_ZERO);
  for (int i = 0; a && i < ippGetCount(a); ++i)
    if (const char* w = ippGetString(a, i, nullptr)) words.push_back(w);
  return words;
}

// "media-empty-error" -> "media-empty": the severity is the printer's opinion, the problem is the same.
std::string without_severity(std::string reason) {
  for (const char* suffix : {"-error", "-warning", "-report"}) {
    const std::string s = suffix;
    if (reason.size() > s.size() && reason.compare(reason.size() - s.size(), s.size(), s) == 0)
      return reason.substr(0, reason.size() - s.size());
  }
  return reason;
}

SpoolerJobState job_state_of(int state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
    case IPP_JSTATE_HELD:
      return SpoolerJobState::waiting;
    case IPP_JSTATE_PROCESSING:
    case IPP_JSTATE_STOPPED:
      return SpoolerJobState::printing;
    case IPP_JSTATE_CANCELED:
    case IPP_JSTATE_ABORTED:
      return SpoolerJobState::failed;
    case IPP_JSTATE_COMPLETED:
      return SpoolerJobState::completed;
    default:
      return SpoolerJobState::unknown;
  }
}

// The queue's address on the local CUPS server, as the request's printer-uri.
void add_printer_uri(ipp_t* request, const std::string& printer) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", printer.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
}

// The job's address on the local CUPS server, as the request's job-uri.
void add_job_uri(ipp_t* request, int job_id) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d",
                   job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
}

}  // namespace

SpoolerJob platform_job_status(const std::string& printer, int job_id) {
  static const char* const ATTRIBUTES[] = {"job-state", "job-state-reasons", "job-printer-state-message",
                                           "job-media-sheets-completed"};
  Ipp owned(ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES));
  ipp_t* request = owned.get();
  add_job_uri(request, job_id);
  add_request_basics(request, ATTRIBUTES, 4);
  const auto answer = ask(std::move(owned), "job " + printer + "-" + std::to_string(job_id));
  SpoolerJob job;
  if (!answer) return job;
  ipp_t* a = answer->get();
  ipp_attribute_t* state = ippFindAttribute(a, "job-state", IPP_TAG_ENUM);
  job.state = state ? job_state_of(ippGetInteger(state, 0)) : SpoolerJobState::unknown;
  if (ipp_attribute_t* sheets = ippFindAttribute(a, "job-media-sheets-completed", IPP_TAG_INTEGER))
    job.sheets_completed = ippGetInteger(sheets, 0);
  job.message = text_of(a, "job-printer-state-message");
  const std::vector<std::string> reasons = keywords_of(a, "job-state-reasons");
  job.incoming = std::find(reasons.begin(), reasons.end(), "job-incoming") != reasons.end();
  if (job.message.empty() && job.state == SpoolerJobState::failed) {
    for (const std::string& reason : reasons) job.message += (job.message.empty() ? "" : ", ") + reason;
  }
  return job;
}

std::optional<int> platform_find_job(const std::string& printer, const std::string& title) {
  static const char* const ATTRIBUTES[] = {"job-id", "job-name"};
  Ipp owned(ippNewRequest(IPP_OP_GET_JOBS));
  ipp_t* request = owned.get();
  add_printer_uri(request, printer);
  add_request_basics(request, ATTRIBUTES, 2);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  const auto answer = ask(std::move(owned), "the jobs of printer '" + printer + "'");
  if (!answer) return std::nullopt;
  // The answer lists each job's attributes one after the other, in no fixed order, a separator between
  // jobs.
  std::vector<ListedJob> jobs;
  ListedJob job;
  auto job_ends = [&] {
    if (job.id > 0) jobs.push_back(job);
    job = {};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(answer->get()); a; a = ippNextAttribute(answer->get())) {
    if (ippGetGroupTag(a) != IPP_TAG_JOB) {
      job_ends();
      continue;
    }
    const char* attribute = ippGetName(a);
    if (!attribute) continue;
    if (std::strcmp(attribute, "job-id") == 0) job.id = ippGetInteger(a, 0);
    if (std::strcmp(attribute, "job-name") == 0)
      if (const char* value = ippGetString(a, 0, nullptr)) job.name = value;
  }
  job_ends();
  return newest_job_named(jobs, title, [&](int job_id) -> std::optional<std::string> {
    static const char* const NAME[] = {"job-name"};
    Ipp asked(ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES));
    add_job_uri(asked.get(), job_id);
    add_request_basics(asked.get(), NAME, 1);
    const auto answer_of_job = ask(std::move(asked), "job " + printer + "-" + std::to_string(job_id));
    if (!answer_of_job) return std::nullopt;
    const std::string text = text_of(answer_of_job->get(), "job-name");
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  });
}

void platform_cancel_job(const std::string& printer, int job_id) {
  const Http http = connect_to_server();
  const ipp_status_t status = cupsCancelJob2(http.get(), printer.c_str(), job_id, 0);
  // Not there, or ended already (client-error-not-possible): nothing is left to cancel.
  if (status <= IPP_STATUS_OK_CONFLICTING || status == IPP_STATUS_ERROR_NOT_FOUND ||
      status == IPP_STATUS_ERROR_NOT_POSSIBLE)
    return;
  throw std::runtime_error("Cannot cancel job " + printer + "-" + std::to_string(job_id) + " on " +
                           server_text() + ": " + request_failure(http.get()));
}

PrinterCondition platform_printer_condition(const std::string& printer) {
  static const char* const ATTRIBUTES[] = {"printer-state", "printer-state-reasons", "printer-state-message",
                                           "printer-is-accepting-jobs"};
  Ipp owned(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
  ipp_t* request = owned.get();
  add_printer_uri(request, printer);
  add_request_basics(request, ATTRIBUTES, 4);
  const auto answer = ask(std::move(owned), "printer '" + printer + "'");
  if (!answer) throw std::runtime_error("The printer '" + printer + "' does not exist on " + server_text());
  ipp_t* a = answer->get();
  PrinterCondition condition;
  for (const std::string& reason : keywords_of(a, "printer-state-reasons"))
    if (reason != "none") condition.reasons.push_back(without_severity(reason));
  ipp_attribute_t* state = ippFindAttribute(a, "printer-state", IPP_TAG_ENUM);
  condition.stopped = state && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED;
  ipp_attribute_t* accepting = ippFindAttribute(a, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  condition.accepting = !accepting || ippGetBoolean(accepting, 0);
  condition.message = text_of(a, "printer-state-message");
  return condition;
}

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

}  // namespace tintora
