// The audit_log table: one row per change made in the console, only ever added to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tintora {

struct AuditRow {
  std::int64_t id = 0;
  std::string at;  ///< UTC, "YYYY-MM-DD HH:MM:SS" (as jobs keep their times)
  std::string username, address, action;
  std::optional<std::string> job_id;
  std::string detail;
};

/// Now in the form of AuditRow::at.
std::string audit_time_now();

/// Adds the row (its id is ignored; an empty at means now). Safe from any thread. Throws DatabaseError.
void append_audit_row(const AuditRow& row);

/// Which rows to read: an empty member matches all; day is "YYYY-MM-DD" (UTC).
struct AuditFilter {
  std::string username, action, day;
  std::size_t limit = 1000;
};
/// The matching rows, newest first, at most filter.limit. Throws DatabaseError.
std::vector<AuditRow> audit_rows(const AuditFilter& filter);
/// Every user name and action that has a row, each sorted, for the page's filters. Throws DatabaseError.
std::vector<std::string> audit_usernames();
std::vector<std::string> audit_actions();

}  // namespace tintora
