#include "app/routes_poster.h"

#include <ctime>
#include <functional>
#include <optional>

#include "app/admin_session.h"
#include "base/config.h"
#include "base/logging.h"
#include "base/text.h"
#include "core/poster_pdf.h"
#include "core/qr_code.h"
#include "core/qr_payload.h"
#include "core/shop_settings.h"
#include "platform/system.h"
#include "web/refusal.h"
#include "web/session.h"

namespace tintora {
namespace {

using nlohmann::json;

// The tests compare log lines together with this name, so renaming the logger breaks them.
const Logger LOG("app.routes_admin");

const char* const FORM_PAGE = "generate_qr_form.html";

const char* const EMPTY_FIELDS =
    "All fields are required. Please fill in WiFi SSID, WiFi Password, and Shop Name.";
const char* const NO_SHOP = "Shop configuration could not be retrieved. Please complete the setup first.";
const char* const DATABASE_FAILED = "Database error occurred. Please try again.";
const char* const ENCRYPTION_FAILED =
    "QR code generation failed due to encryption error. Please contact support.";
const char* const IMAGE_FAILED = "Failed to generate QR code image. Please try again or contact support.";
const char* const PDF_FAILED = "Failed to create PDF document. Please try again or contact support.";
const char* const UNEXPECTED = "An unexpected error occurred. Please try again.";

struct PosterForm {
  std::string wifi_ssid;
  std::string wifi_password;
  std::string shop_name;
};

// A missing field becomes empty text, so later checks treat it like one of blanks only. The
// password is trimmed as well: blanks at its ends do not reach the payload.
PosterForm read_form(const Request& req) {
  const auto field = [&req](const char* name) { return trim(req.form_value(name).value_or("")); };
  return {field("wifi_ssid"), field("wifi_password"), field("shop_name")};
}

bool has_qr_key() {
  return !config().qr_aes_key_hex.empty() && !config().qr_aes_iv_hex.empty();
}

// What the owner should know before generating: a code that cannot be made, or one that leads nowhere.
json poster_warnings() {
  json warnings = json::array();
  const Config& c = config();
  if (!has_qr_key())
    warnings.push_back(
        "The app code cannot be made: no QR key is configured, so the poster carries the web code only. "
        "The app code needs qr_aes_key and qr_aes_iv in tintora.conf (the same values as in the Tintora "
        "app); set them, then restart Tintora.");
  if (c.cloud_url.empty())
    warnings.push_back(
        "The web code would point nowhere: no cloud address is configured. Set cloud_url in tintora.conf to "
        "your shop's online address, then restart Tintora.");
  else if (c.cloud_url == TINTORA_DEFAULT_CLOUD_URL)
    warnings.push_back(
        "The web code would point at " + c.cloud_url +
        ", the built-in default address, which customers' phones cannot open. Set cloud_url in "
        "tintora.conf to your shop's online address, then restart Tintora.");
  return warnings;
}

// The form again, with the error above it and what was typed kept.
Response form_page(const RenderPage& render_page, const std::string& error, const PosterForm& typed,
                   int status) {
  // Rendering comes first and the status is set on the result, since the renderer is given no
  // status. The warnings are worked out anew, so a failed attempt also shows what is not
  // configured.
  Response r = render_page(FORM_PAGE, {{"error", error},
                                       {"warnings", poster_warnings()},
                                       {"wifi_ssid", typed.wifi_ssid},
                                       {"wifi_password", typed.wifi_password},
                                       {"shop_name", typed.shop_name}});
  r.status = status;
  return r;
}

// Ends the request at an expected failure of one step: logs log_line and answers the form with message.
using StepFailed = std::function<Response(const std::string& log_line, const char* message)>;

// The shop identifier, or the refusal when there is none or the database fails.
OrRefusal<std::string> shop_id(const StepFailed& fail) {
  // Two outcomes end the request here: no identifier stored, and a DatabaseError. Another
  // exception is not caught and reaches the catch in generate_qr, which answers with UNEXPECTED.
  try {
    if (const auto id = get_shop_id()) return *id;
    return fail("No shop_id found in database", NO_SHOP);
  } catch (const DatabaseError& e) {
    return fail(std::string("Database error retrieving shop_id: ") + e.what(), DATABASE_FAILED);
  }
}

// Runs one step; a failure of it ends the request (what it throws beyond std::exception goes up).
template <typename Step>
auto attempt(Step step, const StepFailed& fail, const char* log_prefix, const char* message)
    -> OrRefusal<decltype(step())> {
  // The result type follows the step: one returning std::string gives OrRefusal<std::string>. The
  // exception text goes to the log after the prefix, while the page shows the fixed message alone.
  try {
    return step();
  } catch (const std::exception& e) {
    return fail(std::string(log_prefix) + e.what(), message);
  }
}

// "qr_code_{shop name}_{%Y%m%d_%H%M%S}.pdf" in the request's local time.
std::string download_name(const std::string& shop_name) {
  const std::tm now = local_time(std::time(nullptr));
  // The stamp takes 8 + 1 + 6 = 15 characters and a terminator, well within 32.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &now);
  return "qr_code_" + shop_name + "_" + stamp + ".pdf";
}

// Takes the PDF by value so that make_poster can move the bytes in without a copy.
Response download(std::string pdf, const std::string& shop_name) {
  Response r;
  r.content_type = "application/pdf";
  r.body = std::move(pdf);
  r.set_header("Content-Disposition", attachment_disposition(download_name(shop_name)));
  return r;
}

// The steps in order; each expected failure is answered as its step says.
Response make_poster(const RenderPage& render_page, const PosterForm& form) {
  const StepFailed fail = [&](const std::string& log_line, const char* message) {
    LOG.error(log_line);
    return form_page(render_page, message, form, 500);
  };
  auto id = shop_id(fail);
  if (id.refused()) return id.refusal();
  std::optional<QrImage> app_code;
  // Without the key the app code cannot be made; the web code still serves walk-in customers (the form
  // says what the app code needs).
  if (has_qr_key()) {
    const std::string payload = build_payload(id.value(), form.wifi_ssid, form.wifi_password, app_port());
    auto encrypted = attempt([&] { return encrypt_payload(payload); }, fail,
                             "Encryption failed for QR generation: ", ENCRYPTION_FAILED);
    if (encrypted.refused()) return encrypted.refusal();
    auto image = attempt([&] { return generate_qr_image(encrypted.value()); }, fail,
                         "QR code image generation failed: ", IMAGE_FAILED);
    if (image.refused()) return image.refusal();
    app_code = std::move(image.value());
  }
  auto pdf = attempt([&] { return create_pdf(app_code, form.shop_name, id.value()); }, fail,
                     "PDF conversion failed: ", PDF_FAILED);
  if (pdf.refused()) return pdf.refusal();
  return download(std::move(pdf.value()), form.shop_name);
}

Response generate_qr(Request& req, const RenderPage& render_page) {
  const PosterForm form = read_form(req);
  // Checked before the database is asked. An incomplete form is the user's slip, not a failure,
  // hence the INFO line and status 200.
  if (form.wifi_ssid.empty() || form.wifi_password.empty() || form.shop_name.empty()) {
    LOG.info("QR generation form validation failed: empty fields");
    return form_page(render_page, EMPTY_FIELDS, form, 200);
  }
  try {
    return make_poster(render_page, form);
  } catch (const std::exception& e) {
    LOG.error(std::string("Unexpected error in QR generation: ") + e.what());
    return form_page(render_page, UNEXPECTED, form, 500);
  }
}

// Both routes are pages: without the admin session they send the browser to the login. The poster is the
// owner's.
Handler admin_only(Handler handler) {
  return [handler](Request& req) {
    if (!holds_admin_session(req)) return login_redirect();
    if (auto refusal = owner_only_refusal(req, false)) return *refusal;
    if (!is_read_method(req.method))
      if (auto refusal = cross_site_refusal(req, false)) return *refusal;
    return handler(req);
  };
}

}  // namespace

// Each lambda keeps its own copy of render_page, which would otherwise end with this call. The GET
// page gets warnings only, so the template has to cope without "error" and the typed values.
std::vector<Route> poster_routes(RenderPage render_page) {
  return {
      {"/admin/generate_qr_form", {"GET"}, admin_only([render_page](Request&) {
         return render_page(FORM_PAGE, {{"warnings", poster_warnings()}});
       })},
      {"/admin/generate_qr", {"POST"}, admin_only([render_page](Request& req) {
         return generate_qr(req, render_page);
       })},
  };
}

}  // namespace tintora
