// The dashboard, its JSON twin, the auto-approve switch, the printer choice and delete.
#include <cctype>
#include <filesystem>
#include <variant>

#include "app/admin_handlers.h"
#include "app/admin_session.h"
#include "core/job_manager.h"
#include "database/models.h"
#include "util/text.h"

namespace tintora {
namespace {

using nlohmann::json;

// An older jobs table may lack these columns; the page and its scripts rely on each key being there.
const std::pair<const char*, json> MISSING_COLUMN_DEFAULTS[] = {
    {"customer_phone", nullptr},
    {"source", "LOCAL"},
    {"cost", 0},
};

// The value of a settings row; "" when the row is missing, null when the value is.
json setting_or_empty(const std::string& key) {
  const auto rows = execute_query("SELECT value FROM settings WHERE key = ?", {key});
  return rows.empty() ? json("") : db_value_json(rows[0][0]);
}

bool auto_approve_on() {
  const auto rows = execute_query("SELECT value FROM settings WHERE key = ?", {std::string("auto_approve")});
  return rows.empty() || rows[0].text("value") == "true";
}

json shop_id() {
  const auto rows = execute_query("SELECT shop_id FROM shop_profile LIMIT 1");
  return rows.empty() ? json("N/A") : db_value_json(rows[0][0]);
}

bool is_unfinished(const json& status) {
  return status == "PENDING_APPROVAL" || status == "PENDING" || status == "QUEUED";
}

// What the shop must know beside the stored values: files gone before the job printed, and the problem of
// the printer a printing job is on.
void add_job_facts(json& job, const Row& row, const json& problems) {
  const json status = job.value("status", json(nullptr));
  job["files_missing"] = is_unfinished(status) && !missing_files(row.text("file_paths")).empty();
  json problem = nullptr;
  const json printer = job.value("spooler_printer", json(nullptr));
  if (status == "PRINTING" && printer.is_string() && problems.contains(printer.get<std::string>()))
    problem = problems[printer.get<std::string>()];
  job["printer_problem"] = problem;
}

json all_jobs(const json& problems) {
  json jobs = json::array();
  for (const Row& row : execute_query("SELECT * FROM jobs ORDER BY created_at DESC")) {
    json job = safe_job_dict(row);
    add_job_facts(job, row, problems);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::string problem_text(const json& words) {
  std::string text;
  if (!words.is_array()) return text;
  for (const json& w : words) text += (text.empty() ? "" : " · ") + w.get<std::string>();
  return text;
}

// The words beside a chosen printer; empty when it has none or no printer is chosen.
std::string printer_problem_text(const json& problems, const json& printer) {
  if (!printer.is_string() || !problems.contains(printer.get<std::string>())) return "";
  return problem_text(problems[printer.get<std::string>()]);
}

// "PENDING_APPROVAL" -> "Pending approval".
std::string status_label(std::string status) {
  for (size_t i = 0; i < status.size(); ++i) {
    const char c = status[i];
    status[i] = c == '_' ? ' ' : static_cast<char>(i == 0 ? c : std::tolower(static_cast<unsigned char>(c)));
  }
  return status;
}

std::string status_class(std::string status) {
  for (char& c : status) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return status;
}

std::vector<std::string> file_names(const json& file_paths) {
  std::vector<std::string> names;
  if (!file_paths.is_string()) return names;
  const json list = json::parse(file_paths.get<std::string>(), nullptr, false);
  if (!list.is_array()) return names;
  for (const json& p : list)
    if (p.is_string()) names.push_back(display_file_name(p.get<std::string>()));
  return names;
}

std::string number_text(const json& v) {
  return v.is_number() ? format_number(v.get<double>()) : v.is_string() ? v.get<std::string>() : "–";
}

std::string settings_text(const json& job) {
  const json copies = job.value("copies", json(nullptr));
  std::string text = number_text(copies) + (copies == 1 ? " copy" : " copies");
  text += job.value("duplex", json("")) == "DOUBLE" ? " · double-sided" : " · single-sided";
  text += " · " + number_text(job.value("pages_per_sheet", json(nullptr))) + " per sheet";
  text += job.value("color_mode", json("")) == "COLOR" ? " · colour" : " · black & white";
  return text;
}

// What a row of the page shows beside the stored values; the dashboard script works the same out of the
// JSON twin.
json job_view(const json& job) {
  const std::string status = job.value("status", json("")).is_string() ? job.value("status", "") : "";
  const json id = job.value("job_id", json(""));
  return {{"id_path", url_encode(id.is_string() ? id.get<std::string>() : id.dump())},
          {"status_label", status.empty() ? "Unknown" : status_label(status)},
          {"status_class", status_class(status)},
          {"is_pending", status == "PENDING_APPROVAL"},
          {"files", file_names(job.value("file_paths", json(nullptr)))},
          {"settings_text", settings_text(job)},
          {"cost_text", number_text(job.value("cost", json(nullptr)))},
          {"files_missing", job.value("files_missing", false)},
          {"printer_problem_text", problem_text(job.value("printer_problem", json(nullptr)))}};
}

json printer_options(const json& printers, const json& selected) {
  json options = json::array();
  bool found = false;
  for (const json& name : printers) {
    found = found || name == selected;
    options.push_back({{"name", name}, {"selected", name == selected}});
  }
  // A stored printer that the system no longer lists stays visible, so the owner sees why jobs fail.
  if (!found && selected.is_string() && !selected.get<std::string>().empty())
    options.push_back({{"name", selected}, {"selected", true}, {"missing", true}});
  return options;
}

json page_data(json data) {
  int pending = 0;
  for (json& job : data["jobs"]) {
    job["view"] = job_view(job);
    pending += job["view"]["is_pending"].get<bool>();
  }
  data["pending_count"] = pending;
  data["job_count"] = data["jobs"].size();
  data["has_jobs"] = !data["jobs"].empty();
  data["total_revenue_text"] = format_number(data["total_revenue"].get<double>());
  data["printer_options"] = printer_options(data["printers"], data["selected_printer"]);
  data["color_printer_options"] = printer_options(data["printers"], data["selected_color_printer"]);
  data["no_color_printer"] =
      !data["selected_color_printer"].is_string() || data["selected_color_printer"] == "";
  data["no_main_printer"] = !data["selected_printer"].is_string() || data["selected_printer"] == "";
  data["main_printer_problem"] = printer_problem_text(data["printer_problems"], data["selected_printer"]);
  data["color_printer_problem"] =
      printer_problem_text(data["printer_problems"], data["selected_color_printer"]);
  return data;
}

// Updates the existing row only; a missing field stores null.
void store_printer(const char* key, const Request& req) {
  const auto printer = req.form_value("printer");
  execute_query("UPDATE settings SET value = ? WHERE key = ?",
                {printer ? DbValue(*printer) : DbValue(nullptr), std::string(key)}, true);
}

}  // namespace

json db_value_json(const DbValue& value) {
  return std::visit([](const auto& v) { return json(v); }, value);
}

json safe_job_dict(const Row& row) {
  json job = json::object();
  for (const auto& [column, value] : row.to_map()) job[column] = db_value_json(value);
  for (const auto& [column, fallback] : MISSING_COLUMN_DEFAULTS)
    if (!row.has(column)) job[column] = fallback;
  return job;
}

json gather_dashboard_data(const AdminDeps& deps) {
  json data;
  data["printers"] = deps.list_printers();
  data["selected_printer"] = setting_or_empty("selected_printer");
  data["selected_color_printer"] = setting_or_empty("color_printer");
  data["shop_id"] = shop_id();
  data["printer_problems"] = deps.printer_problems ? json(deps.printer_problems()) : json::object();
  data["jobs"] = all_jobs(data["printer_problems"]);
  const Row totals =
      execute_query("SELECT COALESCE(SUM(amount), 0) AS revenue, COUNT(*) AS prints FROM transactions")[0];
  data["total_revenue"] = totals.real("revenue").value_or(0.0);
  data["total_prints"] = totals.integer("prints").value_or(0);
  data["auto_approve"] = auto_approve_on();
  return data;
}

bool files_exist(const std::optional<std::string>& file_paths) {
  if (!file_paths || file_paths->empty()) return false;
  const json list = json::parse(*file_paths, nullptr, false);
  if (!list.is_array() || list.empty()) return false;
  for (const json& p : list) {
    std::error_code ec;
    if (!p.is_string() || !std::filesystem::exists(std::filesystem::path(p.get<std::string>()), ec))
      return false;
  }
  return true;
}

Response owner_message_page(const AdminContext& ctx, int status, const std::string& title,
                            const std::string& message, const std::string& advice,
                            const std::string& detail) {
  Response page = ctx.render_page("message.html", {{"admin", true},
                                                   {"title", title},
                                                   {"message", message},
                                                   {"advice", advice},
                                                   {"detail", detail},
                                                   {"back_url", "/admin/dashboard"},
                                                   {"back_text", "Back to the dashboard"}});
  page.status = status;
  return page;
}

Response job_not_found_page(const AdminContext& ctx) {
  return owner_message_page(ctx, 404, "Job not found",
                            "There is no job with this number. It may have been deleted.",
                            "Go back to the dashboard: its list shows every job there is.");
}

std::string display_file_name(const std::string& stored_path) {
  const size_t cut = stored_path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? stored_path : stored_path.substr(cut + 1);
  // "<uuid>_": 36 characters and the underscore.
  if (name.size() > 37 && name[36] == '_' && name[8] == '-' && name[13] == '-' && name[18] == '-' &&
      name[23] == '-')
    name = name.substr(37);
  return name;
}

namespace {
std::vector<std::string> string_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  const json list = json::parse(text.value_or(""), nullptr, false);
  if (!list.is_array()) return out;
  for (const json& p : list)
    if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}
}  // namespace

std::vector<std::string> customer_file_names(const Row& job) {
  const auto files = string_list(job.text("file_paths"));
  const auto originals = string_list(job.text("original_file_paths"));
  const auto& chosen = originals.size() == files.size() ? originals : files;
  std::vector<std::string> names;
  for (const std::string& p : chosen) names.push_back(display_file_name(p));
  return names;
}

Response admin_dashboard(Request&, const AdminContext& ctx) {
  return ctx.render_page("admin_dashboard.html", page_data(gather_dashboard_data(ctx.deps)));
}

Response dashboard_data(Request&, const AdminContext& ctx) {
  return json_response(gather_dashboard_data(ctx.deps));
}

Response toggle_auto(Request& req, const AdminContext&) {
  set_setting("auto_approve", req.form_value("auto") == "on" ? "true" : "false");
  return redirect_response("/admin/dashboard");
}

Response change_printer(Request& req, const AdminContext&) {
  store_printer("selected_printer", req);
  return redirect_response("/admin/dashboard");
}

Response change_color_printer(Request& req, const AdminContext&) {
  store_printer("color_printer", req);
  return redirect_response("/admin/dashboard");
}

Response delete_job(Request& req, const AdminContext&) {
  const std::string job_id = req.param("job_id");
  // Only the row goes: files, previews, output, transactions and any queue entry stay.
  execute_query("DELETE FROM jobs WHERE job_id = ?", {job_id}, true);
  if (is_script_request(req)) return json_response({{"success", true}, {"job_id", job_id}});
  return redirect_response("/admin/dashboard");
}

}  // namespace tintora
