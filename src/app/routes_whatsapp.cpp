#include "app/routes_whatsapp.h"

#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/admin_audit.h"
#include "app/admin_session.h"
#include "app/upload_parts.h"
#include "base/config.h"
#include "base/errors.h"
#include "base/logging.h"
#include "base/paths.h"
#include "base/text.h"
#include "cloud/http_client.h"
#include "core/intake.h"
#include "core/job_manager.h"
#include "core/whatsapp_bridge.h"
#include "platform/mutex.h"
#include "web/refusal.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const Logger LOG("app.routes_whatsapp");

// One notification's lookup and its create-or-append at a time, so files of one sender that arrive
// together join one order instead of each opening its own. Taken before db_lock (inside execute_query).
Mutex grouping_mutex;

// The members of a file notification that the intake uses.
struct Notification {
  std::string phone;
  std::string filename;
  std::string filepath;
  std::string mimetype;
  std::string filesize;  // only logged
};

// Values that count as no payload at all: null, false, zero, and empty text, lists and objects.
bool is_empty_value(const json& v) {
  // Sorts out bodies such as null, 0, "" or {} for the 400 answer. A value like [1] is not empty
  // and fails the object check in take_notification instead.
  switch (v.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return !v.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // The conversion to double covers the three number kinds at once, so 0 and 0.0 both count as
      // empty.
      return v.get<double>() == 0.0;
    case json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return v.empty();
    default:
      return false;
  }
}

// A missing text member counts as empty; a member of another type makes the notification unusable.
std::string text_member(const json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end()) return "";
  // An explicit null is not text either: {"phone": null} throws and ends as a 500, while a missing
  // phone becomes empty and ends as a 400.
  if (!it->is_string()) throw std::invalid_argument(std::string("Member '") + name + "' is not text");
  return trim(it->get_ref<const std::string&>());
}

// Takes any type, since the size is only logged and must not make a file unusable: 1234 becomes
// "1234", text stays as it is, and a missing member reads "0".
std::string size_text(const json& body) {
  const auto it = body.find("filesize");
  if (it == body.end()) return "0";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The values are in the order of the struct's fields, which all are strings, so a swap would
// compile unnoticed.
Notification read_notification(const json& body) {
  return {text_member(body, "phone"), text_member(body, "filename"), text_member(body, "filepath"),
          text_member(body, "mimetype"), size_text(body)};
}

// The file's absolute path with every link resolved, when it lies strictly inside root.
std::optional<fs::path> resolve_inside(const fs::path& root, const std::string& given) {
  if (given.find('\0') != std::string::npos) return std::nullopt;  // the OS would cut the path there
  std::error_code ec;
  // Resolving links and ".." before the comparison is what makes it count: under /data, the path
  // /data/a/../../etc/x becomes /etc/x and is refused. The weak form accepts a path that does not
  // exist, so a missing file inside the folder gets the "not found" answer rather than
  // "forbidden".
  const fs::path full = fs::weakly_canonical(fs::absolute(utf8_path(given), ec), ec);
  if (ec || !relative_inside(root, full)) return std::nullopt;
  return full;
}

// What the WhatsApp intake logs as a file goes through: "converting" comes before the check, as the
// check is the conversion's first step for the sender.
IntakeChannel whatsapp_channel(const Notification& n) {
  IntakeChannel channel;
  channel.converted_suffix = "_wa_converted.pdf";
  channel.checking = [name = n.filename](FileKind kind) {
    if (kind == FileKind::image) LOG.info("Converting WhatsApp image to PDF: " + name);
    if (kind == FileKind::office) LOG.info("Converting WhatsApp document to PDF: " + name);
  };
  channel.converted = [name = n.filename](FileKind kind, const fs::path& pdf, int) {
    const char* what = kind == FileKind::image ? "image" : "document";
    LOG.info(std::string("WhatsApp ") + what + " converted: " + name + " -> " + utf8_text(pdf.filename()));
  };
  return channel;
}

Response image_refusal(const Refusal& r) {
  if (r.reason != RefusalReason::conversion_failed && r.reason != RefusalReason::busy) {
    LOG.error("WhatsApp image validation failed: " + r.message);
    return json_response({{"error", "Invalid image: " + r.message}}, 400);
  }
  LOG.error("WhatsApp image conversion failed: " + r.message);
  if (r.reason == RefusalReason::busy) {
    Response busy = json_response({{"error", "Server busy"}}, 503);
    busy.set_header("Retry-After", std::to_string(BUSY_RETRY_SECONDS));
    return busy;
  }
  return json_response({{"error", "Image conversion failed"}}, 500);
}

Response document_refusal(const Refusal& r) {
  if (r.reason == RefusalReason::conversion_failed) {
    LOG.error("WhatsApp document conversion failed: " + r.message);
    return json_response({{"error", "Document conversion failed: " + r.message}}, 500);
  }
  LOG.error("WhatsApp document validation failed: " + r.message);
  return json_response({{"error", "Invalid document: " + r.message}}, 400);
}

// The WhatsApp intake's answers to a refused file; the bridge's file stays untouched.
Response whatsapp_refusal(const Notification& n, const Refusal& r) {
  const bool past_pages = r.reason == RefusalReason::file_too_long || r.reason == RefusalReason::job_too_long;
  if (r.kind == FileKind::image && !past_pages) return image_refusal(r);
  if (r.kind == FileKind::office && !past_pages) return document_refusal(r);
  LOG.error("WhatsApp file refused: " + n.filename + ": " +
            (r.message.empty() ? refusal_text(r) : r.message));
  const char* what = r.reason == RefusalReason::unsupported ? "Unsupported file type: "
                     : past_pages                           ? "Too many pages: "
                                                            : "Invalid PDF: ";
  return json_response({{"error", what + refusal_text(r)}}, 400);
}

// file_into_order's lookup and create-or-append, which must not be split by another notification.
// The bridge's file is kept as the original, so pages name a photo as its sender did, not "wa_converted.pdf".
std::pair<std::string, bool> group_file(const std::string& phone, const fs::path& job_file,
                                        const fs::path& original) REQUIRES(grouping_mutex) {
  if (const auto open = get_pending_whatsapp_order(phone, ORDER_GROUP_WINDOW)) {
    const std::string job_id = open->id;
    append_file_to_job(job_id, utf8_text(job_file), utf8_text(original));
    LOG.info("Appended file to existing WhatsApp order: " + job_id);
    return {job_id, true};
  }
  NewJob job;
  job.customer_name = "WhatsApp +" + phone;
  job.source = JobSource::whatsapp;
  job.file_paths = {utf8_text(job_file)};
  job.original_file_paths = std::vector<std::string>{utf8_text(original)};
  job.customer_phone = phone;
  const std::string job_id = create_job(job);
  LOG.info("Created new WhatsApp order: " + job_id + " for phone +" + phone);
  return {job_id, false};
}

// Appends the file to the sender's open order or opens a new one: (order id, appended).
std::pair<std::string, bool> file_into_order(const std::string& phone, const fs::path& job_file,
                                             const fs::path& original) {
  MutexLock lock(grouping_mutex);
  return group_file(phone, job_file, original);
}

Response take_notification(const Request& req) {
  if (!req.is_json()) throw std::invalid_argument("The notification is not declared as JSON");
  const json body = req.json();
  if (is_empty_value(body)) return json_response({{"error", "No JSON payload"}}, 400);
  if (!body.is_object()) throw std::invalid_argument("The notification is not a JSON object");
  const Notification n = read_notification(body);
  if (n.phone.empty() || n.filepath.empty())
    return json_response({{"error", "Missing required fields: phone, filepath"}}, 400);
  const auto source = resolve_inside(paths().data_dir, n.filepath);
  if (!source) return json_response({{"error", "Forbidden: the file is not inside the data folder"}}, 403);
  std::error_code ec;
  if (!fs::is_regular_file(*source, ec)) {
    LOG.error("WhatsApp file not found at: " + n.filepath);
    return json_response({{"error", "File not found on disk"}}, 400);
  }
  LOG.info("WhatsApp file received: phone=" + n.phone + ", file=" + n.filename + ", size=" + n.filesize +
           ", mime=" + n.mimetype);
  long long pages = 0;  // of this file: an order's files arrive one notification at a time
  const IntakeResult taken = accept({*source, n.filename, n.mimetype}, pages, whatsapp_channel(n));
  if (const auto* refusal = std::get_if<Refusal>(&taken)) return whatsapp_refusal(n, *refusal);
  const fs::path job_file = utf8_path(std::get<Accepted>(taken).file.path);
  const auto [order_id, grouped] = file_into_order(n.phone, job_file, *source);
  return json_response({{"success", true}, {"order_id", order_id}, {"grouped", grouped}});
}

Response receive_whatsapp_file(Request& req) {
  // This route asks for no admin session, so the caller's address decides, before the body is
  // parsed.
  if (!is_loopback_address(req.remote_addr))
    return json_response({{"error", "Forbidden: notifications are taken from this computer only"}}, 403);
  try {
    return take_notification(req);
  } catch (...) {
    // The exception can be fetched only while it is being handled, so this stays inside the catch.
    // The message goes to the log and the answer, the trace to standard error alone.
    const ErrorInfo info = describe_error(std::current_exception());
    LOG.error("Error processing WhatsApp file: " + info.message);
    std::cerr << info.trace << std::endl;
    return json_response({{"error", info.message}}, 500);
  }
}

// One relay to the bridge: what it asks and how it answers when the bridge cannot be asked.
struct Relay {
  // Joined directly to bridge_url(), hence the leading slash.
  const char* bridge_path;
  bool post;
  long timeout_ms;
  std::optional<json> defaults;  // set: the answer must be an object; these members are added when missing
  json offline;                  // the bridge could not be reached
  // Builds the answer for other failures, such as a reply that is not JSON. A function rather than
  // a fixed value, because the answer includes the detail.
  std::function<json(const std::string& detail)> failed;
};

// The default for bridge_running is true because defaults are added only once the bridge has
// replied. The offline and failed answers set it to false and differ in initState: "offline" or
// "error".
const Relay STATUS_RELAY = {
    "/status",
    false,
    3000,
    json{{"initState", "unknown"}, {"elapsedSec", 0}, {"sessionExists", false}, {"bridge_running", true}},
    {{"connected", false},
     {"phone", nullptr},
     {"hasQR", false},
     {"bridge_running", false},
     {"initState", "offline"},
     {"elapsedSec", 0},
     {"sessionExists", false}},
    [](const std::string& detail) {
      return json{{"connected", false},      {"phone", nullptr},     {"error", detail},
                  {"bridge_running", false}, {"initState", "error"}, {"elapsedSec", 0},
                  {"sessionExists", false}};
    }};

// Gives the dashboard a null qr and a message to show when the bridge has no answer. Its wait is 5
// seconds against 3 for the status.
const Relay QR_RELAY = {"/qr",
                        false,
                        5000,
                        json{{"initState", "unknown"}, {"elapsedSec", 0}, {"sessionExists", false}},
                        {{"connected", false},
                         {"qr", nullptr},
                         {"initState", "offline"},
                         {"elapsedSec", 0},
                         {"sessionExists", false},
                         {"message", "WhatsApp bridge is not running. Start it first."}},
                        [](const std::string& detail) {
                          return json{{"connected", false},     {"qr", nullptr},
                                      {"initState", "error"},   {"elapsedSec", 0},
                                      {"sessionExists", false}, {"message", "Error: " + detail}};
                        }};

// Shared by logout, clear-session and settings, so those three report a stopped bridge alike.
json account_offline() {
  return {{"success", false}, {"message", "WhatsApp bridge is not running."}};
}
json account_failed(const std::string& detail) {
  return {{"success", false}, {"message", "Error: " + detail}};
}
// With no defaults set, the bridge's JSON goes back unchanged, whatever its type. The offline
// answer is built once here, while account_failed is kept as a function to be called with the
// detail.
const Relay LOGOUT_RELAY = {"/logout", true, 10000, std::nullopt, account_offline(), account_failed};
const Relay CLEAR_SESSION_RELAY = {"/clear-session",  true,          10000, std::nullopt,
                                   account_offline(), account_failed};

json ask_bridge(const Relay& relay) {
  const std::string url = bridge_url() + relay.bridge_path;
  const HttpHeaders headers = {bridge_authorization()};
  const HttpAnswer answer =
      relay.post ? http_post_empty(url, relay.timeout_ms, headers) : http_get(url, relay.timeout_ms, headers);
  json body = json::parse(answer.body);  // the status is not looked at: only the body counts
  if (relay.defaults) {
    if (!body.is_object())
      throw std::runtime_error("The bridge's answer is not a JSON object: " + answer.body);
    for (const auto& [key, value] : relay.defaults->items())
      if (!body.contains(key)) body[key] = value;
  }
  return body;
}

Response relay_to_bridge(const Request& req, const Relay& relay) {
  if (!holds_admin_session(req)) return unauthorized_answer();
  // Staff may see whether WhatsApp is linked; linking, unlinking and its settings are the owner's.
  if (relay.post || std::string_view(relay.bridge_path) == "/qr")
    if (auto refusal = owner_only_refusal(req, true)) return *refusal;
  if (relay.post)
    if (auto refusal = cross_site_refusal(req, true)) return *refusal;
  try {
    json answer = ask_bridge(relay);
    if (relay.post) record_admin_action(req, "settings", "", std::string("WhatsApp ") + relay.bridge_path);
    return json_response(answer);
  } catch (const HttpError& e) {
    return json_response(e.could_not_connect() ? relay.offline : relay.failed(e.what()));
  } catch (const std::exception& e) {
    return json_response(relay.failed(e.what()));
  }
}

// The dashboard's bridge settings: {"replyToSender": true|false} checked here, then handed to the bridge.
Response whatsapp_settings(Request& req) {
  if (!holds_admin_session(req)) return unauthorized_answer();
  if (auto refusal = owner_only_refusal(req, true)) return *refusal;
  if (auto refusal = cross_site_refusal(req, true)) return *refusal;
  const json body = req.is_json() ? json::parse(req.body, nullptr, false) : json();
  const auto reply = body.is_object() && body.size() == 1 ? body.find("replyToSender") : body.end();
  if (reply == body.end() || !reply->is_boolean())
    return json_response({{"error", "Expected a JSON object {\"replyToSender\": true or false}"}}, 400);
  try {
    const HttpAnswer answer =
        http_post_json(bridge_url() + "/settings", body, 10000, {bridge_authorization()});
    record_admin_action(req, "settings", "", "WhatsApp replyToSender " + body["replyToSender"].dump());
    return json_response(json::parse(answer.body));
  } catch (const HttpError& e) {
    return json_response(e.could_not_connect() ? account_offline() : account_failed(e.what()));
  } catch (const std::exception& e) {
    return json_response(account_failed(e.what()));
  }
}

// Keeps a reference, so the relay must outlive the route. The constants above do, but a temporary
// would not.
Handler relay_handler(const Relay& relay) {
  return [&relay](Request& req) { return relay_to_bridge(req, relay); };
}

// Four decimal numbers of 0 to 255 separated by dots, the first 127.
bool is_ipv4_loopback(std::string_view text) {
  const std::vector<std::string> parts = split(text, '.');
  if (parts.size() != 4) return false;
  for (const auto& p : parts)
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(p) > 255)
      return false;
  return std::stoi(parts[0]) == 127;
}

}  // namespace

// Accepts the IPv4 loopback range, two spellings of the IPv6 loopback, and IPv4 addresses mapped
// into IPv6. Other text, including empty text, counts as not local.
bool is_loopback_address(std::string_view address) {
  std::string text(address);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "::1" || text == "0:0:0:0:0:0:0:1") return true;
  for (const std::string_view mapped : {"::ffff:", "0:0:0:0:0:ffff:"})
    if (starts_with(text, mapped)) return is_ipv4_loopback(std::string_view(text).substr(mapped.size()));
  return is_ipv4_loopback(text);
}

std::vector<Route> whatsapp_routes() {
  // The converters write their PDFs here, so the folder is made before a route can be called. An
  // existing folder is no error, but a failure throws and no routes are returned.
  fs::create_directories(uploads_dir());
  return {
      {"/api/whatsapp/receive", {"POST"}, receive_whatsapp_file},
      {"/api/whatsapp/status", {"GET"}, relay_handler(STATUS_RELAY)},
      {"/api/whatsapp/qr", {"GET"}, relay_handler(QR_RELAY)},
      {"/api/whatsapp/logout", {"POST"}, relay_handler(LOGOUT_RELAY)},
      {"/api/whatsapp/clear-session", {"POST"}, relay_handler(CLEAR_SESSION_RELAY)},
      {"/api/whatsapp/settings", {"POST"}, whatsapp_settings},
  };
}

}  // namespace tintora
