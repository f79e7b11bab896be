#include "core/job_manager.h"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "base/crypto.h"

namespace tintora {
namespace {

using nlohmann::json;

std::string now_text() {
  return utc_timestamp(std::chrono::system_clock::now());
}

std::string new_job_id() {
  return uuid4().substr(0, 8);
}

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
      return std::int64_t{value.get<bool>() ? 1 : 0};
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned:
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

const char* const REQUIRED_SETTINGS[] = {"copies", "duplex", "pages_per_sheet", "color_mode", "cost"};

// One statement reads and writes the list, so two appends at the same moment cannot lose a file. A NULL or
// empty list counts as an empty array; a list that is no array matches no row.
const std::string APPEND_FILE = [] {
  const std::string list = "coalesce(nullif(file_paths, ''), '[]')";
  return "UPDATE jobs SET file_paths = json_insert(" + list +
         ", '$[#]', ?), file_count = json_array_length(" + list +
         ") + 1, updated_at = ? WHERE job_id = ? AND json_type(" + list + ") = 'array' RETURNING file_count";
}();

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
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
  if (const auto fraction = time.subseconds().count(); fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
    out += text;
  }
  return out;
}

std::string create_job(const NewJob& job) {
  const std::string job_id = job.job_id && !job.job_id->empty() ? *job.job_id : new_job_id();
  const std::string now = now_text();
  const bool has_selection = job.selected_pages_map && !job.selected_pages_map->empty();
  const DbValue originals = job.original_file_paths && !job.original_file_paths->empty()
                                ? DbValue(json(*job.original_file_paths).dump())
                                : DbValue(nullptr);
  const DbValue converted = json_or_null(job.conversion_metadata);
  const DbValue phone = job.customer_phone ? DbValue(*job.customer_phone) : DbValue(nullptr);
  execute_query(
      "INSERT INTO jobs (job_id, customer_name, source, file_count, file_paths, total_pages, copies, "
      "total_sheets, cost, payment_mode, status, created_at, updated_at, duplex, pages_per_sheet, "
      "color_mode, "
      "selected_pages, original_file_paths, converted_files, has_converted_files, customer_phone) "
      "VALUES (?, ?, ?, ?, ?, 0, ?, 0, ?, 'CASH', 'PENDING_APPROVAL', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {job_id, job.customer_name, job.source, static_cast<std::int64_t>(job.file_paths.size()),
       json(job.file_paths).dump(), job.copies, job.cost, now, now, job.duplex, job.pages_per_sheet,
       job.color_mode, has_selection ? job.selected_pages_map->dump() : std::string("{}"), originals,
       converted, std::int64_t{std::holds_alternative<std::nullptr_t>(converted) ? 0 : 1}, phone},
      true);
  return job_id;
}

void update_job_settings(const std::string& job_id, const json& settings) {
  if (!settings.is_object()) throw std::invalid_argument("Job settings must be a JSON object");
  std::vector<DbValue> values;
  for (const char* key : REQUIRED_SETTINGS) {
    const auto it = settings.find(key);
    if (it == settings.end()) throw std::invalid_argument(std::string("Missing required setting: ") + key);
    values.push_back(db_value_of(key, *it));
  }
  const auto selection = settings.find("selected_pages_map");
  const std::string selected =
      selection == settings.end() || selection->is_null() ? std::string("{}") : selection->dump();
  execute_query(
      "UPDATE jobs SET copies = ?, duplex = ?, pages_per_sheet = ?, color_mode = ?, cost = ?, "
      "selected_pages = ?, updated_at = ? WHERE job_id = ?",
      {values[0], values[1], values[2], values[3], values[4], selected, now_text(), job_id}, true);
}

bool is_unsent_order(const Row& job) {
  const auto source = job.text("source");
  return (source == "LOCAL" || source == "APP") && job.text("status") == "PENDING_APPROVAL" &&
         job.text("updated_at") == job.text("created_at");
}

std::optional<Row> get_job(const std::string& job_id) {
  auto rows = execute_query("SELECT * FROM jobs WHERE job_id = ?", {job_id});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t append_file_to_job(const std::string& job_id, const std::string& new_file_path) {
  const auto rows = execute_query(APPEND_FILE, {new_file_path, now_text(), job_id}, true);
  if (!rows.empty()) return rows.front().integer("file_count").value_or(0);
  if (!get_job(job_id)) throw std::runtime_error("Job " + job_id + " not found");
  throw DatabaseError("The file list of job " + job_id + " is not a JSON array");
}

std::optional<Row> get_pending_whatsapp_order(const std::string& phone, int window_seconds) {
  auto rows = execute_query(
      "SELECT * FROM jobs WHERE source = 'WHATSAPP' AND customer_phone = ? AND status = 'PENDING_APPROVAL' "
      "AND datetime(updated_at) >= datetime('now', ? || ' seconds') ORDER BY updated_at DESC LIMIT 1",
      {phone, "-" + std::to_string(window_seconds)});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<std::string> missing_files(const std::vector<std::string>& file_paths) {
  std::vector<std::string> missing;
  for (const std::string& p : file_paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(p), ec)) missing.push_back(p);
  }
  return missing;
}

std::vector<std::string> missing_files(const std::optional<std::string>& file_paths_json) {
  const nlohmann::json list = nlohmann::json::parse(file_paths_json.value_or(""), nullptr, false);
  std::vector<std::string> paths;
  if (!list.is_array()) return paths;
  for (const nlohmann::json& p : list)
    if (p.is_string()) paths.push_back(p.get<std::string>());
  return missing_files(paths);
}

std::vector<std::string> unfinished_job_files() {
  std::vector<std::string> files;
  const auto rows = execute_query(
      "SELECT file_paths, original_file_paths FROM jobs "
      "WHERE status IN ('PENDING_APPROVAL', 'PENDING', 'QUEUED', 'PRINTING')");
  for (const Row& row : rows) {
    for (const char* column : {"file_paths", "original_file_paths"}) {
      const nlohmann::json list = nlohmann::json::parse(row.text(column).value_or(""), nullptr, false);
      if (!list.is_array()) continue;
      for (const nlohmann::json& p : list)
        if (p.is_string()) files.push_back(p.get<std::string>());
    }
  }
  return files;
}

}  // namespace tintora
