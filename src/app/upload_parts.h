// Receiving uploaded files: multipart bodies streamed to the uploads folder as they arrive, and the
// answers shared by the walk-in and app upload routes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_utils.h"
#include "web/refusal.h"
#include "web/request.h"
#include "web/response.h"

namespace tintora {

/// Limits no honest upload meets: a customer hands in a few documents with a name or two.
constexpr std::size_t MAX_FILES_PER_UPLOAD = 100;
constexpr std::size_t MAX_TEXT_FIELDS_PER_UPLOAD = 100;

/// One file part of an upload.
struct ReceivedFile {
  std::string field;                  ///< the form field it came under
  std::string filename;               ///< the name as the client sent it
  std::string safe_name;              ///< safe_file_name(filename)
  std::filesystem::path stored_path;  ///< UPLOAD_FOLDER/<uuid>_<safe name>; empty when it was not stored
};

struct ReceivedUpload {
  std::vector<ReceivedFile> files;  ///< every file part, in sending order
  Fields text_fields;               ///< the text parts, in sending order

  /// The file parts of one field, in sending order.
  std::vector<ReceivedFile> files_named(const std::string& field) const;
  std::optional<std::string> text(const std::string& field) const;
  /// Every file this upload stored.
  std::vector<std::filesystem::path> stored_paths() const;
};

/// A kept part could not be written to the uploads folder (a full disk, most often).
class UploadStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Decides for each file part whether its bytes are kept: field, the part's place among the parts of that
/// field (0 first) and its safe name. Parts not kept are read and dropped.
using KeepPart = std::function<bool(const std::string& field, std::size_t nth, const std::string& safe_name)>;

/// Reads req's multipart body to its end, writing the kept parts to uploads_dir() under fresh
/// "<uuid>_<safe name>" names as they arrive (nothing is held whole in memory). Throws BodyError for a
/// malformed, unreadable or oversized body (413 past MAX_FILES_PER_UPLOAD file parts or
/// MAX_TEXT_FIELDS_PER_UPLOAD text fields, before the first part over the limit is read), and
/// UploadStoreError (with the system's reason) when a file cannot be written; in both cases every file it
/// stored is removed first.
ReceivedUpload receive_upload(Request& req, const KeepPart& keep);

/// 507 {"error": ...} for an upload that could not be stored.
Response store_error_response(const UploadStoreError& e);

/// 413 {"error": ...} for a request that declares a body over the server's limit, before any of it is read.
std::optional<Response> refuse_declared_oversize(const Request& req, std::uint64_t max_bytes);

/// The JSON answer of a body that could not be read (status of the error).
Response body_error_response(const BodyError& e);

/// 400 {"error", "details", "error_code", "file_name"}.
Response upload_error(const std::string& error, const std::string& details, const std::string& code,
                      const std::string& file_name);
/// The answer naming the formats accepted right now: office documents only while they can be converted.
Response unsupported_type_error(const std::string& safe_name);

/// IMAGE_VALIDATION_FAILED for an image whose check failed. The customer reads plain words about their
/// file (the limit it is past, when it is); the library's text (with the server's path) stays in the log,
/// where the check wrote it.
Response image_validation_error(const std::string& safe_name, const ValidationResult& valid);

/// IMAGE_CONVERSION_FAILED in the same plain words; the converter has logged the detail. When the
/// conversion found no memory free in time (busy), 503 "Server busy" with Retry-After instead: the
/// file is not at fault.
Response image_conversion_error(const std::string& safe_name, bool busy);

/// Seconds a busy answer asks the client to wait.
constexpr int BUSY_RETRY_SECONDS = 10;

/// The refusal of a stored PDF that the shop could not print: one that is empty, cannot be opened or has
/// no page ("Invalid PDF file", error_code "PDF_VALIDATION_FAILED", the library's text in the log only),
/// or that would take its job past a page limit (core/page_limits.h): more than MAX_PAGES_PER_FILE pages
/// ("Too many pages", error_code "TOO_MANY_PAGES"), or job_pages plus its pages more than
/// MAX_PAGES_PER_JOB. Otherwise adds its pages to job_pages. Never throws.
std::optional<Response> refuse_past_page_limits(const std::filesystem::path& pdf,
                                                const std::string& safe_name, long long& job_pages);

/// "PDF, PNG, JPG, JPEG", followed by the office formats ("DOC, DOCX, ...") while they can be converted.
std::string supported_formats_text();

/// An upload of this (safe) name is taken: is_supported_file, or an office document while conversion is
/// available.
bool is_accepted_upload(const std::string& safe_name);

/// Checks and converts a stored office document into a fresh "<uuid>_converted.pdf" in the uploads folder:
/// its path, or the 400 answer naming the file (DOCUMENT_VALIDATION_FAILED, DOCUMENT_CONVERSION_FAILED).
/// On a refusal no PDF is left; the stored document is the caller's to remove.
OrRefusal<std::filesystem::path> convert_office_upload(const ReceivedFile& file);

/// Removes each existing file; failures are passed over.
void remove_files(const std::vector<std::filesystem::path>& files);

}  // namespace tintora
