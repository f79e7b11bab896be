#include "app/routes_local.h"

#include <algorithm>
#include <filesystem>

#include "app/upload_parts.h"
#include "base/config.h"
#include "base/logging.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/intake.h"
#include "core/job_manager.h"
#include "core/office_converter.h"
#include "core/office_formats.h"
#include "core/pricing.h"
#include "core/shop_settings.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

const Logger LOG("app.routes_local");

// For the log: each field once, in the order of first appearance, however many files it carried.
std::string field_names(const ReceivedUpload& upload) {
  std::vector<std::string> names;
  for (const auto& f : upload.files)
    if (std::find(names.begin(), names.end(), f.field) == names.end()) names.push_back(f.field);
  return quoted_list(names);
}

std::string text_fields_summary(const ReceivedUpload& upload) {
  std::string out = "{";
  // The opening brace alone has length 1, so a longer text means that a field came before and a
  // comma is due: {'a': '1', 'b': '2'}.
  for (const auto& [name, value] : upload.text_fields)
    out += (out.size() > 1 ? ", '" : "'") + name + "': '" + value + "'";
  return out + "}";
}

// The lines the walk-in upload adds to the answer's: which file was refused, and why for an image.
void log_refusal(const std::string& safe_name, const Refusal& r) {
  if (r.reason == RefusalReason::unsupported) return;
  if (r.kind == FileKind::pdf) {
    LOG.error("PDF refused: " + safe_name);
  } else if (r.reason == RefusalReason::file_too_long || r.reason == RefusalReason::job_too_long) {
    LOG.error("Too many pages in " + safe_name);
  } else if (r.kind == FileKind::image &&
             (r.reason == RefusalReason::conversion_failed || r.reason == RefusalReason::busy)) {
    LOG.error("Image conversion failed for " + safe_name + ": " + r.message);
  } else if (r.kind == FileKind::image) {
    LOG.error("Image validation failed for " + safe_name + ": " + r.message);
  }
}

// Takes one stored part through the intake; the refusal, if any, names the file.
std::optional<Response> process_file(const ReceivedFile& file, std::vector<fs::path>& job_files,
                                     long long& job_pages) {
  LOG.info("Secured filename: " + file.safe_name);
  if (!is_accepted_upload(file.safe_name)) {
    LOG.error("Unsupported file type: " + file.safe_name);
    return unsupported_type_error(file.safe_name);
  }
  LOG.info("Saving file to: " + utf8_text(file.stored_path));
  const IntakeResult taken =
      accept({file.stored_path, file.safe_name, ""}, job_pages, upload_channel(file.safe_name, &LOG));
  if (const auto* refusal = std::get_if<Refusal>(&taken)) {
    Response answer = upload_refusal(file.safe_name, *refusal);
    log_refusal(file.safe_name, *refusal);
    return answer;
  }
  job_files.push_back(utf8_path(std::get<Accepted>(taken).file.path));
  return std::nullopt;
}

// What the upload page tells the customer it takes: office documents only while they can be converted.
std::string counted(int n, const std::string& unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// The customer hears how long the shop keeps what they send.
std::string retention_text() {
  const DocumentRetention keep = document_retention();
  return "Your documents are deleted " + counted(keep.keep_documents_hours, "hour") +
         " after your job is finished, or after " + counted(keep.keep_unsent_days, "day") +
         " if you never send it to print.";
}

nlohmann::json upload_page_data() {
  std::string accept = ".pdf,.png,.jpg,.jpeg,application/pdf,image/png,image/jpeg";
  if (office_conversion_available())
    for (const auto& f : office_formats()) accept += "," + std::string(f.extension);
  const Pricing prices = get_pricing();
  const std::string currency = get_currency();
  return {{"accept", accept},
          {"formats", supported_formats_text()},
          {"office", office_conversion_available()},
          {"bw_price_text", format_money(prices.bw, currency)},
          {"color_price_text", format_money(prices.color, currency)},
          {"retention_text", retention_text()}};
}

Response local_upload(Request& req, std::uint64_t max_bytes) {
  if (auto refused = refuse_declared_oversize(req, max_bytes)) return *refused;
  ReceivedUpload upload;
  try {
    // Only supported names under "files" are kept; the rest are refused below without touching the disk.
    upload = receive_upload(req, [](const std::string& field, std::size_t, const std::string& safe_name) {
      return field == "files" && is_accepted_upload(safe_name);
    });
  } catch (const BodyError& e) {
    return body_error_response(e);
  } catch (const UploadStoreError& e) {
    LOG.error(std::string("Upload could not be stored: ") + e.what());
    return store_error_response(e);
  }
  const auto parts = upload.files_named("files");
  LOG.info("Upload request received. Files count: " + std::to_string(parts.size()));
  LOG.info("Request files keys: " + field_names(upload));
  LOG.info("Request form data: " + text_fields_summary(upload));
  if (parts.empty()) {
    LOG.error("No files provided in request");
    remove_files(upload.stored_paths());
    return json_response({{"error", "No files provided"}}, 400);
  }
  const std::string customer_name = upload.text("customer_name").value_or("Guest");

  std::vector<fs::path> job_files;
  std::vector<std::string> originals;  // what the customer sent, one per job file: the names they gave
  long long job_pages = 0;             // of the PDFs sent as such; an image is one page
  for (const ReceivedFile& file : parts) {
    LOG.info("Processing file: " + file.filename);
    if (file.filename.empty()) {
      LOG.warning("Skipping file with empty filename");
      continue;
    }
    const std::size_t before = job_files.size();
    auto refusal = process_file(file, job_files, job_pages);
    if (job_files.size() > before) originals.push_back(utf8_text(file.stored_path));
    if (refusal) {
      // A refused file ends the request: nothing of it stays behind.
      remove_files(job_files);
      remove_files(upload.stored_paths());
      return *refusal;
    }
  }
  if (job_files.empty()) {
    LOG.error("No valid files to process");
    return json_response({{"error", "No valid files to process"}}, 400);
  }
  LOG.info("Creating job with " + std::to_string(job_files.size()) + " files for customer: " + customer_name);
  NewJob job;
  job.customer_name = customer_name;
  job.source = JobSource::local;
  for (const auto& f : job_files) job.file_paths.push_back(utf8_text(f));
  job.original_file_paths = originals;
  const std::string job_id = create_job(job);
  LOG.info("Job created successfully: " + job_id);
  return json_response({{"message", "Job created"}, {"job_id", job_id}});
}

// The upload page's own form, posted by a browser without the page's script, asks for a page: its
// request names text/html in Accept, which the script's request and other clients (*/*) do not.
bool wants_page(const Request& req) {
  const auto accept = req.header("Accept");
  return accept && accept->find("text/html") != std::string::npos;
}

// The JSON answer as a browser's form post gets it: the new order's tracking page, or the refusal in words.
Response as_page(Response answer, const RenderPage& render_page) {
  const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
  if (answer.status == 200 && body.is_object() && body.contains("job_id"))
    return redirect_response("/track/" + url_encode(body["job_id"].get<std::string>()));
  const auto text = [&](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                           : "";
  };
  const std::string title = text("error").empty() ? "The upload was refused" : text("error");
  Response page = render_page("message.html", {{"title", title},
                                               {"message", text("details").empty() ? title : text("details")},
                                               {"back_url", "/"},
                                               {"back_text", "Choose your files again"}});
  page.status = answer.status;
  page.headers = answer.headers;  // Retry-After of a busy server
  return page;
}

}  // namespace

std::vector<Route> local_routes(RenderPage render_page, std::uint64_t max_upload_bytes) {
  fs::create_directories(uploads_dir());
  return {
      {"/",
       {"GET"},
       [render_page, max_upload_bytes](Request&) {
         // The page checks the size before sending and names the limit as the refusal would.
         nlohmann::json data = upload_page_data();
         data["max_upload_bytes"] = max_upload_bytes;
         data["max_upload_text"] = std::to_string(max_upload_bytes / (1024 * 1024)) + " MB";
         return render_page("upload.html", data);
       }},
      {"/local_upload",
       {"POST"},
       [render_page, max_upload_bytes](Request& req) {
         Response answer = local_upload(req, max_upload_bytes);
         return wants_page(req) ? as_page(std::move(answer), render_page) : answer;
       },
       BodyMode::streamed},
  };
}

}  // namespace tintora
