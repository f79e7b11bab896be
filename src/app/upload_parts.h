// Receiving uploaded files: multipart bodies streamed to the uploads folder as they arrive, and the
// answers shared by the walk-in and app upload routes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/logging.h"
#include "core/file_utils.h"
#include "core/intake.h"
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

/// Seconds a busy answer asks the client to wait.
constexpr int BUSY_RETRY_SECONDS = 10;

/// The walk-in and app uploads' answer to a file the intake refused, naming the file. The customer reads
/// plain words about their file (the limit it is past, when it is); the library's text stays in the log:
/// "Invalid PDF file" (PDF_VALIDATION_FAILED: empty, does not open, no page), "Too many pages"
/// (TOO_MANY_PAGES, core/page_limits.h), "Invalid image file" (IMAGE_VALIDATION_FAILED), "Image
/// conversion failed" (IMAGE_CONVERSION_FAILED), "Invalid document" (DOCUMENT_VALIDATION_FAILED),
/// "Document conversion failed" (DOCUMENT_CONVERSION_FAILED), and 503 "Server busy" (BUSY, with
/// Retry-After) when an image conversion found no memory free in time: the file is not at fault. Logs
/// the PDF's and document's check failures on "app.upload_parts".
Response upload_refusal(const std::string& safe_name, const Refusal& refusal);

/// What the uploads log as a file goes through the intake: the documents' conversion on
/// "app.upload_parts", and the images' check and conversion on image_log when there is one.
IntakeChannel upload_channel(const std::string& safe_name, const Logger* image_log);

/// "PDF, PNG, JPG, JPEG", followed by the office formats ("DOC, DOCX, ...") while they can be converted.
std::string supported_formats_text();

/// An upload of this (safe) name is taken: its name is of a kind the intake takes (kind_by_name).
bool is_accepted_upload(const std::string& safe_name);

/// Removes each existing file; failures are passed over.
void remove_files(const std::vector<std::filesystem::path>& files);

}  // namespace tintora
