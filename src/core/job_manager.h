// The job store: creates job rows, changes their print settings, grows their file lists and finds a
// sender's open WhatsApp order. Holds no state and no lock of its own: every function is safe from any
// thread, each database call is atomic under db_lock, and every function throws what execute_query throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/db.h"

namespace tintora {

/// What create_job stores; the defaults are those of a job that starts without settings of its own.
struct NewJob {
  std::string customer_name{};
  std::string source{};  ///< "LOCAL", "APP", "WHATSAPP" or "CLOUD"
  std::vector<std::string> file_paths{};
  std::optional<std::string> job_id{};  ///< absent or empty: a new identifier
  std::int64_t copies = 1;
  std::string duplex = "SINGLE";
  std::int64_t pages_per_sheet = 1;
  std::string color_mode = "BW";
  std::optional<nlohmann::json> selected_pages_map{};  ///< absent, null or empty: "{}"
  double cost = 0.0;
  std::optional<std::vector<std::string>> original_file_paths{};   ///< absent or empty: NULL
  std::optional<std::vector<std::string>> converted_file_paths{};  ///< accepted, never stored
  std::optional<nlohmann::json> conversion_metadata{};             ///< absent, null or empty: NULL
  std::optional<std::string> customer_phone{};                     ///< absent: NULL
};

/// Inserts the job in "PENDING_APPROVAL" with payment "CASH" and created_at = updated_at = now (UTC), in
/// one committed statement, and returns its identifier. An identifier that exists already fails with the
/// database's uniqueness error and changes nothing; so does a database without the customer_phone column.
/// Throws nlohmann::json::type_error for a path or value that is not valid UTF-8.
std::string create_job(const NewJob& job);

/// Stores settings' "copies", "duplex", "pages_per_sheet", "color_mode", "cost" and "selected_pages_map"
/// ("{}" when absent or null) as they come (integers, reals, text, NULL for null, 1/0 for booleans, the
/// JSON text of arrays and objects), with updated_at = now, in one committed statement. Other keys are
/// ignored; an unknown job_id changes nothing. Throws std::invalid_argument, before anything is written,
/// naming the first missing required key (in the order above), or when settings is no JSON object.
void update_job_settings(const std::string& job_id, const nlohmann::json& settings);

/// A walk-in or app order whose customer has not sent it to print yet: still as the upload left it
/// (waiting, its settings never stored, so updated_at is still created_at). Such orders are no work
/// for the owner yet. UNSENT_ORDER_SQL is the same test as an SQL condition on a jobs row.
bool is_unsent_order(const Row& job);
inline constexpr const char* UNSENT_ORDER_SQL =
    "(source IN ('LOCAL', 'APP') AND status = 'PENDING_APPROVAL' AND updated_at = created_at)";

/// The job's row with every column, or no value when no job has that identifier.
std::optional<Row> get_job(const std::string& job_id);

/// Adds new_file_path at the end of the job's file list (a NULL or empty list counts as empty) and sets
/// file_count and updated_at, in one committed statement, so appends that race never lose a file. Returns
/// the new number of files. Throws std::runtime_error "Job {job_id} not found" when there is no such row,
/// and DatabaseError when its file list is not a JSON array.
std::int64_t append_file_to_job(const std::string& job_id, const std::string& new_file_path);

/// The newest open WhatsApp order of phone: source "WHATSAPP", status "PENDING_APPROVAL" and updated_at no
/// more than window_seconds (>= 0) before the database's own clock, compared in whole seconds.
std::optional<Row> get_pending_whatsapp_order(const std::string& phone, int window_seconds = 120);

/// The failure text of a job whose files are gone, for the approval and the print engine.
constexpr const char* MISSING_FILES_MESSAGE =
    "The files of this job are missing (removed from the uploads folder); ask the customer to send them "
    "again";

/// The entries of file_paths that do not exist as files. Never throws.
std::vector<std::string> missing_files(const std::vector<std::string>& file_paths);

/// missing_files of the texts in a stored file list (JSON text); a list that is null or no JSON array
/// names no file, so nothing of it is missing. Never throws.
std::vector<std::string> missing_files(const std::optional<std::string>& file_paths_json);

/// Every file that the jobs not yet finished ("PENDING_APPROVAL", "PENDING", "QUEUED", "PRINTING") name in
/// file_paths or original_file_paths, as stored. Throws what execute_query throws.
std::vector<std::string> unfinished_job_files();

/// UTC text "YYYY-MM-DD HH:MM:SS.ffffff", without the fraction when the microseconds are 0.
std::string utc_timestamp(std::chrono::system_clock::time_point t);

}  // namespace tintora
