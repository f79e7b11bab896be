#include "app/routes_app.h"

#include <filesystem>

#include "app/upload_parts.h"
#include "base/config.h"
#include "base/crypto.h"
#include "base/logging.h"
#include "core/file_utils.h"
#include "core/image_converter.h"
#include "core/job_manager.h"
#include "core/office_formats.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

// The stored file the job prints: the PDF itself, or the image's converted PDF. A refusal removes what
// this request stored.
OrRefusal<fs::path> job_file_for(const ReceivedFile& file) {
  if (is_office_file(file.safe_name)) {
    auto converted = convert_office_upload(file);
    // One converted document stays far below the page limits: no count needed here.
    if (converted.refused()) remove_files({file.stored_path});
    return converted;
  }
  if (!is_image_file(file.safe_name)) {
    long long pages = 0;
    if (auto refusal = refuse_past_page_limits(file.stored_path, file.safe_name, pages)) {
      remove_files({file.stored_path});
      return std::move(*refusal);
    }
    return file.stored_path;
  }
  const ValidationResult valid = validate_image_file(file.stored_path.string());
  if (!valid.ok) {
    remove_files({file.stored_path});
    return image_validation_error(file.safe_name, valid);
  }
  const fs::path pdf = uploads_dir() / (uuid4() + "_converted.pdf");
  const ConversionResult converted = convert_image_to_pdf(file.stored_path.string(), pdf.string());
  if (!converted.success) {
    remove_files({file.stored_path, pdf});
    return image_conversion_error(file.safe_name, converted.busy);
  }
  return pdf;
}

Response app_upload(Request& req, std::uint64_t max_bytes) {
  if (auto refused = refuse_declared_oversize(req, max_bytes)) return *refused;
  ReceivedUpload upload;
  try {
    // Only the first part under "file" counts, and only when its name is one we take.
    upload = receive_upload(req, [](const std::string& field, std::size_t nth, const std::string& safe_name) {
      return field == "file" && nth == 0 && is_accepted_upload(safe_name);
    });
  } catch (const BodyError& e) {
    return body_error_response(e);
  } catch (const UploadStoreError& e) {
    log_error(std::string("Upload could not be stored: ") + e.what());
    return store_error_response(e);
  }
  const auto parts = upload.files_named("file");
  if (parts.empty()) return json_response({{"error", "No file"}}, 400);
  const ReceivedFile& file = parts.front();
  if (!is_accepted_upload(file.safe_name)) return unsupported_type_error(file.safe_name);

  auto job_file = job_file_for(file);
  if (job_file.refused()) return std::move(job_file.refusal());
  const std::string name = upload.text("customer_name").value_or("");
  NewJob job;
  job.customer_name = name.empty() ? "App User" : name;
  job.source = JobSource::app;
  job.file_paths = {job_file.value().string()};
  // What the customer sent, so the pages can show a photo under its own name, not "converted.pdf".
  job.original_file_paths = std::vector<std::string>{file.stored_path.string()};
  const std::string job_id = create_job(job);
  return json_response({{"job_id", job_id}, {"preview_url", "/preview/" + job_id}});
}

}  // namespace

std::vector<Route> app_routes(std::uint64_t max_upload_bytes) {
  return {{"/upload",
           {"POST"},
           [max_upload_bytes](Request& req) { return app_upload(req, max_upload_bytes); },
           BodyMode::streamed}};
}

}  // namespace tintora
