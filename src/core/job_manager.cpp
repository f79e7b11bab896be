/*
 * Stores jobs and their bookings in SQLite and reads them back. A row becomes a typed Job in
 * job_from_row, which also keeps the row itself for the job's JSON. Where a change depends on the
 * job's state, the condition stands in the writing statement, so nothing can slip in between check
 * and write. A hand-off to the spooler is begun without an id, opened with the spooler's id and
 * settled once by that id. Figures for local days compare UTC bounds with the stored times, and
 * documents are claimed through the file_deleted flag.
 */
#include "core/job_manager.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/text.h"

namespace tintora {
namespace {

using nlohmann::json;

std::string now_text() {
  return utc_timestamp(std::chrono::system_clock::now());
}

// The eight characters are the UUID's first group, the part before its first hyphen, so an id
// holds 32 random bits.
std::string new_job_id() {
  return uuid4().substr(0, 8);
}

// No value, null, {} and [] all become NULL. create_job relies on this: it sets
// has_converted_files to 0 exactly when the result is NULL.
DbValue json_or_null(const std::optional<json>& value) {
  if (!value || value->empty()) return nullptr;
  return value->dump();
}

// A settings value as it came in a request body; the column's type then decides how SQLite keeps it.
DbValue db_value_of(const std::string& key, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return nullptr;
    case json::value_t::boolean:
      // SQLite has no boolean type, so true is kept as 1 and false as 0.
      return std::int64_t{value.get<bool>() ? 1 : 0};
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned:
      // Checked before the signed read below: 9223372036854775808 is one above the largest signed
      // value and would come out negative.
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::invalid_argument("Setting " + key + " is too large: " + value.dump());
      return value.get<std::int64_t>();
    case json::value_t::number_float:
      return value.get<double>();
    case json::value_t::string:
      return value.get<std::string>();
    default:  // arrays, objects and binary values are stored as their JSON text
      return value.dump();
  }
}

std::string text_of(JobStatus status) {
  return status_text(status);
}

// An unsent order as an SQL condition on a jobs row: the twin of is_unsent_order.
const std::string UNSENT_ORDER_SQL = "(source IN ('LOCAL', 'APP') AND status = '" +
                                     text_of(JobStatus::pending_approval) + "' AND updated_at = created_at)";

// The finished jobs whose documents are not deleted yet, through the partial index of this very condition
// (finished_jobs_with_documents): its statuses are written out, as the planner matches the index's text and
// not bound values, and the index is named, as without statistics the planner would take the status index
// and read every finished job of the history instead.
const std::string FINISHED_WITH_DOCUMENTS_SQL =
    "FROM jobs INDEXED BY finished_jobs_with_documents WHERE status IN ('" + text_of(JobStatus::completed) +
    "', '" + text_of(JobStatus::rejected) + "', '" + text_of(JobStatus::failed) +
    "') AND COALESCE(file_deleted, 0) = 0";

// LIKE's own wildcards in the owner's text match themselves.
std::string like_pattern(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    // "50%_a" becomes "%50\%\_a%". The backslash only works together with the ESCAPE clause in
    // for_each_job's query.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

std::vector<std::string> job_ids(const std::vector<Row>& rows) {
  std::vector<std::string> ids;
  for (const Row& row : rows) ids.push_back(row.text("job_id").value_or(""));
  return ids;
}

// The texts of a stored list (JSON text); no value when it is no JSON array of texts.
std::optional<std::vector<std::string>> text_list(const std::optional<std::string>& stored) {
  // With exceptions off, bad JSON gives a discarded value, which is no array. A NULL column is
  // parsed as empty text and ends the same way.
  const json list = json::parse(stored.value_or(""), nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& p : list) {
    // One entry that is no text refuses the whole list. Skipping it would shift the later entries,
    // and job_files pairs paths and originals by position.
    if (!p.is_string()) return std::nullopt;
    out.push_back(p.get<std::string>());
  }
  return out;
}

// A column the table lacks reads like a NULL one, so a row of an older table still gives a Job.
std::optional<std::string> optional_text(const Row& row, const char* column) {
  return row.has(column) ? row.text(column) : std::nullopt;
}

// A stored 2 or 2.0 gives the value 2. A stored 2.5 or the text "2" gives no value, but its text
// is kept, so a caller can still show what was stored.
WholeSetting whole_setting(const Row& row, const char* column) {
  WholeSetting out;
  if (!row.has(column)) return out;
  const DbValue& v = row[column];
  out.text = row.text(column).value_or("NULL");
  if (const auto* i = std::get_if<std::int64_t>(&v)) out.value = *i;
  // The range check keeps the cast defined.
  if (const auto* d = std::get_if<double>(&v); d && std::floor(*d) == *d && std::fabs(*d) < 9.2e18)
    out.value = static_cast<std::int64_t>(*d);
  return out;
}

// A stored whole number counts too, so 5 reads as 5.0; text and NULL give no value.
std::optional<double> number(const Row& row, const char* column) {
  if (!row.has(column)) return std::nullopt;
  const DbValue& v = row[column];
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return std::nullopt;
}

// Empty and null selections choose nothing.
json page_selection(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return json::object();
  // Text that is no JSON gives a discarded value. That is not null, so it is passed on instead of
  // turning into an empty selection, which would mean every page.
  json map = json::parse(*stored, nullptr, false);
  return map.is_null() ? json::object() : map;
}

// The names a person reads: those of the files the customer sent when the job lists one per file (a
// photo's own name, not "converted.pdf"), else those of the stored files.
std::vector<JobFile> job_files(const std::vector<std::string>& paths,
                               const std::optional<std::string>& sent) {
  // An absent or unreadable originals list counts as an empty one, so a job with files falls back
  // to its stored paths.
  const auto originals = text_list(sent).value_or(std::vector<std::string>{});
  // Two paths with two originals take the originals' names. Two paths with one original take the
  // paths' names, since nothing tells which file the one belongs to.
  const auto& named = originals.size() == paths.size() ? originals : paths;
  std::vector<JobFile> files;
  for (size_t i = 0; i < paths.size(); ++i) files.push_back({paths[i], display_file_name(named[i])});
  return files;
}

}  // namespace

// Takes the row by value, as the Job keeps it. Every column is read through a helper or a has()
// check that allows for its absence.
Job job_from_row(Row row) {
  Job job;
  job.id = optional_text(row, "job_id").value_or("");
  job.customer_name = optional_text(row, "customer_name").value_or("");
  job.customer_phone = optional_text(row, "customer_phone");
  if (const auto source = optional_text(row, "source")) job.source = job_source_of(*source);
  if (const auto status = optional_text(row, "status")) job.status = job_status_of(*status);
  job.settings.copies = whole_setting(row, "copies");
  job.settings.pages_per_sheet = whole_setting(row, "pages_per_sheet");
  job.settings.duplex = optional_text(row, "duplex").value_or("");
  job.settings.color_mode = optional_text(row, "color_mode").value_or("");
  job.settings.selected_pages = page_selection(optional_text(row, "selected_pages"));
  job.settings.cost = number(row, "cost");
  const auto paths = text_list(optional_text(row, "file_paths"));
  // Keeps an unreadable list apart from an empty one; both leave files empty.
  job.file_list_readable = paths.has_value();
  if (paths) job.files = job_files(*paths, optional_text(row, "original_file_paths"));
  job.created_at = optional_text(row, "created_at").value_or("");
  job.updated_at = optional_text(row, "updated_at").value_or("");
  job.spooler_printer = optional_text(row, "spooler_printer");
  job.shop_cost = number(row, "shop_cost");
  job.payment_mode = optional_text(row, "payment_mode").value_or("");
  job.paid_at = optional_text(row, "paid_at");
  job.failure_reason = optional_text(row, "failure_reason");
  job.file_deleted = row.has("file_deleted") && row.integer("file_deleted").value_or(0) != 0;
  // The row is moved away here, so every read of it must come before this line.
  job.stored = std::make_shared<const Row>(std::move(row));
  return job;
}

namespace {

// A chart query's row: its key column, "revenue" and "prints".
BookedFigures booked_figures(const Row& row, const char* key) {
  // key must name a column of the query's result; a NULL key becomes "" and NULL figures become 0.
  return {row.text(key).value_or(""), row.real("revenue").value_or(0), row.integer("prints").value_or(0)};
}

// update_job_settings binds the values in this order, so it must stay the order of the first five
// columns in its UPDATE.
const char* const REQUIRED_SETTINGS[] = {"copies", "duplex", "pages_per_sheet", "color_mode", "cost"};

// One statement reads and writes the list, so two appends at the same moment cannot lose a file. A NULL or
// empty list counts as an empty array; a list that is no array matches no row.
// The originals list grows with the file list only while it names one original per file; otherwise it is
// left as it is (the names then come from the file list).
const std::string APPEND_FILE = [] {
  const std::string list = "coalesce(nullif(file_paths, ''), '[]')";
  const std::string originals = "coalesce(nullif(original_file_paths, ''), '[]')";
  // '$[#]' is the place just past the array's end. The right-hand sides read the row as it was, so
  // the count is the old length plus one: ["a"] with originals ["x"] grows both lists and gives 2.
  // With originals NULL the lengths are 0 and 1, so that column stays NULL. The placeholders are
  // the stored path, the original, the time and the job id.
  return "UPDATE jobs SET file_paths = json_insert(" + list +
         ", '$[#]', ?), original_file_paths = CASE WHEN " + "json_valid(" + originals + ") AND json_type(" +
         originals + ") = 'array' AND json_array_length(" + originals + ") = json_array_length(" + list +
         ") AND json_array_length(" + list + ") > 0 THEN " + "json_insert(" + originals +
         ", '$[#]', ?) ELSE original_file_paths END, file_count = " + "json_array_length(" + list +
         ") + 1, updated_at = ? WHERE job_id = ? AND json_type(" + list + ") = 'array' RETURNING file_count";
}();

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down for times before 1970 too, where a plain cast would round towards zero and
  // could give the wrong day.
  const auto micros = floor<microseconds>(t);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out = text;
  // A whole second gets no fraction, so 03:04:05 stays as it is and 123 microseconds later is
  // 03:04:05.000123. The shorter text sorts first, so comparing the texts still follows time.
  if (const auto fraction = time.subseconds().count(); fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
    out += text;
  }
  return out;
}

std::string create_job(const NewJob& job) {
  // An empty id counts as none given.
  const std::string job_id = job.job_id && !job.job_id->empty() ? *job.job_id : new_job_id();
  // One reading of the clock serves created_at and updated_at. They must be equal, as that
  // equality marks an order as unsent.
  const std::string now = now_text();
  const bool has_selection = job.selected_pages_map && !job.selected_pages_map->empty();
  const DbValue originals = job.original_file_paths && !job.original_file_paths->empty()
                                ? DbValue(json(*job.original_file_paths).dump())
                                : DbValue(nullptr);
  const DbValue converted = json_or_null(job.conversion_metadata);
  const DbValue phone = job.customer_phone ? DbValue(*job.customer_phone) : DbValue(nullptr);
  // The values follow the question marks of the INSERT below. total_pages and total_sheets are
  // written as 0 in the SQL and have no entry here, so a new column needs its place in both lists.
  std::vector<DbValue> values = {job_id,
                                 job.customer_name,
                                 std::string(source_text(job.source)),
                                 static_cast<std::int64_t>(job.file_paths.size()),
                                 json(job.file_paths).dump(),
                                 job.copies,
                                 job.cost,
                                 std::string(payment_mode_text(job.paid_by.value_or(PaymentMode::cash))),
                                 text_of(JobStatus::pending_approval),
                                 now,
                                 now,
                                 job.duplex,
                                 job.pages_per_sheet,
                                 job.color_mode,
                                 has_selection ? job.selected_pages_map->dump() : std::string("{}"),
                                 originals,
                                 converted,
                                 std::int64_t{std::holds_alternative<std::nullptr_t>(converted) ? 0 : 1},
                                 phone};
  // Only a job that arrives paid names paid_at, so an unpaid one needs no column the migrations add.
  if (job.paid_by) values.push_back(now);
  // The paid_at column, its question mark and its value above all depend on job.paid_by; the three
  // must appear or be left out together.
  execute_query(
      "INSERT INTO jobs (job_id, customer_name, source, file_count, file_paths, total_pages, copies, "
      "total_sheets, cost, payment_mode, status, created_at, updated_at, duplex, pages_per_sheet, "
      "color_mode, selected_pages, original_file_paths, converted_files, has_converted_files, "
      "customer_phone" +
          std::string(job.paid_by ? ", paid_at" : "") +
          ") VALUES (?, ?, ?, ?, ?, 0, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?" +
          (job.paid_by ? ", ?" : "") + ")",
      values, true);
  return job_id;
}

// Every required key is checked before the single UPDATE, so a refused request changes nothing. A
// key that is there with null passes the check and is stored as NULL.
void update_job_settings(const std::string& job_id, const json& settings) {
  if (!settings.is_object()) throw std::invalid_argument("Job settings must be a JSON object");
  std::vector<DbValue> values;
  for (const char* key : REQUIRED_SETTINGS) {
    const auto it = settings.find(key);
    if (it == settings.end()) throw std::invalid_argument(std::string("Missing required setting: ") + key);
    values.push_back(db_value_of(key, *it));
  }
  // Without a selection "{}" is stored, which replaces an earlier selection: the settings are
  // written as a whole, not merged.
  const auto selection = settings.find("selected_pages_map");
  const std::string selected =
      selection == settings.end() || selection->is_null() ? std::string("{}") : selection->dump();
  // Writing updated_at moves it away from created_at, and with that the order no longer counts as
  // unsent.
  execute_query(
      "UPDATE jobs SET copies = ?, duplex = ?, pages_per_sheet = ?, color_mode = ?, cost = ?, "
      "selected_pages = ?, updated_at = ? WHERE job_id = ?",
      {values[0], values[1], values[2], values[3], values[4], selected, now_text(), job_id}, true);
}

// COUNT without GROUP BY gives one row even when no job matches, so [0] is there.
std::int64_t unsent_order_count() {
  return execute_query("SELECT COUNT(*) AS n FROM jobs WHERE " + UNSENT_ORDER_SQL)[0].integer("n").value_or(
      0);
}

// Writes whatever the present status is and leaves failure_reason alone. Where the old status
// matters, approve_unless_printing and submit_unless_sent check it in the same statement.
void set_job_status(const std::string& job_id, JobStatus status) {
  execute_query("UPDATE jobs SET status = ? WHERE job_id = ?", {text_of(status), job_id}, true);
}

namespace {

// A reason that is empty once made into one line is stored as NULL, so the page can tell "no
// reason" from a text.
DbValue stored_reason(const std::string& reason) {
  std::string line = one_line(reason, MAX_FAILURE_REASON);
  if (line.empty()) return nullptr;
  return line;
}

}  // namespace

// Status and reason go in together, so no reader finds the job failed with the reason of an
// earlier failure.
void fail_job(const std::string& job_id, const std::string& reason) {
  execute_query("UPDATE jobs SET status = ?, failure_reason = ? WHERE job_id = ?",
                {text_of(JobStatus::failed), stored_reason(reason), job_id}, true);
}

bool approve_unless_printing(const std::string& job_id) {
  const std::string printing = text_of(JobStatus::printing);
  // The row is written in either case and RETURNING gives the status after the write: "printing"
  // if the job was printing, else "queued". That one answer tells which case it was, without a
  // second read.
  const auto rows = execute_query(
      "UPDATE jobs SET status = CASE WHEN status = ? THEN status ELSE ? END WHERE job_id = ? RETURNING "
      "status",
      {printing, text_of(JobStatus::queued), job_id}, true);
  // An unknown job gives no row and counts as true, so the caller has to check separately that the
  // job exists.
  return rows.empty() || rows[0].text("status") != printing;
}

bool submit_unless_sent(const std::string& job_id, JobStatus status) {
  const std::vector<DbValue> sent = {text_of(JobStatus::queued), text_of(JobStatus::printing),
                                     text_of(JobStatus::completed)};
  // The check stands in the WHERE clause, so of two submits at the same moment that both write
  // "queued", only the first finds the job unsent.
  const auto written = execute_query(
      "UPDATE jobs SET status = ? WHERE job_id = ? AND status NOT IN (?, ?, ?) RETURNING job_id",
      {text_of(status), job_id, sent[0], sent[1], sent[2]}, true);
  // Nothing written: the job was sent, or there is no such job.
  return !written.empty() || execute_query("SELECT 1 FROM jobs WHERE job_id = ?", {job_id}).empty();
}

// The sheet count goes back to 0 together with the status, so a job printed again does not start
// with the count of its last run.
void start_printing(const std::string& job_id) {
  execute_query("UPDATE jobs SET status = ?, printed_sheets = 0 WHERE job_id = ?",
                {text_of(JobStatus::printing), job_id}, true);
}

void set_printed_sheets(const std::string& job_id, std::int64_t sheets) {
  execute_query("UPDATE jobs SET printed_sheets = ? WHERE job_id = ?", {sheets, job_id}, true);
}

// Unlike set_printed_sheets, this writes only while the job still belongs to that spooler job. A
// late report on an earlier hand-off matches no row and changes nothing.
void set_followed_sheets(const std::string& job_id, int spooler_job_id, std::int64_t sheets) {
  execute_query("UPDATE jobs SET printed_sheets = ? WHERE job_id = ? AND spooler_job_id = ?",
                {sheets, job_id, std::int64_t{spooler_job_id}}, true);
}

// Clearing the old spooler id marks the hand-off as open but unanswered until open_hand_off stores
// the new one. It also keeps reports on the earlier spooler job from matching this job.
void begin_hand_off(const std::string& job_id, const std::string& printer) {
  execute_query(
      "UPDATE jobs SET spooler_job_id = NULL, spooler_printer = ?, spooler_open = 1, spooler_outcome = NULL "
      "WHERE job_id = ?",
      {printer, job_id}, true);
}

// Does nothing once open_hand_off has stored an id; from then on settle_hand_off closes the
// hand-off.
void close_unanswered_hand_off(const std::string& job_id) {
  execute_query(
      "UPDATE jobs SET spooler_open = 0 WHERE job_id = ? AND spooler_open = 1 AND spooler_job_id IS NULL",
      {job_id}, true);
}

// The stored id moves the job from unanswered_hand_offs to open_hand_offs, and settle_hand_off
// must be called with this same id.
void open_hand_off(const std::string& job_id, int spooler_job_id, const std::string& printer) {
  execute_query(
      "UPDATE jobs SET spooler_job_id = ?, spooler_printer = ?, spooler_open = 1, spooler_outcome = NULL "
      "WHERE job_id = ?",
      {std::int64_t{spooler_job_id}, printer, job_id}, true);
}

bool settle_hand_off(const std::string& job_id, int spooler_job_id, JobStatus outcome,
                     const std::string& failure_reason) {
  // One statement: the outcome, the status (and its reason) and (by the trigger book_settled_print) the
  // booking. The CASEs read the row as it was, so the reason comes only with the status.
  const std::string status = text_of(outcome);
  const std::string printing = text_of(JobStatus::printing);
  // Any other outcome carries no reason, whatever text the caller passed.
  const DbValue reason = outcome == JobStatus::failed ? stored_reason(failure_reason) : DbValue(nullptr);
  // Asking for spooler_open = 1 lets one call settle the hand-off; a second call finds it closed
  // and returns false. The status moves only from "printing": a job that was set to another status
  // meanwhile keeps it, while spooler_outcome still records how the print ended.
  const auto rows = execute_query(
      "UPDATE jobs SET spooler_open = 0, spooler_outcome = ?, "
      "failure_reason = CASE WHEN status = ? AND ? = ? THEN ? ELSE failure_reason END, "
      "status = CASE WHEN status = ? THEN ? ELSE status END "
      "WHERE job_id = ? AND spooler_job_id = ? AND spooler_open = 1 RETURNING status",
      {status, printing, status, text_of(JobStatus::failed), reason, printing, status, job_id,
       std::int64_t{spooler_job_id}},
      true);
  return !rows.empty();
}

// Cost and payment mode are copied from the job as they are now, so a later change to the job's
// row is not part of this statement's booking. An unknown job selects no row and books nothing.
void book_transaction(const std::string& job_id) {
  execute_query(
      "INSERT INTO transactions (job_id, amount, payment_mode) SELECT job_id, cost, payment_mode FROM jobs "
      "WHERE job_id = ?",
      {job_id}, true);
}

// COALESCE keeps the first payment time, so calling again to correct the mode from cash to card
// does not move paid_at. No value comes back for an unknown job.
std::optional<std::string> mark_paid(const std::string& job_id, PaymentMode mode) {
  const auto rows = execute_query(
      "UPDATE jobs SET payment_mode = ?, paid_at = COALESCE(paid_at, ?) WHERE job_id = ? RETURNING paid_at",
      {std::string(payment_mode_text(mode)), now_text(), job_id}, true);
  if (rows.empty()) return std::nullopt;
  return rows[0].text("paid_at").value_or("");
}

// The mode goes back to cash, the one create_job gives a job that arrives unpaid. False means that
// there is no such job.
bool mark_unpaid(const std::string& job_id) {
  return !execute_query("UPDATE jobs SET payment_mode = ?, paid_at = NULL WHERE job_id = ? RETURNING job_id",
                        {std::string(payment_mode_text(PaymentMode::cash)), job_id}, true)
              .empty();
}

void store_printed_sides(const std::string& job_id, std::int64_t sides) {
  execute_query("UPDATE jobs SET printed_sides = ? WHERE job_id = ?", {sides, job_id}, true);
}

namespace {

// A span of local days (first, last) as bounds in UTC text, worked out once so the bookings are found through
// their time's index.
const char* const DAY_BOUNDS =
    "WITH bounds(from_utc, to_utc) AS MATERIALIZED (SELECT datetime(?, 'utc'), datetime(?, '+1 day', "
    "'utc')) ";

// Bookings in the bounds with their job (NULL columns for a deleted one).
const char* const DAY_BOOKINGS =
    "FROM transactions t LEFT JOIN jobs j ON j.job_id = t.job_id, bounds b "
    "WHERE t.created_at >= b.from_utc AND t.created_at < b.to_utc ";

// key and only become part of the SQL, so they must be fixed fragments from this code and never a
// request's text; only has to begin with AND. The day is bound twice, as first and last day of the
// span. Equal amounts are ordered by key, which keeps the list stable.
std::vector<ModeFigures> grouped(const std::string& day, const std::string& key, const std::string& only) {
  std::vector<ModeFigures> out;
  for (const Row& r : execute_query(std::string(DAY_BOUNDS) + "SELECT " + key +
                                        " AS k, COALESCE(SUM(t.amount), 0) AS amount, COUNT(*) AS n " +
                                        DAY_BOOKINGS + only + " GROUP BY 1 ORDER BY amount DESC, k",
                                    {day, day}))
    out.push_back({r.text("k").value_or(""), r.real("amount").value_or(0), r.integer("n").value_or(0)});
  return out;
}

}  // namespace

DayFigures day_figures(const std::string& day) {
  DayFigures f;
  // A sum without GROUP BY gives one row even on a day without bookings. Bookings of deleted jobs
  // count in the takings but add no sides.
  const Row totals = execute_query(std::string(DAY_BOUNDS) +
                                       "SELECT COALESCE(SUM(t.amount), 0) AS amount, COUNT(*) AS n, "
                                       "COALESCE(SUM(j.printed_sides), 0) AS sides " +
                                       DAY_BOOKINGS,
                                   {day, day})[0];
  f.takings = totals.real("amount").value_or(0);
  f.prints = totals.integer("n").value_or(0);
  f.sides = totals.integer("sides").value_or(0);
  // created_at is UTC text with a fraction; the bounds compare with it as text.
  f.orders = execute_query(std::string(DAY_BOUNDS) +
                               "SELECT COUNT(*) AS n FROM jobs, bounds b WHERE created_at >= b.from_utc AND "
                               "created_at < b.to_utc",
                           {day, day})[0]
                 .integer("n")
                 .value_or(0);
  // This condition and the one for unpaid below are opposites, so a booking falls under one or the
  // other. A deleted job can't be known as unpaid, so its booking stays with its payment mode.
  f.by_mode = grouped(day, "COALESCE(t.payment_mode, '')", "AND (j.job_id IS NULL OR j.paid_at IS NOT NULL)");
  const auto unpaid = grouped(day, "'UNPAID'", "AND j.job_id IS NOT NULL AND j.paid_at IS NULL");
  // Grouping no bookings gives no row at all, so a day without unpaid ones gets its zero figure
  // here.
  f.unpaid = unpaid.empty() ? ModeFigures{"UNPAID", 0, 0} : unpaid[0];
  // Bookings of deleted jobs come under the channel "".
  f.by_channel = grouped(day, "COALESCE(j.source, '')", "");
  return f;
}

// Both days are included, as the upper bound is the midnight after to_day. Times are turned to
// local time only for the output, while the search compares the stored UTC text.
void for_each_booking(const std::string& from_day, const std::string& to_day,
                      const std::function<bool(const BookingLine&)>& on_line) {
  const std::string sql =
      std::string(DAY_BOUNDS) +
      "SELECT datetime(t.created_at, 'localtime') AS time, t.job_id AS job_id, "
      "COALESCE(j.customer_name, '') AS customer, COALESCE(j.source, '') AS channel, j.printed_sides AS "
      "sides, COALESCE(t.amount, 0) AS amount, CASE WHEN j.job_id IS NOT NULL AND j.paid_at IS NULL THEN "
      "'UNPAID' ELSE COALESCE(t.payment_mode, '') END AS mode " +
      std::string(DAY_BOOKINGS) + "ORDER BY t.created_at, t.id";
  for_each_row(
      sql, {from_day, to_day},
      [&](Row&& r) {
        // sides stays without a value when none was stored, so an unknown count differs from 0.
        return on_line({r.text("time").value_or(""), r.text("job_id").value_or(""),
                        r.text("customer").value_or(""), r.text("channel").value_or(""), r.integer("sides"),
                        r.real("amount").value_or(0), r.text("mode").value_or("")});
      },
      true);
}

// Erases the job whatever its status; erase_unsent_order is the one that checks first.
void erase_job(const std::string& job_id) {
  execute_query("DELETE FROM jobs WHERE job_id = ?", {job_id}, true);
}

// No value writes NULL and so removes an earlier figure.
void store_shop_cost(const std::string& job_id, std::optional<double> cost) {
  execute_query("UPDATE jobs SET shop_cost = ? WHERE job_id = ?",
                {cost ? DbValue(*cost) : DbValue(nullptr), job_id}, true);
}

// job_from_row has no field for page_cost, so it reaches the pages only through the kept row in
// the job's JSON.
void store_page_cost(const std::string& job_id, std::optional<double> cost) {
  execute_query("UPDATE jobs SET page_cost = ? WHERE job_id = ?",
                {cost ? DbValue(*cost) : DbValue(nullptr), job_id}, true);
}

namespace {

// condition is joined into the SQL, so it must be a fixed fragment; its values go through params.
// A hand-off without a spooler id is given the id 0, and one without a copies value counts as one
// copy.
std::vector<OpenHandOff> hand_offs(const std::string& condition, const std::vector<DbValue>& params = {}) {
  std::vector<OpenHandOff> open;
  for (const Row& row : execute_query(
           "SELECT job_id, spooler_job_id, spooler_printer, copies FROM jobs WHERE spooler_open = 1 AND " +
               condition,
           params))
    open.push_back({row.text("job_id").value_or(""), row.text("spooler_printer").value_or(""),
                    static_cast<int>(row.integer("spooler_job_id").value_or(0)),
                    static_cast<int>(row.integer("copies").value_or(1))});
  return open;
}

}  // namespace

std::vector<OpenHandOff> open_hand_offs() {
  return hand_offs("spooler_job_id IS NOT NULL");
}

// The status keeps out jobs that have left "printing" though their hand-off was never closed.
std::vector<OpenHandOff> unanswered_hand_offs() {
  return hand_offs("spooler_job_id IS NULL AND status = ?", {text_of(JobStatus::printing)});
}

// A printing job without an open hand-off, so unanswered_hand_offs and open_hand_offs, which ask
// for spooler_open = 1, do not list it.
std::vector<std::string> interrupted_prints() {
  return job_ids(execute_query("SELECT job_id FROM jobs WHERE status = ? AND COALESCE(spooler_open, 0) = 0",
                               {text_of(JobStatus::printing)}));
}

// The status is checked again in the write, so a job that moved on after it was listed is not
// marked as failed. The hand-off is closed with it, which takes the job out of the open and
// unanswered lists.
void fail_interrupted_print(const std::string& job_id, const std::string& reason) {
  execute_query(
      "UPDATE jobs SET status = ?, failure_reason = ?, spooler_open = 0 WHERE job_id = ? AND status = ?",
      {text_of(JobStatus::failed), stored_reason(reason), job_id, text_of(JobStatus::printing)}, true);
}

// The oldest order comes first; rowid settles the order of jobs with the same created_at.
std::vector<std::string> queued_jobs() {
  return job_ids(execute_query("SELECT job_id FROM jobs WHERE status = ? ORDER BY created_at, rowid",
                               {text_of(JobStatus::queued)}));
}

// Builds the query from the filters that are set and gives the newest jobs first. Each condition
// must add its parameters in the same step, as the question marks are bound by position.
void for_each_job(const JobQuery& query, const std::function<bool(Job&&)>& on_job, bool own_connection) {
  std::string sql = "SELECT * FROM jobs";
  std::vector<DbValue> params;
  std::vector<std::string> conditions;
  if (query.status) {
    conditions.push_back("status = ?");
    params.emplace_back(*query.status);
  }
  if (query.search) {
    conditions.push_back("(job_id LIKE ? ESCAPE '\\' OR customer_name LIKE ? ESCAPE '\\')");
    params.emplace_back(like_pattern(*query.search));
    params.emplace_back(like_pattern(*query.search));
  }
  if (query.unpaid_only) conditions.push_back("paid_at IS NULL");
  // Continues a listing after the last job shown. The pair is compared as a whole: after ("T",
  // "b") comes ("T", "a") but not ("T", "c"), so jobs made at the same moment are neither skipped
  // nor repeated.
  if (query.before) {
    conditions.push_back("(created_at, job_id) < (?, ?)");
    params.emplace_back(query.before->first);
    params.emplace_back(query.before->second);
  }
  // This end is included while before is not, so the two together cut out a span that meets its
  // neighbours without overlap.
  if (query.from) {
    conditions.push_back("(created_at, job_id) >= (?, ?)");
    params.emplace_back(query.from->first);
    params.emplace_back(query.from->second);
  }
  const auto any_of = [&](const char* column, const std::vector<std::string>& values) {
    std::string in = std::string(column) + " IN (";
    for (size_t i = 0; i < values.size(); ++i) {
      in += i == 0 ? "?" : ", ?";
      params.emplace_back(values[i]);
    }
    conditions.push_back(in + ")");
  };
  // A given but empty list of ids becomes IN (), which matches no job. An empty any_status below
  // means the opposite: no filter on the status.
  if (query.ids) any_of("job_id", *query.ids);
  if (!query.any_status.empty()) any_of("status", query.any_status);
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  // job_id makes the order complete, and it must stay the same pair as in before and from, or
  // paging would miss jobs.
  sql += " ORDER BY created_at DESC, job_id DESC";
  if (query.limit) {
    sql += " LIMIT ?";
    params.emplace_back(std::int64_t{*query.limit});
  }
  for_each_row(
      sql, params, [&](Row&& row) { return on_job(job_from_row(std::move(row))); }, own_connection);
}

// Gives 0 while no change is recorded.
std::int64_t last_job_change() {
  return execute_query("SELECT COALESCE(MAX(seq), 0) AS last FROM job_changes")[0].integer("last").value_or(
      0);
}

JobChanges job_changes_since(std::int64_t since, size_t at_most) {
  JobChanges changes;
  // The newest number first: the changes read next are those up to it, whatever comes in meanwhile.
  changes.last = last_job_change();
  // A number above the newest was not given out by this table, and one too far back may point to
  // changes no longer kept. With the newest at 100, 101 is unknown, while 100 gives two empty
  // lists.
  if (since > changes.last || since < changes.last - FORGOTTEN_CHANGES) {
    changes.unknown = true;
    return changes;
  }
  // Asks for one row more than allowed, to notice that there are too many: with at_most 50, a 51st
  // row makes the answer unknown instead of a list cut short without a sign.
  const auto rows =
      execute_query("SELECT job_id, removed FROM job_changes WHERE seq > ? AND seq <= ? ORDER BY seq LIMIT ?",
                    {since, changes.last, static_cast<std::int64_t>(at_most) + 1});
  if (rows.size() > at_most) {
    changes.unknown = true;
    return changes;
  }
  // The rows come in the order of their numbers, and each list keeps that order.
  for (const Row& row : rows)
    (row.integer("removed").value_or(0) ? changes.removed : changes.changed)
        .push_back(row.text("job_id").value_or(""));
  return changes;
}

TransactionTotals transaction_totals() {
  // Kept by triggers as bookings come and go: reading it costs the same at any history.
  const auto rows = execute_query("SELECT revenue, prints FROM booked_totals WHERE id = 1");
  // Without the totals row the figures are zero.
  if (rows.empty()) return {0.0, 0};
  return {rows[0].real("revenue").value_or(0.0), rows[0].integer("prints").value_or(0)};
}

// The local midnight is worked out first and then turned to UTC: at two hours ahead of UTC, the
// day begins at 22:00 of the UTC day before.
TransactionTotals transaction_totals_today() {
  // Booking times are UTC text; the local day's start in UTC compares with them as text.
  const Row totals = execute_query(
      "SELECT COALESCE(SUM(amount), 0) AS revenue, COUNT(*) AS prints FROM transactions WHERE created_at >= "
      "datetime('now', 'localtime', 'start of day', 'utc')")[0];
  return {totals.real("revenue").value_or(0.0), totals.integer("prints").value_or(0)};
}

// The shop's own days: times are stored in UTC, and the server runs on the shop's computer, whose local time
// is the shop's. Each local day's UTC bounds are worked out once, so the bookings are found through their
// index instead of converting every stored time.
const char* const CHART_DAYS =
    "WITH RECURSIVE span(n, day) AS (SELECT 0, date('now', 'localtime', '-29 days') UNION ALL "
    "SELECT n + 1, date(day, '+1 day') FROM span WHERE n < 29), "
    "bounds(day, from_utc, to_utc) AS MATERIALIZED (SELECT day, datetime(day, 'utc'), "
    "datetime(day, '+1 day', 'utc') FROM span) ";

// CHART_DAYS counts n from 0 to 29, so the list holds 30 days and ends with today. The days are
// the left side of the join, so one without bookings still appears; COUNT(t.id) gives 0 for it,
// where COUNT(*) would give 1.
std::vector<BookedFigures> bookings_per_day() {
  std::vector<BookedFigures> days;
  for (const Row& r : execute_query(std::string(CHART_DAYS) +
                                    "SELECT b.day AS day, COALESCE(SUM(t.amount), 0) AS revenue, COUNT(t.id) "
                                    "AS prints FROM bounds b LEFT JOIN transactions t ON t.created_at >= "
                                    "b.from_utc AND t.created_at < b.to_utc GROUP BY b.day ORDER BY b.day"))
    days.push_back(booked_figures(r, "day"));
  return days;
}

// Covers the same 30 days by their earliest bound alone. Bookings are the left side here, so those
// of deleted jobs remain, under the source "".
std::vector<BookedFigures> bookings_per_source() {
  std::vector<BookedFigures> sources;
  for (const Row& r : execute_query(
           std::string(CHART_DAYS) +
           "SELECT COALESCE(j.source, '') AS source, COALESCE(SUM(t.amount), 0) AS revenue, COUNT(*) AS "
           "prints "
           "FROM transactions t LEFT JOIN jobs j ON j.job_id = t.job_id "
           "WHERE t.created_at >= (SELECT MIN(from_utc) FROM bounds) GROUP BY COALESCE(j.source, '') "
           "ORDER BY revenue DESC"))
    sources.push_back(booked_figures(r, "source"));
  return sources;
}

std::map<std::string, std::int64_t> job_counts_by_status() {
  // Kept by triggers as jobs are added, moved and deleted.
  std::map<std::string, std::int64_t> counts;
  // Added up and not assigned, as a NULL status and an empty one share the key "".
  for (const Row& row : execute_query("SELECT status, n FROM job_status_counts WHERE n > 0"))
    counts[row.text("status").value_or("")] += row.integer("n").value_or(0);
  return counts;
}

// The newest failure comes first, by the time it finished or, where that is missing, by the last
// update or the creation. A failure without a reason keeps no value there.
std::vector<JobFailureNote> latest_failures(int limit) {
  std::vector<JobFailureNote> notes;
  for (const Row& row :
       execute_query("SELECT job_id, customer_name, failure_reason FROM jobs WHERE status = ? ORDER BY "
                     "COALESCE(finished_at, updated_at, created_at) DESC, job_id DESC LIMIT ?",
                     {text_of(JobStatus::failed), std::int64_t{limit}}))
    notes.push_back({row.text("job_id").value_or(""), row.text("customer_name").value_or(""),
                     row.text("failure_reason")});
  return notes;
}

std::optional<Job> get_job(const std::string& job_id) {
  auto rows = execute_query("SELECT * FROM jobs WHERE job_id = ?", {job_id});
  if (rows.empty()) return std::nullopt;
  return job_from_row(std::move(rows.front()));
}

std::int64_t append_file_to_job(const std::string& job_id, const std::string& new_file_path,
                                const std::string& original_path) {
  // Without an original the stored file names itself, so the originals list can keep one entry for
  // each file.
  const std::string original = original_path.empty() ? new_file_path : original_path;
  const auto rows = execute_query(APPEND_FILE, {new_file_path, original, now_text(), job_id}, true);
  if (!rows.empty()) return rows.front().integer("file_count").value_or(0);
  // No row came back either because the job does not exist or because its list is no array. This
  // read is made only then, to tell the two apart.
  if (!get_job(job_id)) throw std::runtime_error("Job " + job_id + " not found");
  throw DatabaseError("The file list of job " + job_id + " is not a JSON array");
}

// A window of 600 becomes the modifier "-600 seconds", so window_seconds must not be negative: a
// second minus sign makes it invalid and no order is found. Of several waiting orders the one
// updated last is taken.
std::optional<Job> get_pending_whatsapp_order(const std::string& phone, int window_seconds) {
  auto rows = execute_query(
      "SELECT * FROM jobs WHERE source = 'WHATSAPP' AND customer_phone = ? AND status = ? "
      "AND datetime(updated_at) >= datetime('now', ? || ' seconds') ORDER BY updated_at DESC LIMIT 1",
      {phone, text_of(JobStatus::pending_approval), "-" + std::to_string(window_seconds)});
  if (rows.empty()) return std::nullopt;
  return job_from_row(std::move(rows.front()));
}

std::vector<std::string> missing_files(const std::vector<std::string>& file_paths) {
  std::vector<std::string> missing;
  for (const std::string& p : file_paths) {
    std::error_code ec;
    // A directory counts as missing too. With ec an error while looking gives false instead of an
    // exception, so a file that cannot be checked is listed as missing.
    if (!std::filesystem::is_regular_file(utf8_path(p), ec)) missing.push_back(p);
  }
  return missing;
}

// A job whose file list is unreadable has no paths and so nothing missing; file_list_readable
// tells that case apart.
std::vector<std::string> missing_files(const Job& job) {
  return missing_files(job.paths());
}

namespace {

// Lists the stored files first and the customer's originals after them. Two of each give four
// files with printed at 2, so the first printed entries are the ones that get printed. An
// unreadable list adds no files.
std::vector<JobDocuments> documents_of(const std::vector<Row>& rows) {
  std::vector<JobDocuments> out;
  for (const Row& row : rows) {
    JobDocuments job{row.text("job_id").value_or(""), {}};
    job.files = text_list(row.text("file_paths")).value_or(std::vector<std::string>{});
    // Must be taken before the originals are added below.
    job.printed = job.files.size();
    for (std::string& p : text_list(row.text("original_file_paths")).value_or(std::vector<std::string>{}))
      job.files.push_back(std::move(p));
    out.push_back(std::move(job));
  }
  return out;
}

}  // namespace

// julianday turns both times into numbers, so they need not be written in the same form. A job
// without finished_at compares as NULL and is left out.
std::vector<JobDocuments> finished_jobs_with_documents(
    std::chrono::system_clock::time_point finished_before) {
  return documents_of(execute_query("SELECT job_id, file_paths, original_file_paths " +
                                        FINISHED_WITH_DOCUMENTS_SQL +
                                        " AND julianday(finished_at) < julianday(?)",
                                    {utc_timestamp(finished_before)}));
}

// Goes through the jobs in batches: pass the last id of one batch to get the next. Ordering by the
// compared id means jobs claimed in between cause no gaps.
std::vector<JobDocuments> finished_jobs_with_documents_after(const std::string& after_job_id, int limit) {
  return documents_of(execute_query("SELECT job_id, file_paths, original_file_paths " +
                                        FINISHED_WITH_DOCUMENTS_SQL +
                                        " AND job_id > ? ORDER BY job_id LIMIT ?",
                                    {after_job_id, std::int64_t{limit}}));
}

// Only lists the orders. One of them may be sent before it is removed, which is why
// erase_unsent_order checks the condition again.
std::vector<JobDocuments> unsent_orders_made_before(std::chrono::system_clock::time_point made_before) {
  return documents_of(execute_query("SELECT job_id, file_paths, original_file_paths FROM jobs WHERE " +
                                        UNSENT_ORDER_SQL + " AND julianday(created_at) < julianday(?)",
                                    {utc_timestamp(made_before)}));
}

std::set<std::string> claim_finished_documents(const std::vector<std::string>& job_ids) {
  std::set<std::string> claimed;
  if (job_ids.empty()) return claimed;
  // The ids travel as one JSON text, so the statement stays the same for a list of any length.
  // Only rows that this call changed come back: when two callers claim the same job, one gets it
  // and the other does not.
  for (const Row& row : execute_query(
           "UPDATE jobs SET file_deleted = 1 WHERE job_id IN (SELECT value FROM json_each(?)) AND status IN "
           "(?, ?, ?) AND COALESCE(file_deleted, 0) = 0 RETURNING job_id",
           {nlohmann::json(job_ids).dump(), text_of(JobStatus::completed), text_of(JobStatus::rejected),
            text_of(JobStatus::failed)},
           true))
    claimed.insert(row.text("job_id").value_or(""));
  return claimed;
}

bool claim_finished_documents(const std::string& job_id) {
  return claim_finished_documents(std::vector<std::string>{job_id}).count(job_id) > 0;
}

// Undoes a claim, so the finished_jobs_with_documents queries find the job again.
void release_documents_claim(const std::string& job_id) {
  execute_query("UPDATE jobs SET file_deleted = 0 WHERE job_id = ?", {job_id}, true);
}

// The condition is part of the DELETE, so an order sent in the meantime stays and the answer is
// false.
bool erase_unsent_order(const std::string& job_id) {
  return !execute_query("DELETE FROM jobs WHERE job_id = ? AND " + UNSENT_ORDER_SQL + " RETURNING job_id",
                        {job_id}, true)
              .empty();
}

// Gives stored files and originals of jobs that still wait or print. A path that stands in both
// lists appears twice.
std::vector<std::string> unfinished_job_files() {
  std::vector<std::string> files;
  const auto rows =
      execute_query("SELECT file_paths, original_file_paths FROM jobs WHERE status IN (?, ?, ?, ?)",
                    {text_of(JobStatus::pending_approval), text_of(JobStatus::pending),
                     text_of(JobStatus::queued), text_of(JobStatus::printing)});
  for (const Row& row : rows) {
    for (const char* column : {"file_paths", "original_file_paths"}) {
      const nlohmann::json list = nlohmann::json::parse(row.text(column).value_or(""), nullptr, false);
      // An unreadable list is passed over, but unlike text_list one odd entry does not drop the
      // rest: the texts beside it are still reported as in use.
      if (!list.is_array()) continue;
      for (const nlohmann::json& p : list)
        if (p.is_string()) files.push_back(p.get<std::string>());
    }
  }
  return files;
}

}  // namespace tintora
