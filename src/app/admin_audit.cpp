/*
 * Turns the console's changes into audit rows and shows those rows to the owner. A table gives
 * each audited route up to two functions: one reads old values ahead of the handler, the other
 * judges the handler's answer and says what the row holds, if there is one. RouteAudit carries the
 * matched rule and the old values between the two, so before() must run ahead of the handler and
 * after() behind it. The rows leave through record_admin_action, which logs a failure instead of
 * throwing.
 */
#include "app/admin_audit.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "app/admin_accounts.h"
#include "app/admin_handlers.h"
#include "app/admin_session.h"
#include "app/pages.h"
#include "base/logging.h"
#include "base/text.h"
#include "core/audit_log.h"
#include "core/job_manager.h"
#include "core/job_status.h"
#include "core/pricing.h"
#include "core/shop_settings.h"

namespace tintora {

struct AuditNote {
  std::string action, detail;
  std::string username;  // empty: the session's account
};

// One route's entry in RULES. It stays outside the unnamed namespace because the header names
// tintora::AuditRule for the pointer RouteAudit holds; a type of that name inside it would be a
// different one.
struct AuditRule {
  const char* pattern;
  std::string (*before)(const Request&);  // may be null
  std::optional<AuditNote> (*note)(const Request&, const Response&, const std::string& before);
};

namespace {

using nlohmann::json;

constexpr std::size_t MAX_DETAIL = 300;

// Redirects pass too: a handler such as set_prices answers a form with 302 and a script with JSON,
// and refuses with 400.
bool made(const Response& r) {
  return r.status < 400;
}

std::string job_of(const Request& req) {
  const auto it = req.path_params.find("job_id");
  return it == req.path_params.end() ? "" : it->second;
}

// What the owner's settings routes can change, as text, so a row can say what went from what to what.
std::string shop_facts() {
  const Pricing prices = get_pricing();
  json facts = {{"bw_price", format_number(prices.bw)},
                {"color_price", format_number(prices.color)},
                {"colour_pricing", colour_pricing_text(colour_pricing())},
                {"shop_id", get_shop_id().value_or("")},
                {"currency", get_currency()}};
  // A setting that is not stored becomes an empty text, so both snapshots of a change hold the
  // same keys and facts_change can compare them as strings.
  for (const char* key : {"auto_approve", "selected_printer", "color_printer", "upi_id", "payee_name",
                          "keep_documents_hours", "keep_unsent_days", "notify_customers"})
    facts[key] = get_setting(key).value_or("");
  return facts.dump();
}

std::string facts_before(const Request&) {
  return shop_facts();
}

// "key: old → new; ..." of the facts that changed; "no change" when none did.
std::string facts_change(const std::string& before) {
  // Parsed without exceptions: text that is not JSON gives a value that is no object, and each old
  // fact then counts as empty.
  const json old = json::parse(before, nullptr, false);
  const json now = json::parse(shop_facts(), nullptr, false);
  std::string detail;
  // The object iterates in key order, whatever the order of the form: prices going from 2 and 10
  // to 3 and 12 give "bw_price: 2 → 3; color_price: 10 → 12".
  for (const auto& [key, value] : now.items()) {
    const std::string was = old.is_object() && old.contains(key) ? old[key].get<std::string>() : "";
    const std::string is = value.get<std::string>();
    if (was == is) continue;
    if (!detail.empty()) detail += "; ";
    detail += key + ": " + (was.empty() ? "(none)" : was) + " \u2192 " + (is.empty() ? "(none)" : is);
  }
  return detail.empty() ? "no change" : detail;
}

// Read ahead of the handler, which may change the status. Empty for an unknown job or one without
// a status; approval then leaves out its "was" part.
std::string job_status_before(const Request& req) {
  const auto job = get_job(job_of(req));
  return job && job->status ? status_text(*job->status) : "";
}

// Names the user itself, since a request that signs in need not carry a session yet. A blank name
// is the owner's: an accepted form with only a password is a "sign_in" by "owner".
std::optional<AuditNote> sign_in(const Request& req, const Response& r, const std::string&) {
  if (req.method != "POST") return std::nullopt;
  std::string user = trim(req.form_value("username").value_or(""));
  if (user.empty()) user = OWNER_USERNAME;
  if (r.status == 302 && r.header("Location") == "/admin/dashboard") return AuditNote{"sign_in", "", user};
  if (r.status == 302) return std::nullopt;  // no password set yet: sent to setup
  // Any answer but a redirect is a failed try, and its name is whatever was typed, so it is cut to
  // 64 bytes.
  return AuditNote{"sign_in_failed",
                   r.status == 429 ? "too many failed sign-ins: not checked" : "wrong user name or password",
                   user.substr(0, 64)};
}

std::optional<AuditNote> setup(const Request& req, const Response& r, const std::string& before) {
  if (req.method != "POST" || r.status != 302 || r.header("Location") != "/admin/dashboard")
    return std::nullopt;
  std::string detail = facts_change(before);
  // The row says that a password was given, never what it is. With no other change the detail
  // reads "no change; new owner password".
  if (!trim(req.form_value("admin_password").value_or("")).empty()) detail += "; new owner password";
  return AuditNote{"setup", detail, ""};
}

std::optional<AuditNote> approval(const Request&, const Response& r, const std::string& before) {
  if (!made(r)) return std::nullopt;
  if (before == "COMPLETED") return AuditNote{"reprint", "", ""};
  return AuditNote{"approve", before.empty() ? "" : "was " + before, ""};
}

// Records the settings that were sent, as compact JSON with sorted keys, and not how they differ
// from the job's own. A request that is not JSON, or whose JSON is no object, leaves the detail
// empty.
std::optional<AuditNote> edited_approval(const Request& req, const Response& r, const std::string& before) {
  if (!made(r)) return std::nullopt;
  const json body = req.is_json() ? req.json() : json();
  std::string detail = body.is_object() ? body.dump() : "";
  if (before == "COMPLETED") return AuditNote{"reprint", detail, ""};
  return AuditNote{"approve", detail, ""};
}

// For routes whose action and job say it all. The action is a template argument so that each
// instance is an ordinary function whose address fits AuditRule's note.
template <const char* ACTION>
std::optional<AuditNote> plain(const Request&, const Response& r, const std::string&) {
  if (!made(r)) return std::nullopt;
  return AuditNote{ACTION, "", ""};
}

// Reads the facts a second time, now that the handler has stored its changes. A form that repeats
// the stored values still gets a row, with "no change".
template <const char* ACTION>
std::optional<AuditNote> facts(const Request&, const Response& r, const std::string& before) {
  if (!made(r)) return std::nullopt;
  return AuditNote{ACTION, facts_change(before), ""};
}

std::optional<AuditNote> paid(const Request& req, const Response& r, const std::string&) {
  if (!made(r)) return std::nullopt;
  return AuditNote{"mark_paid", "mode " + req.form_value("mode").value_or(""), ""};
}

std::optional<AuditNote> exported(const Request& req, const Response& r, const std::string&) {
  if (!made(r)) return std::nullopt;
  return AuditNote{"export",
                   "transactions from " + req.query_value("from").value_or("today") + " to " +
                       req.query_value("to").value_or("today"),
                   ""};
}

// The account acted on goes into the detail, and the one who acts comes from the session. Any
// action but add and remove is taken as a new password.
std::optional<AuditNote> account(const Request& req, const Response& r, const std::string&) {
  if (req.method != "POST" || r.status != 302) return std::nullopt;
  const std::string action = req.form_value("action").value_or("");
  const std::string user = trim(req.form_value("username").value_or(""));
  if (action == "add") return AuditNote{"account_added", user, ""};
  if (action == "remove") return AuditNote{"account_removed", user, ""};
  return AuditNote{"password", "new password for " + user, ""};
}

// Named arrays because a string literal cannot be a template argument, while an array with static
// storage can.
constexpr char REJECT[] = "reject", DELETE[] = "delete", PRINT_HERE[] = "print_here", COMPLETE[] = "complete",
               UNPAID[] = "mark_unpaid", SETTINGS[] = "settings", PRICES[] = "prices",
               RECEIPT[] = "print_receipt";

// Every console route that changes something, and what its row says.
const AuditRule RULES[] = {
    {"/admin/login", nullptr, sign_in},
    {"/admin/setup", facts_before, setup},
    {"/admin/approve/<job_id>", job_status_before, approval},
    {"/admin/update_and_approve/<job_id>", job_status_before, edited_approval},
    {"/admin/reject/<job_id>", nullptr, plain<REJECT>},
    {"/admin/delete/<job_id>", nullptr, plain<DELETE>},
    {"/admin/manual_print/<job_id>", nullptr, plain<PRINT_HERE>},
    {"/admin/manual_print_complete/<job_id>", nullptr, plain<COMPLETE>},
    {"/admin/mark_paid/<job_id>", nullptr, paid},
    {"/admin/mark_unpaid/<job_id>", nullptr, plain<UNPAID>},
    {"/admin/print_receipt/<job_id>", nullptr, plain<RECEIPT>},
    {"/admin/toggle_auto", facts_before, facts<SETTINGS>},
    {"/admin/change_printer", facts_before, facts<SETTINGS>},
    {"/admin/change_color_printer", facts_before, facts<SETTINGS>},
    {"/admin/prices", facts_before, facts<PRICES>},
    {"/admin/export/transactions.csv", nullptr, exported},
    {"/admin/document_settings", facts_before, facts<SETTINGS>},
    {"/admin/notify_customers", facts_before, facts<SETTINGS>},
    {"/admin/accounts", nullptr, account},
};

// A spreadsheet runs a cell that starts like a formula: such a cell is written as text.
std::string csv_cell(const std::string& value) {
  std::string cell = value;
  // Done before the quoting, as the apostrophe belongs inside the quotes: =1,2 becomes "'=1,2".
  if (!cell.empty() && std::string("=+-@\t\r").find(cell[0]) != std::string::npos) cell = "'" + cell;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

AuditFilter filter_of(const Request& req) {
  AuditFilter filter;
  filter.username = trim(req.query_value("user").value_or(""));
  filter.action = trim(req.query_value("action").value_or(""));
  filter.day = trim(req.query_value("day").value_or(""));
  return filter;
}

json options(const std::vector<std::string>& values, const std::string& chosen) {
  json list = json::array();
  for (const std::string& v : values) list.push_back({{"value", v}, {"selected", v == chosen}});
  return list;
}

}  // namespace

Response admin_audit(Request& req, const AdminContext& ctx) {
  AuditFilter filter = filter_of(req);
  const bool csv = req.query_value("format") == "csv";
  if (csv) filter.limit = 100000;
  const std::vector<AuditRow> rows = audit_rows(filter);
  if (csv) {
    std::string body = "time_utc,user,address,action,job_id,detail\r\n";
    for (const AuditRow& r : rows)
      body += csv_cell(r.at) + "," + csv_cell(r.username) + "," + csv_cell(r.address) + "," +
              csv_cell(r.action) + "," + csv_cell(r.job_id.value_or("")) + "," + csv_cell(r.detail) + "\r\n";
    Response answer = text_response(std::move(body));
    answer.content_type = "text/csv; charset=utf-8";
    answer.set_header("Content-Disposition", "attachment; filename=\"tintora-audit.csv\"");
    return answer;
  }
  json list = json::array();
  for (const AuditRow& r : rows)
    list.push_back({{"at", r.at},
                    {"username", r.username},
                    {"address", r.address},
                    {"action", r.action},
                    {"job_id", r.job_id.value_or("")},
                    {"detail", r.detail}});
  // The link repeats the trimmed filters, encoded, so a name with & or = stays one value and the
  // download has the page's filters.
  std::string query = "user=" + url_encode(filter.username) + "&action=" + url_encode(filter.action) +
                      "&day=" + url_encode(filter.day);
  return ctx.render_page("admin_audit.html", {{"rows", list},
                                              {"has_rows", !rows.empty()},
                                              {"users", options(audit_usernames(), filter.username)},
                                              {"actions", options(audit_actions(), filter.action)},
                                              {"day", filter.day},
                                              {"csv_url", "/admin/audit?format=csv&" + query},
                                              {"limit", filter.limit}});
}

void record_admin_action(const Request& req, const std::string& action, const std::string& job_id,
                         const std::string& detail, const std::string& username) {
  try {
    AuditRow row;
    row.username = username;
    // A sign-in passes its own name; the other rules leave it to the session, and a request
    // without one gives an empty name.
    if (row.username.empty()) {
      const auto signed_in = admin_account(req);
      row.username = signed_in ? signed_in->username : "";
    }
    row.address = req.remote_addr;
    row.action = action;
    if (!job_id.empty()) row.job_id = job_id;
    row.detail = detail.size() > MAX_DETAIL ? detail.substr(0, MAX_DETAIL) + "\u2026" : detail;
    append_audit_row(row);
  } catch (const std::exception& e) {
    log_error("The audit row of " + action + (job_id.empty() ? "" : " " + job_id) +
              " was not written: " + e.what());
  }
}

// Lets a failed read through to the caller. The request's path parameters must be filled in by
// now, as job_status_before takes the job from them. A pattern in no rule leaves rule_ null, and
// after() then does nothing.
RouteAudit RouteAudit::before(const std::string& pattern, const Request& req) {
  RouteAudit audit;
  for (const AuditRule& rule : RULES)
    if (pattern == rule.pattern) {
      audit.rule_ = &rule;
      if (rule.before) audit.before_ = rule.before(req);
    }
  return audit;
}

void RouteAudit::after(const Request& req, const Response& answer) const {
  if (!rule_) return;
  std::optional<AuditNote> note;
  try {
    note = rule_->note(req, answer, before_);
  } catch (const std::exception& e) {
    // The answer is the change's, made already: a 500 now would tell the owner it was not.
    log_error(std::string("The audit row of ") + rule_->pattern + " was not written: " + e.what());
    return;
  }
  // Outside the try because record_admin_action catches its own failures, which keeps a failed row
  // to one log line.
  if (note) record_admin_action(req, note->action, job_of(req), note->detail, note->username);
}

}  // namespace tintora
