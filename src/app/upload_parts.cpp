#include "app/upload_parts.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "base/config.h"
#include "base/crypto.h"
#include "base/logging.h"
#include "core/file_utils.h"
#include "core/office_converter.h"
#include "core/office_formats.h"
#include "core/page_limits.h"
#include "core/pdf_document.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

// Text fields are names and the like; anything larger is not a form we serve.
constexpr std::size_t MAX_TEXT_FIELD_BYTES = 64 * 1024;

// The stream keeps no reason of its own; errno still holds the failed call's.
UploadStoreError store_error(const fs::path& path) {
  const int error = errno;
  return UploadStoreError("Cannot write " + path.filename().string() + ": " + std::strerror(error));
}

// A part with neither a file name nor a content type is a text field.
bool is_text_part(const UploadedFile& header) {
  return header.filename.empty() && header.content_type.empty();
}

class UploadWriter {
 public:
  explicit UploadWriter(const KeepPart& keep) : keep_(keep) {}

  bool on_part(const UploadedFile& header) {
    finish_file();
    text_ = nullptr;
    if (is_text_part(header) && header.name != "files" && header.name != "file") {
      if (upload_.text_fields.size() == MAX_TEXT_FIELDS_PER_UPLOAD)
        throw BodyError(
            413, "An upload holds at most " + std::to_string(MAX_TEXT_FIELDS_PER_UPLOAD) + " form fields");
      upload_.text_fields.emplace_back(header.name, "");
      text_ = &upload_.text_fields.back().second;
      return true;
    }
    if (upload_.files.size() == MAX_FILES_PER_UPLOAD)
      throw BodyError(413, "An upload holds at most " + std::to_string(MAX_FILES_PER_UPLOAD) + " files");
    ReceivedFile file{header.name, header.filename, safe_file_name(header.filename), {}};
    const std::size_t nth = counts_[header.name]++;
    if (!header.filename.empty() && keep_(header.name, nth, file.safe_name)) {
      file.stored_path = uploads_dir() / (uuid4() + "_" + file.safe_name);
      out_.open(file.stored_path, std::ios::binary | std::ios::trunc);
      if (!out_) throw store_error(file.stored_path);
    }
    upload_.files.push_back(std::move(file));
    return true;
  }

  bool on_data(std::string_view data) {
    if (text_) {
      if (text_->size() + data.size() > MAX_TEXT_FIELD_BYTES)
        throw BodyError(400, "A form field exceeds " + std::to_string(MAX_TEXT_FIELD_BYTES) + " bytes");
      text_->append(data);
    } else if (out_.is_open()) {
      out_.write(data.data(), static_cast<std::streamsize>(data.size()));
      if (!out_) throw store_error(upload_.files.back().stored_path);
    }
    return true;
  }

  void finish_file() {
    if (!out_.is_open()) return;
    out_.close();
    if (!out_) throw store_error(upload_.files.back().stored_path);
  }

  // After a failure: the file is removed anyway, so a failing close does not matter.
  void finish_file_quietly() {
    if (out_.is_open()) out_.close();
  }

  ReceivedUpload& upload() { return upload_; }

 private:
  const KeepPart& keep_;
  ReceivedUpload upload_;
  std::map<std::string, std::size_t> counts_;
  std::ofstream out_;
  std::string* text_ = nullptr;  // the text field being read, if any
};

}  // namespace

std::vector<ReceivedFile> ReceivedUpload::files_named(const std::string& field) const {
  std::vector<ReceivedFile> out;
  for (const auto& f : files)
    if (f.field == field) out.push_back(f);
  return out;
}

std::optional<std::string> ReceivedUpload::text(const std::string& field) const {
  for (const auto& [name, value] : text_fields)
    if (name == field) return value;
  return std::nullopt;
}

std::vector<fs::path> ReceivedUpload::stored_paths() const {
  std::vector<fs::path> out;
  for (const auto& f : files)
    if (!f.stored_path.empty()) out.push_back(f.stored_path);
  return out;
}

ReceivedUpload receive_upload(Request& req, const KeepPart& keep) {
  UploadWriter writer(keep);
  try {
    req.read_multipart([&](const UploadedFile& h) { return writer.on_part(h); },
                       [&](std::string_view d) { return writer.on_data(d); });
    writer.finish_file();
  } catch (...) {
    writer.finish_file_quietly();
    remove_files(writer.upload().stored_paths());
    throw;
  }
  return std::move(writer.upload());
}

std::optional<Response> refuse_declared_oversize(const Request& req, std::uint64_t max_bytes) {
  const auto length = req.header("Content-Length");
  if (!max_bytes || !length) return std::nullopt;
  const auto declared = parse_content_length(*length);
  if (!declared) return json_response({{"error", "Malformed Content-Length"}}, 400);
  if (*declared <= max_bytes) return std::nullopt;
  return body_error_response(BodyError(
      413, "The upload exceeds the limit of " + std::to_string(max_bytes / (1024 * 1024)) + " MiB"));
}

Response store_error_response(const UploadStoreError& e) {
  return json_response({{"error", "The upload could not be stored"}, {"details", e.what()}}, 507);
}

Response body_error_response(const BodyError& e) {
  return json_response({{"error", e.what()}}, e.status());
}

Response upload_error(const std::string& error, const std::string& details, const std::string& code,
                      const std::string& file_name) {
  return json_response(
      {{"error", error}, {"details", details}, {"error_code", code}, {"file_name", file_name}}, 400);
}

Response unsupported_type_error(const std::string& safe_name) {
  return upload_error(
      "Unsupported file type",
      "File '" + safe_name + "' has an unsupported extension. Supported formats: " + supported_formats_text(),
      "UNSUPPORTED_FILE_TYPE", safe_name);
}

// "a PNG" or "a JPEG", after the name the customer gave the file.
std::string image_kind(const std::string& safe_name) {
  const auto dot = safe_name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : safe_name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "png" ? "a PNG" : "a JPEG";
}

Response image_validation_error(const std::string& safe_name, const ValidationResult& valid) {
  // The two plain messages of the check and its limits say it all; the others carry the library's text.
  const std::string& message = valid.message;
  const bool plain =
      valid.past_limit || message == "File is empty (0 bytes)" || message == "File does not exist";
  return upload_error("Invalid image file",
                      plain ? message
                            : "Invalid image file: This image could not be read. It may be damaged or not "
                              "really " +
                                  image_kind(safe_name) + ".",
                      "IMAGE_VALIDATION_FAILED", safe_name);
}

Response image_conversion_error(const std::string& safe_name, bool busy) {
  if (busy) {
    Response r = json_response({{"error", "Server busy"},
                                {"details",
                                 "The server is busy converting other images. Please try again in a "
                                 "moment; your file is fine."},
                                {"error_code", "BUSY"},
                                {"file_name", safe_name}},
                               503);
    r.set_header("Retry-After", std::to_string(BUSY_RETRY_SECONDS));
    return r;
  }
  return upload_error("Image conversion failed",
                      "Failed to convert image: This image could not be made into a page to print. It may be "
                      "damaged; please try another copy of it.",
                      "IMAGE_CONVERSION_FAILED", safe_name);
}

std::optional<Response> refuse_past_page_limits(const fs::path& pdf, const std::string& safe_name,
                                                long long& job_pages) {
  static const Logger log("app.upload_parts");
  const auto invalid_pdf = [&](const std::string& details) {
    return upload_error("Invalid PDF file", details, "PDF_VALIDATION_FAILED", safe_name);
  };
  std::error_code ec;
  if (fs::file_size(pdf, ec) == 0 && !ec) {
    log.error("PDF validation failed for " + safe_name + ": the file is empty");
    return invalid_pdf("File is empty (0 bytes)");
  }
  int pages = 0;
  try {
    pages = count_pages(pdf.string());
  } catch (const PageLimitError&) {
    return upload_error("Too many pages",
                        "File '" + safe_name + "' has more than " + std::to_string(MAX_PAGES_PER_FILE) +
                            " pages; a file may have at most " + std::to_string(MAX_PAGES_PER_FILE),
                        "TOO_MANY_PAGES", safe_name);
  } catch (const std::exception& e) {
    log.error("PDF validation failed for " + safe_name + ": " + e.what());
    return invalid_pdf("This file could not be opened as a PDF. It may be damaged, or not really a PDF.");
  }
  if (pages == 0) {
    log.error("PDF validation failed for " + safe_name + ": it has no pages");
    return invalid_pdf("This PDF has no pages to print.");
  }
  job_pages += pages;
  if (job_pages <= MAX_PAGES_PER_JOB) return std::nullopt;
  return upload_error("Too many pages",
                      "The files have " + std::to_string(job_pages) +
                          " pages or more; a job may have at most " + std::to_string(MAX_PAGES_PER_JOB),
                      "TOO_MANY_PAGES", safe_name);
}

std::string supported_formats_text() {
  std::string text = "PDF, PNG, JPG, JPEG";
  if (!office_conversion_available()) return text;
  for (const auto& f : office_formats()) {
    text += ", ";
    for (char c : f.extension.substr(1)) text += static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool is_accepted_upload(const std::string& safe_name) {
  return is_supported_file(safe_name) || (is_office_file(safe_name) && office_conversion_available());
}

OrRefusal<fs::path> convert_office_upload(const ReceivedFile& file) {
  static const Logger log("app.upload_parts");
  const std::string extension = file_extension(file.safe_name);
  const ValidationResult valid = check_office_file(file.stored_path.string(), extension);
  if (!valid.ok) {
    log.error("Document validation failed for " + file.safe_name + ": " + valid.message);
    return upload_error("Invalid document", valid.message, "DOCUMENT_VALIDATION_FAILED", file.safe_name);
  }
  log.info("Converting document to PDF: " + file.safe_name);
  const fs::path pdf = uploads_dir() / (uuid4() + "_converted.pdf");
  const OfficeConversion converted = convert_office_to_pdf(file.stored_path, extension, pdf);
  if (!converted.success)
    return upload_error("Document conversion failed", converted.error, "DOCUMENT_CONVERSION_FAILED",
                        file.safe_name);
  log.info("Document converted successfully: " + file.safe_name + " -> " + pdf.filename().string() + " (" +
           std::to_string(converted.pages) + " pages)");
  return pdf;
}

void remove_files(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    fs::remove(f, ec);
  }
}

}  // namespace tintora
