/*
 * Writes and reads the audit_log table through execute_query, keeping no state of its own. Rows go
 * in with a UTC time to the second and come back newest first, narrowed by optional filters whose
 * choices are read from the same table.
 */
#include "core/audit_log.h"

#include <chrono>

#include "core/job_manager.h"
#include "database/db.h"

namespace tintora {
namespace {

// A column name cannot be a bound parameter, so it is joined into the SQL; pass only fixed names,
// as the two callers below do.
std::vector<std::string> distinct(const std::string& column) {
  std::vector<std::string> values;
  for (const Row& row : execute_query("SELECT DISTINCT " + column + " AS v FROM audit_log ORDER BY v"))
    values.push_back(row.text("v").value_or(""));
  return values;
}

}  // namespace

std::string audit_time_now() {
  return utc_timestamp(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

void append_audit_row(const AuditRow& row) {
  // A row without a job stores NULL, which audit_rows gives back as an empty optional.
  const DbValue job = row.job_id ? DbValue(*row.job_id) : DbValue(nullptr);
  execute_query(
      "INSERT INTO audit_log (at, username, address, action, job_id, detail) VALUES (?, ?, ?, ?, ?, ?)",
      {row.at.empty() ? audit_time_now() : row.at, row.username, row.address, row.action, job, row.detail},
      true);
}

// The day is compared with the first ten characters of at, its "YYYY-MM-DD" part. Newest means
// highest id, whatever time the row carries.
std::vector<AuditRow> audit_rows(const AuditFilter& filter) {
  // Each filter is bound, never spliced: "?1 = ''" lets an empty one match everything.
  const auto rows = execute_query(
      "SELECT id, at, username, address, action, job_id, detail FROM audit_log "
      "WHERE (?1 = '' OR username = ?1) AND (?2 = '' OR action = ?2) AND (?3 = '' OR substr(at, 1, 10) = ?3) "
      "ORDER BY id DESC LIMIT ?4",
      {filter.username, filter.action, filter.day, static_cast<std::int64_t>(filter.limit)});
  std::vector<AuditRow> out;
  for (const Row& r : rows)
    out.push_back({r.integer("id").value_or(0), r.text("at").value_or(""), r.text("username").value_or(""),
                   r.text("address").value_or(""), r.text("action").value_or(""), r.text("job_id"),
                   r.text("detail").value_or("")});
  return out;
}

std::vector<std::string> audit_usernames() {
  return distinct("username");
}

std::vector<std::string> audit_actions() {
  return distinct("action");
}

}  // namespace tintora
