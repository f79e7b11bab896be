// The dashboard, its JSON twin, the auto-approve switch, the printer choice and delete.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <tuple>
#include <variant>

#include "app/admin_handlers.h"
#include "app/admin_session.h"
#include "app/dashboard_jobs.h"
#include "app/upi.h"
#include "base/crypto.h"
#include "base/logging.h"
#include "base/text.h"
#include "core/job_json.h"
#include "core/job_manager.h"
#include "core/lifecycle.h"
#include "core/pricing.h"
#include "core/print_follower.h"
#include "core/shop_settings.h"
#include "platform/system.h"

namespace tintora {
namespace {

using nlohmann::json;

// The value of a settings row; "" when the row is missing, null when the value is.
json setting_or_empty(const StoredSettings& stored, const std::string& key) {
  const auto it = stored.settings.find(key);
  return it == stored.settings.end() ? json("") : db_value_json(it->second);
}

json shop_id(const StoredSettings& stored) {
  return stored.shop && stored.shop->has("shop_id") ? db_value_json((*stored.shop)["shop_id"]) : json("N/A");
}

bool status_in(const Job& job, std::initializer_list<JobStatus> statuses) {
  return job.status && std::find(statuses.begin(), statuses.end(), *job.status) != statuses.end();
}

// What the shop must know beside the stored values: the files' names as a person reads them, whether the
// customer sent the order yet, files gone before the job printed (not printed yet, so its files still
// matter), and, for a printing job, that it waits for the print system and the problem of the printer it
// is on. head: the dashboard head (its printer_problems and waiting jobs).
json job_facts(const Job& job, const json& head) {
  const json& problems = head["printer_problems"];
  const json& waiting_jobs = head["waiting_for_print_system"];
  const bool printing = status_in(job, {JobStatus::printing});
  const json id = job.id;
  const bool waiting =
      printing && std::find(waiting_jobs.begin(), waiting_jobs.end(), id) != waiting_jobs.end();
  json problem = waiting ? json::array({WAITING_FOR_PRINT_SYSTEM}) : json(nullptr);
  if (printing && job.spooler_printer && problems.contains(*job.spooler_printer)) {
    if (!problem.is_array()) problem = json::array();
    for (const json& word : problems[*job.spooler_printer]) problem.push_back(word);
  }
  const bool unfinished =
      status_in(job, {JobStatus::pending_approval, JobStatus::pending, JobStatus::queued});
  return {{"file_names", job.file_names()},
          {"files_missing", unfinished && !missing_files(job).empty()},
          {"not_sent", is_unsent_order(job)},
          {"waiting_for_print_system", waiting},
          {"printer_problem", problem}};
}

// A job's JSON with its facts.
json job_with_facts(const Job& job, const json& head) {
  json out = job_json(job);
  out.update(job_facts(job, head));
  return out;
}

// A job that failed before reasons were stored.
constexpr const char* NO_REASON = "No reason was recorded";

// What the owner does about a problem a printer reports (printer_problem_words), in the same words.
std::string advice_for(const std::string& problem) {
  static const std::pair<const char*, const char*> ADVICE[] = {
      {"Out of paper", "Load paper: the job goes on by itself."},
      {"Paper jam", "Open the printer and take out the jammed paper."},
      {"Out of toner", "Put in a new toner cartridge."},
      {"Out of ink or toner", "Put in a new cartridge."},
      {"Door open", "Close the printer's door."},
      {"Cover open", "Close the printer's cover."},
      {"Paper tray missing", "Put the paper tray back."},
      {"Offline", "Switch the printer on and check its cable or network."},
      {"Switched off", "Switch the printer on."},
      {"Not accepting jobs", "Let it take jobs again in the computer's printer settings."},
  };
  for (const auto& [words, advice] : ADVICE)
    if (problem == words) return advice;
  if (problem.rfind("Stopped", 0) == 0) return "Resume the printer in the computer's printer settings.";
  return "Check the printer.";
}

// The printers that report problems, each with what to do, for the top of the dashboard.
json printer_alerts(const json& problems) {
  json alerts = json::array();
  for (const auto& [printer, words] : problems.items()) {
    std::string problem, advice;
    for (const json& word : words) {
      if (!word.is_string()) continue;
      problem += (problem.empty() ? "" : ", ") + word.get<std::string>();
      const std::string more = advice_for(word.get<std::string>());
      if (advice.find(more) == std::string::npos) advice += (advice.empty() ? "" : " ") + more;
    }
    if (!problem.empty()) alerts.push_back({{"printer", printer}, {"problem", problem}, {"advice", advice}});
  }
  return alerts;
}

// The latest failed jobs with their reasons, named in the job's JSON's words.
json failed_jobs(const std::vector<JobFailureNote>& failures) {
  json out = json::array();
  for (const JobFailureNote& f : failures)
    out.push_back({{"job_id", f.job_id},
                   {"customer_name", f.customer_name},
                   {"failure_reason", f.reason ? json(*f.reason) : json(nullptr)}});
  return out;
}

// What the page shows of each (the script writes the same from the JSON twin).
json failure_alerts(const json& failed) {
  json alerts = json::array();
  for (const json& f : failed)
    alerts.push_back({{"job_id", f["job_id"]},
                      {"id_path", url_encode(f["job_id"].get<std::string>())},
                      {"customer", shown_text(f["customer_name"].get<std::string>())},
                      {"reason", f["failure_reason"].is_string() ? f["failure_reason"] : json(NO_REASON)}});
  return alerts;
}

// The last daily backup's local time, red (stale) when older than two days or missing.
void add_backup_facts(json& data, std::chrono::system_clock::time_point now) {
  const auto last = last_database_backup();
  data["backup_stale"] = !last || now - *last > std::chrono::hours(48);
  if (!last) {
    data["last_backup_text"] = "never";
    return;
  }
  const std::tm local = local_time(std::chrono::system_clock::to_time_t(*last));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  data["last_backup_text"] = text;
}

// Everything of the dashboard data but the jobs. The settings come from memory, the printers from the
// background list, the sums over the history from memory while nothing changed.
json dashboard_head(const AdminDeps& deps) {
  json data;
  data["printers"] = deps.printers().names;
  const auto stored = stored_settings();
  data["selected_printer"] = setting_or_empty(*stored, "selected_printer");
  data["selected_color_printer"] = setting_or_empty(*stored, "color_printer");
  data["shop_id"] = shop_id(*stored);
  const auto history = history_figures();
  data["total_revenue"] = history->total_revenue;
  data["total_prints"] = history->total_prints;
  data["today_revenue"] = history->today_revenue;
  data["today_prints"] = history->today_prints;
  data["failed_jobs"] = failed_jobs(history->failures);
  data["auto_approve"] = auto_approve_on(*stored);
  data["printer_problems"] = deps.printer_problems ? json(deps.printer_problems()) : json::object();
  data["printer_alerts"] = printer_alerts(data["printer_problems"]);
  data["waiting_for_print_system"] = deps.waiting_jobs ? json(deps.waiting_jobs()) : json::array();
  return data;
}

std::string dump_utf8(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The object's text cut where its member list's value goes (keys in order, as every answer has them).
std::pair<std::string, std::string> around_jobs(const json& head, const std::string& list = "jobs") {
  std::string text = "{", before;
  bool first = true, placed = false;
  const auto member = [&](const std::string& key) {
    if (!first) text += ',';
    first = false;
    append_json_string(text, key);
    text += ':';
  };
  const auto place_jobs = [&] {
    member(list);
    before = std::move(text);
    text.clear();
    placed = true;
  };
  for (const auto& [key, value] : head.items()) {
    if (!placed && key > list) place_jobs();
    member(key);
    text += dump_utf8(value);
  }
  if (!placed) place_jobs();
  return {before, text + "}"};
}

// Jobs as a JSON array, written job by job.
std::string jobs_array(const std::vector<Job>& jobs, const json& head) {
  std::string out = "[";
  JobJsonWriter writer;
  for (const Job& job : jobs) {
    if (out.size() > 1) out += ',';
    writer.append(out, job, job_facts(job, head));
  }
  return out + "]";
}

Response json_text_response(std::string body) {
  return Response{200, JSON_TYPE, std::move(body), {}, {}, {}};
}

// Every job, streamed as it is read: the answer's size never sits in memory.
Response streamed_dashboard(json head) {
  auto [before, after] = around_jobs(head);
  Response res = json_text_response("");
  res.stream = [before = std::move(before), after = std::move(after),
                facts = json{{"printer_problems", head["printer_problems"]},
                             {"waiting_for_print_system", head["waiting_for_print_system"]}}](
                   const BodyWriter& write) {
    constexpr size_t FLUSH_BYTES = 64 * 1024;
    std::string buffer = before + "[";
    bool first = true, client_here = true;
    JobJsonWriter writer;
    // A slow client holds this read for as long as it takes: on a connection of its own.
    for_each_job(
        {},
        [&](Job&& job) {
          if (!first) buffer += ',';
          first = false;
          writer.append(buffer, job, job_facts(job, facts));
          if (buffer.size() >= FLUSH_BYTES) {
            client_here = write(buffer);
            buffer.clear();
          }
          return client_here;
        },
        true);
    if (!client_here) return false;
    buffer += "]" + after;
    return write(buffer);
  };
  return res;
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

// The settings as short chips for the one-line row: "2×", "2-sided", "2/sheet", "Colour".
json settings_chips(const json& job) {
  const json copies = job.value("copies", json(nullptr));
  return {number_text(copies) + "×", job.value("duplex", json("")) == "DOUBLE" ? "2-sided" : "1-sided",
          number_text(job.value("pages_per_sheet", json(nullptr))) + "/sheet",
          job.value("color_mode", json("")) == "COLOR" ? "Colour" : "B&W"};
}

// The channel in the owner's words.
std::string source_words(const json& source) {
  static const std::map<std::string, std::string> WORDS = {
      {"LOCAL", "Walk-in"}, {"APP", "App"}, {"WHATSAPP", "WhatsApp"}, {"CLOUD", "Online"}};
  if (!source.is_string()) return "";
  const auto it = WORDS.find(source.get<std::string>());
  return it == WORDS.end() ? source.get<std::string>() : it->second;
}

// An amount with the shop's currency as the pages write it: a code with a blank ("KES 12"), a sign
// without ("₹12"), nothing when none is set.
std::string money_text(const json& value, const std::string& currency) {
  return value.is_number() ? format_money(value.get<double>(), currency) : number_text(value);
}

// How a job was paid, in the owner's words.
std::string payment_words(const std::string& mode) {
  static const std::map<std::string, std::string> WORDS = {
      {"CASH", "cash"}, {"UPI", "UPI"}, {"CARD", "card"}, {"ONLINE", "online"}};
  const auto it = WORDS.find(mode);
  return it == WORDS.end() ? mode : it->second;
}

// The shop's own figure when it differs from the customer's, else null (the page then shows one figure).
json differing_shop_cost(const json& job, const std::string& currency) {
  const json cost = job.value("cost", json(nullptr));
  const json shop = job.value("shop_cost", json(nullptr));
  if (!shop.is_number()) return nullptr;
  if (cost.is_number() && !costs_differ(cost.get<double>(), shop.get<double>())) return nullptr;
  return format_money(shop.get<double>(), currency);
}

// What a row of the page shows beside the job's JSON (its stored values and facts); the dashboard script
// works the same out of the JSON twin.
json job_view(const Job& stored, const json& job, const std::string& currency) {
  const std::string status = job.value("status", json("")).is_string() ? job.value("status", "") : "";
  const bool not_sent = job.value("not_sent", false);
  return {
      {"id_path", url_encode(stored.id)},
      {"status_label", not_sent         ? "Not sent by the customer yet"
                       : status.empty() ? "Unknown"
                                        : status_label(status)},
      {"status_class", not_sent ? "unsent" : status_class(status)},
      {"is_pending", stored.status == JobStatus::pending_approval && !not_sent},
      {"is_completed", stored.status == JobStatus::completed},
      {"is_printing", stored.status == JobStatus::printing},
      {"source_text", source_words(job.value("source", json(nullptr)))},
      {"files", job.value("file_names", json::array())},
      {"settings_text", settings_text(job)},
      {"settings_chips", settings_chips(job)},
      {"cost_text", money_text(job.value("cost", json(nullptr)), currency)},
      {"files_missing", job.value("files_missing", false)},
      {"printer_problem_text", shown_text(problem_text(job.value("printer_problem", json(nullptr))))},
      {"failure_reason_text",
       stored.status == JobStatus::failed ? shown_text(stored.failure_reason.value_or("")) : json(nullptr)},
      {"shop_cost_text", differing_shop_cost(job, currency)},
      {"paid", stored.paid_at.has_value()},
      {"payment_words", payment_words(stored.payment_mode)},
      // A finished job is handed over at the counter, where it is paid.
      {"offer_pay", !stored.paid_at && stored.status == JobStatus::completed}};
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

// The status filter's choices, each with its count.
json status_options(const std::map<std::string, std::int64_t>& counts,
                    const std::optional<std::string>& chosen) {
  json options = json::array();
  for (const auto& [status, n] : counts)
    if (status != "*" && !status.empty())
      options.push_back({{"value", status},
                         {"label", status_label(status) + " (" + std::to_string(n) + ")"},
                         {"selected", chosen == status}});
  return options;
}

// The page's rows: each job's JSON with its facts and what the page shows of it.
json page_jobs(const std::vector<Job>& jobs, const json& head) {
  const std::string currency = get_currency();
  json out = json::array();
  for (const Job& job : jobs) {
    json row = job_with_facts(job, head);
    row["view"] = job_view(job, row, currency);
    out.push_back(std::move(row));
  }
  return out;
}

json page_data(json data, const JobQuery& query,
               const std::optional<std::pair<std::string, std::string>>& next, const PrinterList& printers) {
  const std::string currency = get_currency();
  const Pricing prices = get_pricing();
  data["bw_price"] = format_number(prices.bw);
  data["color_price"] = format_number(prices.color);
  data["colour_per_page"] = prices.colour_pricing == ColourPricing::per_page;
  const auto& counts = history_figures()->job_counts;
  const auto count_of = [&counts](const std::string& s) { return counts.count(s) ? counts.at(s) : 0; };
  // Orders the customers have not sent are no work for the owner yet: shown apart, not counted here.
  data["unsent_count"] = unsent_order_count();
  data["pending_count"] =
      count_of(status_text(JobStatus::pending_approval)) - data["unsent_count"].get<std::int64_t>();
  data["job_count"] = count_of("*");
  data["has_jobs"] = !data["jobs"].empty();
  data["no_jobs_at_all"] = count_of("*") == 0;
  data["status_options"] = status_options(counts, query.status);
  data["search"] = query.search.value_or("");
  data["filter_status"] = query.status.value_or("");
  data["filter_unpaid"] = query.unpaid_only;
  data["next_before"] = next ? json(next->first) : json(nullptr);
  data["next_before_id"] = next ? json(next->second) : json(nullptr);
  data["printers_note"] = shown_text(printer_list_note(printers, std::chrono::system_clock::now()));
  data["total_revenue_text"] = money_text(data["total_revenue"], currency);
  data["today_revenue_text"] = money_text(data["today_revenue"], currency);
  data["failed_count"] = count_of(status_text(JobStatus::failed));
  data["has_failed"] = data["failed_count"] != 0;
  data["failure_alerts"] = failure_alerts(data["failed_jobs"]);
  data["has_unsent"] = data["unsent_count"] != 0;
  const UpiPayee upi = stored_upi_settings();
  data["upi_id"] = upi.upi_id;
  data["payee_name"] = upi.payee_name;
  const DocumentRetention keep = document_retention();
  data["keep_documents_hours"] = keep.keep_documents_hours;
  data["keep_unsent_days"] = keep.keep_unsent_days;
  data["notify_customers"] = notify_customers_on();
  data["printer_options"] = printer_options(data["printers"], data["selected_printer"]);
  data["color_printer_options"] = printer_options(data["printers"], data["selected_color_printer"]);
  data["no_color_printer"] =
      !data["selected_color_printer"].is_string() || data["selected_color_printer"] == "";
  data["no_main_printer"] = !data["selected_printer"].is_string() || data["selected_printer"] == "";
  data["main_printer_problem"] =
      shown_text(printer_problem_text(data["printer_problems"], data["selected_printer"]));
  data["color_printer_problem"] =
      shown_text(printer_problem_text(data["printer_problems"], data["selected_color_printer"]));
  return data;
}

// Updates the existing row only; a missing field stores null.
void store_printer(const char* key, const Request& req) {
  set_setting(key, req.form_value("printer"));
}

// The answer, or 304 without a body when it is the one the browser already has (If-None-Match), so an
// open dashboard fetches next to nothing while nothing changed.
Response unless_unchanged(const Request& req, std::string body) {
  const std::string tag = "\"" + sha256_hex(body).substr(0, 32) + "\"";
  Response answer = req.header("If-None-Match") == tag ? Response{304, JSON_TYPE, "", {}, {}, {}}
                                                       : json_text_response(std::move(body));
  answer.set_header("ETag", tag);
  answer.set_header("Cache-Control", "no-cache");
  return answer;
}

// A bad paging or filter parameter: 400 with the reason, as the twin's other refusals are JSON.
Response bad_query(const std::invalid_argument& e) {
  return json_response({{"error", e.what()}}, 400);
}

// The top of a list's answer: the dashboard head with the counts per status and the unsent orders.
json list_head(json head) {
  head["status_counts"] = history_figures()->job_counts;
  head["unsent_count"] = unsent_order_count();
  return head;
}

// The list's jobs whose facts can change while their row does not (files removed by hand, a printer's
// problem, a hand-off waiting for the print system), with a digest of those facts; no value when there
// are more than a list holds.
struct RestlessJobs {
  std::vector<Job> jobs;
  std::string digest;
};
std::optional<RestlessJobs> restless_jobs(JobQuery query, const json& head) {
  query.limit = MAX_PAGE_JOBS + 1;
  query.before.reset();
  query.any_status = {status_text(JobStatus::pending_approval), status_text(JobStatus::pending),
                      status_text(JobStatus::queued), status_text(JobStatus::printing)};
  RestlessJobs out;
  std::string facts;
  for_each_job(query, [&](Job&& job) {
    // Only jobs that have such a fact count: a job that merely joins the list (a row change) moves no digest.
    const json f = job_facts(job, head);
    if (f["files_missing"] == true || f["waiting_for_print_system"] == true ||
        !f["printer_problem"].is_null())
      facts += job.id + '\n' + f["files_missing"].dump() + f["printer_problem"].dump() + '\n';
    out.jobs.push_back(std::move(job));
    return true;
  });
  if (out.jobs.size() > static_cast<size_t>(MAX_PAGE_JOBS)) return std::nullopt;
  out.digest = short_digest(facts);
  return out;
}

// The cursor of a list whose rows as far as next (or all, without next) were read after change, with head
// (list_head) at its top.
std::string list_cursor(JobQuery query, const std::optional<std::pair<std::string, std::string>>& next,
                        std::int64_t change, const json& head) {
  query.from = next;
  const auto restless = restless_jobs(query, head);
  // Too many restless jobs for a list: a digest no answer has, so the next is whole again.
  return cursor_text({server_run(), change, short_digest(dump_utf8(head)),
                      restless ? restless->digest : std::string(16, '0')});
}

bool newest_first(const Job& a, const Job& b) {
  return std::tie(a.created_at, a.id) > std::tie(b.created_at, b.id);
}

// The whole list from its newest job down to the oldest it shows (or a page when it names none), as the
// paged answer has it, with the cursor to ask for changes from.
Response whole_list(const AdminContext& ctx, JobQuery query, std::int64_t change) {
  json head = list_head(dashboard_head(ctx.deps));
  query.limit = query.from ? MAX_PAGE_JOBS : query.limit.value_or(DEFAULT_PAGE_JOBS);
  JobPage page = read_job_page(query);
  if (query.from && !page.next) {
    // Down to the oldest row the list showed: its older jobs still follow it.
    JobQuery older = query;
    older.from.reset();
    older.before =
        page.jobs.empty() ? *query.from : std::pair(page.jobs.back().created_at, page.jobs.back().id);
    older.limit = 1;
    if (!read_job_page(older).jobs.empty()) page.next = older.before;
  }
  const std::string cursor = list_cursor(query, page.next, change, head);
  head["next"] =
      page.next ? json({{"before", page.next->first}, {"before_id", page.next->second}}) : json(nullptr);
  head["cursor"] = cursor;
  head["full"] = true;
  auto [before, after] = around_jobs(head);
  Response answer = json_text_response(before + jobs_array(page.jobs, head) + after);
  answer.set_header("Cache-Control", "no-store");
  return answer;
}

// What changed in the list since the cursor: the rows of jobs added or changed that it holds, the jobs
// that left it (deleted, or no longer matching its filter), and the figures at the top only when they
// changed. Whole when the changes since the cursor are not known (another run, too long ago, too many).
Response list_changes(const AdminContext& ctx, const ChangesQuery& ask) {
  const ListCursor& since = *ask.since;
  if (since.run != server_run()) return whole_list(ctx, ask.query, last_job_change());
  const JobChanges changes = job_changes_since(since.change, MAX_PAGE_JOBS);
  if (changes.unknown) return whole_list(ctx, ask.query, changes.last);
  json head = list_head(dashboard_head(ctx.deps));
  const auto restless = restless_jobs(ask.query, head);
  if (!restless) return whole_list(ctx, ask.query, changes.last);
  std::vector<Job> changed;
  json removed = changes.removed;
  if (!changes.changed.empty()) {
    JobQuery query = ask.query;
    query.limit.reset();
    query.before.reset();
    query.ids = changes.changed;
    std::set<std::string> left(changes.changed.begin(), changes.changed.end());
    for_each_job(query, [&](Job&& job) {
      left.erase(job.id);
      changed.push_back(std::move(job));
      return true;
    });
    for (const std::string& id : left) removed.push_back(id);
  }
  if (restless->digest != since.facts)
    for (const Job& job : restless->jobs)
      if (std::none_of(changed.begin(), changed.end(), [&](const Job& c) { return c.id == job.id; }))
        changed.push_back(job);
  std::sort(changed.begin(), changed.end(), newest_first);
  const std::string head_digest = short_digest(dump_utf8(head));
  json answer = head_digest == since.head ? json::object() : head;
  answer["cursor"] = cursor_text({server_run(), changes.last, head_digest, restless->digest});
  answer["full"] = false;
  answer["removed"] = std::move(removed);
  auto [before, after] = around_jobs(answer, "changed");
  Response out = json_text_response(before + jobs_array(changed, head) + after);
  out.set_header("Cache-Control", "no-store");
  return out;
}

}  // namespace

json db_value_json(const DbValue& value) {
  return std::visit([](const auto& v) { return json(v); }, value);
}

json gather_dashboard_data(const AdminDeps& deps, const JobQuery& query) {
  json data = dashboard_head(deps);
  json jobs = json::array();
  for_each_job(query, [&](Job&& job) {
    jobs.push_back(job_with_facts(job, data));
    return true;
  });
  data["jobs"] = std::move(jobs);
  return data;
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

Response admin_dashboard(Request& req, const AdminContext& ctx) {
  JobQuery query;
  try {
    query = job_query_of(req).value_or(JobQuery{});
  } catch (const std::invalid_argument&) {
    return redirect_response("/admin/dashboard");  // a hand-edited address: start again unfiltered
  }
  if (!query.limit) query.limit = DEFAULT_PAGE_JOBS;
  const PrinterList printers = ctx.deps.printers();
  const std::int64_t change = last_job_change();  // before the rows: what changes meanwhile comes again
  JobPage page = read_job_page(query);
  json data = dashboard_head(ctx.deps);
  data["cursor"] = list_cursor(query, page.next, change, list_head(data));
  data["jobs"] = page_jobs(page.jobs, data);
  add_backup_facts(data, std::chrono::system_clock::now());
  add_account_facts(data, req);
  return ctx.render_page("admin_dashboard.html", page_data(std::move(data), query, page.next, printers));
}

Response dashboard_data(Request& req, const AdminContext& ctx) {
  std::optional<JobQuery> query;
  std::optional<ChangesQuery> changes;
  try {
    changes = changes_query_of(req);
    if (!changes) query = job_query_of(req);
  } catch (const std::invalid_argument& e) {
    return bad_query(e);
  }
  if (changes) {
    if (!changes->since) return whole_list(ctx, changes->query, last_job_change());
    return list_changes(ctx, *changes);
  }
  json head = dashboard_head(ctx.deps);
  if (!query) return streamed_dashboard(std::move(head));
  // A page: the twin's usual members plus where the next page starts and the counts per status.
  if (!query->limit) query->limit = DEFAULT_PAGE_JOBS;
  const JobPage page = read_job_page(*query);
  head["next"] =
      page.next ? json({{"before", page.next->first}, {"before_id", page.next->second}}) : json(nullptr);
  head["status_counts"] = history_figures()->job_counts;
  head["unsent_count"] = unsent_order_count();
  auto [before, after] = around_jobs(head);
  return unless_unchanged(req, before + jobs_array(page.jobs, head) + after);
}

Response toggle_auto(Request& req, const AdminContext&) {
  set_setting("auto_approve", req.form_value("auto") == "on" ? "true" : "false");
  return redirect_response("/admin/dashboard");
}

// The colour pricing the form chose: the stored one when the field is not sent, else its reason.
std::variant<ColourPricing, std::string> chosen_colour_pricing(const Request& req) {
  const auto field = req.form_value("colour_pricing");
  if (!field) return colour_pricing();
  if (const auto chosen = read_colour_pricing(trim(*field))) return *chosen;
  return std::string(
      "The colour pricing must be \"per_job\" (every side of a colour job at the colour price) or "
      "\"per_page\" (the colour price only for sides that hold colour)");
}

// The UPI fields are stored only when the form has them: a form of prices alone leaves UPI as it is.
std::optional<std::string> check_upi_fields(const Request& req) {
  const auto upi_id = req.form_value("upi_id");
  if (!upi_id) return std::nullopt;
  try {
    check_upi_settings(trim(*upi_id), trim(req.form_value("payee_name").value_or("")));
  } catch (const std::invalid_argument& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

Response set_prices(Request& req, const AdminContext& ctx) {
  const auto bw = read_price(req.form_value("bw_price").value_or(""), "The black-and-white price");
  const auto color = read_price(req.form_value("color_price").value_or(""), "The colour price");
  const auto colour = chosen_colour_pricing(req);
  const auto* refusal = std::get_if<std::string>(&bw);
  if (!refusal) refusal = std::get_if<std::string>(&color);
  if (!refusal) refusal = std::get_if<std::string>(&colour);
  const auto upi_refusal = check_upi_fields(req);
  if (!refusal && upi_refusal) refusal = &*upi_refusal;
  if (refusal) {
    if (is_script_request(req)) return json_response({{"error", *refusal}}, 400);
    return owner_message_page(ctx, 400, "Prices not changed", *refusal,
                              "Nothing was changed. Go back and correct it.", "");
  }
  const ColourPricing per = std::get<ColourPricing>(colour);
  store_prices(std::get<double>(bw), std::get<double>(color));
  store_colour_pricing(per);
  if (const auto upi_id = req.form_value("upi_id"))
    store_upi_settings(trim(*upi_id), trim(req.form_value("payee_name").value_or("")));
  log_info("Prices set: black and white " + format_number(std::get<double>(bw)) + ", colour " +
           format_number(std::get<double>(color)) + ", colour charged " + colour_pricing_text(per));
  if (is_script_request(req))
    return json_response({{"success", true},
                          {"bw_price", std::get<double>(bw)},
                          {"color_price", std::get<double>(color)},
                          {"colour_pricing", colour_pricing_text(per)}});
  return redirect_response("/admin/dashboard");
}

Response document_settings(Request& req, const AdminContext& ctx) {
  const std::string hours = trim(req.form_value("keep_documents_hours").value_or(""));
  const std::string days = trim(req.form_value("keep_unsent_days").value_or(""));
  try {
    store_document_retention(hours, days);
  } catch (const std::invalid_argument& e) {
    return owner_message_page(ctx, 400, "Document settings not saved", e.what(),
                              "Nothing was changed. Go back and correct it.", "");
  }
  log_info("Documents kept " + hours + " hours after a job finishes, unsent orders " + days + " days");
  return redirect_response("/admin/dashboard");
}

Response notify_customers(Request& req, const AdminContext&) {
  const bool on = req.form_value("notify_customers") == "on";
  store_notify_customers(on);
  log_info(std::string("WhatsApp customers are ") + (on ? "told" : "not told") + " when their order ends");
  if (is_script_request(req)) return json_response({{"success", true}, {"notify_customers", on}});
  return redirect_response("/admin/dashboard");
}

Response change_printer(Request& req, const AdminContext& ctx) {
  store_printer("selected_printer", req);
  ctx.deps.printers_changed();
  return redirect_response("/admin/dashboard");
}

Response change_color_printer(Request& req, const AdminContext& ctx) {
  store_printer("color_printer", req);
  ctx.deps.printers_changed();
  return redirect_response("/admin/dashboard");
}

Response delete_job(Request& req, const AdminContext& ctx) {
  const std::string job_id = req.param("job_id");
  // Only the row goes: files, previews, output, transactions and any queue entry stay.
  ctx.deps.lifecycle(job_id).delete_job(job_id);
  if (is_script_request(req)) return json_response({{"success", true}, {"job_id", job_id}});
  return redirect_response("/admin/dashboard");
}

}  // namespace tintora
