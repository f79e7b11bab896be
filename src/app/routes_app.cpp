#include "app/routes_app.h"

#include <filesystem>

#include "app/upload_parts.h"
#include "base/logging.h"
#include "base/paths.h"
#include "core/intake.h"
#include "core/job_manager.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

// The stored file the job prints: the PDF itself, or the conversion of an image or document. A refusal
// removes what this request stored.
OrRefusal<fs::path> job_file_for(const ReceivedFile& file) {
  long long pages = 0;  // one file is the whole job
  const IntakeResult taken =
      accept({file.stored_path, file.safe_name, ""}, pages, upload_channel(file.safe_name, nullptr));
  if (const auto* refusal = std::get_if<Refusal>(&taken)) {
    Response answer = upload_refusal(file.safe_name, *refusal);
    remove_files({file.stored_path});
    return answer;
  }
  return utf8_path(std::get<Accepted>(taken).file.path);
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
  job.file_paths = {utf8_text(job_file.value())};
  // What the customer sent, so the pages can show a photo under its own name, not "converted.pdf".
  job.original_file_paths = std::vector<std::string>{utf8_text(file.stored_path)};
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
