/*
 * Receives a multipart upload, writing wanted files to disk as their data arrives and holding text
 * fields in memory, and builds the error responses and log lines for what follows. The parser
 * calls on_part for each header and on_data for its bytes, and both share one output stream and
 * one text pointer that say where the bytes go. If anything throws on the way, the files stored so
 * far are removed before the exception goes on. Later refusals of a stored file are turned into
 * responses by upload_refusal.
 */
#include "app/upload_parts.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "base/config.h"
#include "base/crypto.h"
#include "base/logging.h"
#include "base/paths.h"
#include "core/file_utils.h"
#include "core/office_converter.h"
#include "core/office_formats.h"
#include "core/page_limits.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

// Text fields are names and the like; anything larger is not a form we serve.
constexpr std::size_t MAX_TEXT_FIELD_BYTES = 64 * 1024;

// The stream keeps no reason of its own; errno still holds the failed call's.
UploadStoreError store_error(const fs::path& path) {
  // Saved first, because building the message may itself change errno.
  const int error = errno;
  return UploadStoreError("Cannot write " + utf8_text(path.filename()) + ": " + std::strerror(error));
}

// A part with neither a file name nor a content type is a text field.
bool is_text_part(const UploadedFile& header) {
  return header.filename.empty() && header.content_type.empty();
}

// Sorts the parts of one upload. At most one target is active at a time: text_ for a text field or
// out_ for a kept file. With neither, the part's data is dropped. It holds the KeepPart by
// reference, so that must outlive the writer.
class UploadWriter {
 public:
  explicit UploadWriter(const KeepPart& keep) : keep_(keep) {}

  bool on_part(const UploadedFile& header) {
    // A new header is what ends the previous part, so its file is closed and checked here. The
    // last part has no successor, which is why receive_upload calls finish_file once more.
    finish_file();
    text_ = nullptr;
    // A part named "files" or "file" counts as a file even with no file name or content type, so
    // it is listed among the files, with an empty stored_path.
    if (is_text_part(header) && header.name != "files" && header.name != "file") {
      if (upload_.text_fields.size() == MAX_TEXT_FIELDS_PER_UPLOAD)
        throw BodyError(
            413, "An upload holds at most " + std::to_string(MAX_TEXT_FIELDS_PER_UPLOAD) + " form fields");
      upload_.text_fields.emplace_back(header.name, "");
      // Points into the vector, whose growth could move its elements. That is harmless because the
      // pointer is cleared at each new part and set again only after the field is added.
      text_ = &upload_.text_fields.back().second;
      return true;
    }
    if (upload_.files.size() == MAX_FILES_PER_UPLOAD)
      throw BodyError(413, "An upload holds at most " + std::to_string(MAX_FILES_PER_UPLOAD) + " files");
    ReceivedFile file{header.name, header.filename, safe_file_name(header.filename), {}};
    // Counts from 0 for each field name, and includes parts without a file name: if the first
    // "files" part has none, the next one is number 1.
    const std::size_t nth = counts_[header.name]++;
    if (!header.filename.empty() && keep_(header.name, nth, file.safe_name)) {
      // The random prefix keeps two uploads of the same name from overwriting each other.
      file.stored_path = uploads_dir() / (uuid4() + "_" + file.safe_name);
      out_.open(file.stored_path, std::ios::binary | std::ios::trunc);
      if (!out_) throw store_error(file.stored_path);
    }
    // Files that are not kept are listed too, with an empty stored_path. While out_ is open its
    // file is the last in the list, which the error paths in on_data and finish_file rely on.
    upload_.files.push_back(std::move(file));
    return true;
  }

  bool on_data(std::string_view data) {
    if (text_) {
      // Tested before appending, so the field never grows past the limit: with 65,000 bytes held,
      // another 600 would make 65,600, above 65,536, and is refused. Exactly 65,536 is accepted.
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
    // Closing writes out what the stream still buffers, so a full disk may show only now. Without
    // the test below, a cut-off file would pass as complete.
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

// If a field was sent more than once, the first value wins. A field sent empty gives "", unlike
// one not sent, which gives no value.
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

// The caller owns the stored files once this returns; when it throws, there are none left for the
// caller to remove.
ReceivedUpload receive_upload(Request& req, const KeepPart& keep) {
  UploadWriter writer(keep);
  try {
    req.read_multipart([&](const UploadedFile& h) { return writer.on_part(h); },
                       [&](std::string_view d) { return writer.on_data(d); });
    // Inside the try, so that a failed close of the last file also removes everything stored.
    writer.finish_file();
  } catch (...) {
    // Closed before removal, since some platforms will not delete an open file.
    writer.finish_file_quietly();
    remove_files(writer.upload().stored_paths());
    throw;
  }
  // upload() returns a reference, so without the move the whole result would be copied.
  return std::move(writer.upload());
}

// Looks at the header alone, so an upload can be turned down before its body is read. A max_bytes
// of 0 means no limit, and a request without the header passes here. A length equal to the limit
// is accepted.
std::optional<Response> refuse_declared_oversize(const Request& req, std::uint64_t max_bytes) {
  const auto length = req.header("Content-Length");
  if (!max_bytes || !length) return std::nullopt;
  const auto declared = parse_content_length(*length);
  if (!declared) return json_response({{"error", "Malformed Content-Length"}}, 400);
  if (*declared <= max_bytes) return std::nullopt;
  // Whole MiB, rounded down: 52,428,800 bytes reads as 50 MiB.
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

namespace {

const Logger& parts_log() {
  // Built on first use, so it does not depend on the order in which globals are initialised.
  static const Logger log("app.upload_parts");
  return log;
}

// "a PNG" or "a JPEG", after the name the customer gave the file.
std::string image_kind(const std::string& safe_name) {
  return file_extension(safe_name) == ".png" ? "a PNG" : "a JPEG";
}

Response image_validation_error(const std::string& safe_name, const Refusal& r) {
  // The two plain messages of the check and its limits say it all; the others carry the library's text.
  const bool plain = r.past_limit || r.reason == RefusalReason::empty || r.message == "File does not exist";
  return upload_error("Invalid image file",
                      plain ? r.message
                            : "Invalid image file: This image could not be read. It may be damaged or not "
                              "really " +
                                  image_kind(safe_name) + ".",
                      "IMAGE_VALIDATION_FAILED", safe_name);
}

Response busy_error(const std::string& safe_name) {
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

Response image_conversion_error(const std::string& safe_name) {
  return upload_error("Image conversion failed",
                      "Failed to convert image: This image could not be made into a page to print. It may be "
                      "damaged; please try another copy of it.",
                      "IMAGE_CONVERSION_FAILED", safe_name);
}

// The answer names the limit that was hit: the file's own page count or the job's total, for which
// job_pages is shown as a lower bound ("or more").
Response too_many_pages(const std::string& safe_name, const Refusal& r) {
  const std::string details =
      r.reason == RefusalReason::file_too_long
          ? "File '" + safe_name + "' has more than " + std::to_string(MAX_PAGES_PER_FILE) +
                " pages; a file may have at most " + std::to_string(MAX_PAGES_PER_FILE)
          : "The files have " + std::to_string(r.job_pages) + " pages or more; a job may have at most " +
                std::to_string(MAX_PAGES_PER_JOB);
  return upload_error("Too many pages", details, "TOO_MANY_PAGES", safe_name);
}

// A received PDF that is empty, does not open or has no page.
Response invalid_pdf(const std::string& safe_name, const Refusal& r) {
  // Keeps two texts apart: the first goes to the log with the file name, the second to the
  // customer. In the default case the library's message is thus logged but not sent.
  const auto refuse = [&](const std::string& logged, const std::string& details) {
    parts_log().error("PDF validation failed for " + safe_name + ": " + logged);
    return upload_error("Invalid PDF file", details, "PDF_VALIDATION_FAILED", safe_name);
  };
  switch (r.reason) {
    case RefusalReason::empty:
      return refuse("the file is empty", "File is empty (0 bytes)");
    case RefusalReason::no_pages:
      return refuse("it has no pages", "This PDF has no pages to print.");
    default:
      return refuse(r.message,
                    "This file could not be opened as a PDF. It may be damaged, or not really a PDF.");
  }
}

Response document_refusal(const std::string& safe_name, const Refusal& r) {
  if (r.reason == RefusalReason::conversion_failed)
    return upload_error("Document conversion failed", r.message, "DOCUMENT_CONVERSION_FAILED", safe_name);
  parts_log().error("Document validation failed for " + safe_name + ": " + r.message);
  return upload_error("Invalid document", r.message, "DOCUMENT_VALIDATION_FAILED", safe_name);
}

}  // namespace

// The order of the tests matters. Type and page limits come first because their answers are the
// same for every kind. Office files and PDFs are then settled completely, so the busy and
// conversion answers further down, which speak of images, cannot reach them.
Response upload_refusal(const std::string& safe_name, const Refusal& r) {
  if (r.reason == RefusalReason::unsupported) return unsupported_type_error(safe_name);
  if (r.reason == RefusalReason::file_too_long || r.reason == RefusalReason::job_too_long)
    return too_many_pages(safe_name, r);
  if (r.kind == FileKind::office) return document_refusal(safe_name, r);
  if (r.kind == FileKind::pdf) return invalid_pdf(safe_name, r);
  if (r.reason == RefusalReason::busy) return busy_error(safe_name);
  if (r.reason == RefusalReason::conversion_failed) return image_conversion_error(safe_name);
  return image_validation_error(safe_name, r);
}

// The callbacks hold their own copy of the name but only a pointer to the logger, so image_log
// must outlive the channel. A null image_log silences the image lines; office lines go to this
// module's log either way, and a PDF logs nothing.
IntakeChannel upload_channel(const std::string& safe_name, const Logger* image_log) {
  IntakeChannel channel;
  channel.checking = [safe_name, image_log](FileKind kind) {
    if (kind == FileKind::image && image_log) image_log->info("Validating image file: " + safe_name);
  };
  channel.converting = [safe_name, image_log](FileKind kind) {
    if (kind == FileKind::office) parts_log().info("Converting document to PDF: " + safe_name);
    if (kind == FileKind::image && image_log) image_log->info("Converting image to PDF: " + safe_name);
  };
  channel.converted = [safe_name, image_log](FileKind kind, const fs::path& pdf, int pages) {
    if (kind == FileKind::office)
      parts_log().info("Document converted successfully: " + safe_name + " -> " + utf8_text(pdf.filename()) +
                       " (" + std::to_string(pages) + " pages)");
    if (kind == FileKind::image && image_log)
      image_log->info("Image converted successfully: " + safe_name + " -> " + utf8_text(pdf.filename()));
  };
  return channel;
}

std::string supported_formats_text() {
  std::string text = "PDF, PNG, JPG, JPEG";
  // Office formats are listed only while they can be converted, so the customer is not offered a
  // type that would fail.
  if (!office_conversion_available()) return text;
  for (const auto& f : office_formats()) {
    text += ", ";
    // substr(1) drops the dot, and the arithmetic suits lowercase ASCII letters: 'd' is 100, and
    // 100 - 97 + 65 is 68, 'D'. An extension .docx would read DOCX.
    for (char c : f.extension.substr(1)) text += static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool is_accepted_upload(const std::string& safe_name) {
  return kind_by_name(safe_name).has_value();
}

void remove_files(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    // With an error code, remove reports failure without throwing, so one file that cannot be
    // deleted does not keep the rest from being tried. It also lets receive_upload rethrow the
    // original error.
    std::error_code ec;
    fs::remove(f, ec);
  }
}

}  // namespace tintora
