// The one intake of received files, for every channel (walk-in upload, companion app, WhatsApp, cloud):
// which kind a file is (by its name, else the MIME type its sender declared, else its first bytes), the
// check of that kind, its conversion into the PDF a job prints, and the page limits. What is taken and
// what is refused is decided here only; each channel words a refusal and logs its lines its own way.
// Stateless: every function is safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/job.h"

namespace tintora {

enum class FileKind { pdf, image, office };

/// A received file, stored where its channel keeps it.
struct IntakeFile {
  std::filesystem::path path;  ///< the stored file; the intake never changes nor removes it
  std::string name;            ///< the (safe) name its sender gave it
  std::string mime_type;       ///< the type its sender declared; may be empty
};

/// The kind a file of this name is, office documents only while they can be converted (see
/// office_conversion_available); none for a name no kind takes. Judges the name only.
std::optional<FileKind> kind_by_name(std::string_view name);

/// The kind of file: kind_by_name, else by its declared MIME type ("image/..." is an image), else by its
/// first bytes ("%PDF-", a PNG, JPEG, GIF or WebP signature). Office documents are never told by their
/// bytes alone: the kind of document picks LibreOffice's filter. Never throws.
std::optional<FileKind> kind_of(const IntakeFile& file);

enum class RefusalReason {
  unsupported,        ///< no kind the shop takes
  empty,              ///< the file has no bytes
  unreadable,         ///< the check of its kind failed
  no_pages,           ///< a PDF without a page
  file_too_long,      ///< more than MAX_PAGES_PER_FILE pages
  job_too_long,       ///< the job's files together have more than MAX_PAGES_PER_JOB pages
  conversion_failed,  ///< an image or document that could not be made into a PDF
  busy,               ///< an image conversion found no memory free in time: the file may be fine
};

struct Refusal {
  RefusalReason reason = RefusalReason::unsupported;
  std::optional<FileKind> kind;  ///< none when unsupported
  /// The check's or converter's own words: plain for images past a limit (past_limit), documents and
  /// conversions; the library's text for a PDF that does not open (meant for the log only).
  std::string message;
  bool past_limit = false;  ///< an image past a limit that message names in plain words
  long long job_pages = 0;  ///< with job_too_long: the pages counted so far, this file's included
};

/// A file taken: what the job prints, and how.
struct Accepted {
  JobFile file;  ///< path: the stored PDF itself or its conversion; display_name: the received file's
  FileKind kind = FileKind::pdf;
  int pages = 0;
};

using IntakeResult = std::variant<Accepted, Refusal>;

/// What a channel hears while its file goes through, so that its log lines come in the order things
/// happen (the check's and converter's own lines fall between them). Each may be left empty.
struct IntakeChannel {
  std::string converted_suffix = "_converted.pdf";  ///< conversions go to uploads_dir()/<uuid><suffix>
  std::function<void(FileKind)> checking;           ///< before an image's or document's check
  std::function<void(FileKind)> converting;         ///< before its conversion
  std::function<void(FileKind, const std::filesystem::path& pdf, int pages)> converted;  ///< after it
};

/// Takes one received file into a job whose files so far have job_pages pages: decides its kind
/// (kind_of), checks it, converts an image or office document into a PDF in the uploads folder, and
/// checks the PDF against the page limits, counting its pages into job_pages (an image is one page).
/// A PDF is checked to open and have a page. On a refusal nothing the intake wrote is left. Never
/// throws but for a failure to allocate.
IntakeResult accept(const IntakeFile& file, long long& job_pages, const IntakeChannel& channel = {});

/// A refusal in plain words, for a channel without wording of its own ("it has no pages to print").
std::string refusal_text(const Refusal& refusal);

}  // namespace tintora
