// The console's audit: which route writes which row, the one call other route groups make, and the owner's
// page that reads the log.
#pragma once

#include <optional>
#include <string>

#include "web/request.h"
#include "web/response.h"

namespace tintora {

/// Adds one audit row: now (UTC), the request's signed-in account (or username when given), its client
/// address, the action, the job (empty: none) and the detail. A row that cannot be written is logged as an
/// error and not thrown: the change it records is made already. Safe from any thread.
void record_admin_action(const Request& req, const std::string& action, const std::string& job_id = "",
                         const std::string& detail = "", const std::string& username = "");

/// What one console route records. before() runs ahead of the handler (the old values), after() with its
/// answer, writing the row when the answer says the change was made. Routes without a rule record nothing.
/// before() throws what its reads throw, so the request fails before anything is changed; after() never
/// throws: the change is made, so a row it cannot work out or write is logged as an error instead.
class RouteAudit {
 public:
  static RouteAudit before(const std::string& pattern, const Request& req);
  void after(const Request& req, const Response& answer) const;

 private:
  const struct AuditRule* rule_ = nullptr;
  std::string before_;
};

}  // namespace tintora
