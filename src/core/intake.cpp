/*
 * Turns a received file into a PDF counted into its job, or into a refusal with its reason, driven
 * by a table that holds one row of functions for each kind. A row is picked by name, then declared
 * type, then first bytes, and take runs it: check, conversion if the row has one, page count. A
 * refusal at one step ends the run, and a PDF made on the way is then removed. The caller's
 * job_pages carries the count from file to file, so the files of one job must go through the same
 * counter one after another.
 */
#include "core/intake.h"

#include <array>
#include <fstream>
#include <system_error>

#include "base/config.h"
#include "base/crypto.h"
#include "base/paths.h"
#include "core/file_utils.h"
#include "core/image_converter.h"
#include "core/office_converter.h"
#include "core/office_formats.h"
#include "core/page_limits.h"
#include "core/pdf_document.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

// Enough of a file's start for every signature below (WebP's sits at bytes 8 to 11).
constexpr std::size_t HEAD_BYTES = 12;

// substr stops at the end of text, so a text shorter than prefix compares unequal: "%PD" does not
// start with "%PDF-".
bool starts_with_bytes(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A short file sets the stream's fail bit, but gcount still tells what was read: 5 bytes give a
// head of 5, and a file that cannot be opened gives an empty head, which no signature matches.
std::string head_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(HEAD_BYTES, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

Refusal refused(RefusalReason reason, FileKind kind, std::string message = "") {
  Refusal r;
  r.reason = reason;
  r.kind = kind;
  r.message = std::move(message);
  return r;
}

// A check or a conversion: the pages of the PDF it made, or why the file is refused.
struct Step {
  std::optional<Refusal> refusal;
  int pages = 0;
};

// Every check starts here: a file the channel lost or received empty is refused alike in every kind.
std::optional<Refusal> missing_or_empty(const IntakeFile& file, FileKind kind) {
  std::error_code ec;
  if (!fs::is_regular_file(file.path, ec))
    return refused(RefusalReason::unreadable, kind, "File does not exist");
  // A failed file_size returns the largest value, not 0, so a file whose size cannot be told goes
  // on to the later checks instead of being called empty.
  if (fs::file_size(file.path, ec) == 0 && !ec)
    return refused(RefusalReason::empty, kind, "File is empty (0 bytes)");
  return std::nullopt;
}

// Only presence and size are checked here; whether the PDF opens and has pages comes out in
// count_into_job, which has to open it to count.
std::optional<Refusal> check_pdf(const IntakeFile& file) {
  return missing_or_empty(file, FileKind::pdf);
}

std::optional<Refusal> check_image(const IntakeFile& file) {
  if (auto refusal = missing_or_empty(file, FileKind::image)) return refusal;
  const ValidationResult valid = validate_image_file(utf8_text(file.path));
  if (valid.ok) return std::nullopt;
  Refusal r = refused(RefusalReason::unreadable, FileKind::image, valid.message);
  // Without this flag refusal_text would replace the message by its general words about a damaged
  // image.
  r.past_limit = valid.past_limit;
  return r;
}

// The office extension a file is treated as: its name's, else its declared type's.
std::string office_kind_of(const IntakeFile& file) {
  return office_extension(file.name, file.mime_type);
}

std::optional<Refusal> check_office(const IntakeFile& file) {
  if (auto refusal = missing_or_empty(file, FileKind::office)) return refusal;
  // The check and convert_office both take the extension from office_kind_of, so a document is
  // checked as the type it is converted as, even when only its declared type tells.
  const ValidationResult valid = check_office_file(utf8_text(file.path), office_kind_of(file));
  if (valid.ok) return std::nullopt;
  return refused(RefusalReason::unreadable, FileKind::office, valid.message);
}

// The 1 is what the converted hook hears; the job's count comes from the PDF itself, in
// count_into_job.
Step convert_image(const IntakeFile& file, const fs::path& pdf) {
  const ConversionResult converted = convert_image_to_pdf(utf8_text(file.path), utf8_text(pdf));
  if (converted.success) return {std::nullopt, 1};
  return {refused(converted.busy ? RefusalReason::busy : RefusalReason::conversion_failed, FileKind::image,
                  converted.error.value_or("Failed to convert image: unknown error")),
          0};
}

Step convert_office(const IntakeFile& file, const fs::path& pdf) {
  const OfficeConversion converted = convert_office_to_pdf(file.path, office_kind_of(file), pdf);
  if (converted.success) return {std::nullopt, converted.pages};
  return {refused(RefusalReason::conversion_failed, FileKind::office, converted.error), 0};
}

bool pdf_named(std::string_view name) {
  return SUPPORTED_PDF_EXTENSIONS.contains(file_extension(name));
}
bool pdf_declared(std::string_view mime) {
  return mime == "application/pdf";
}
bool pdf_sniffed(std::string_view head) {
  return starts_with_bytes(head, "%PDF-");
}

bool image_declared(std::string_view mime) {
  return starts_with_bytes(mime, "image/");
}
// The formats the converter reads, whatever the name says (a phone's GIF or WebP sent as a photo).
bool image_sniffed(std::string_view head) {
  // WebP and WAV both begin with RIFF, so bytes 8 to 11 decide. They are looked at only once RIFF
  // has matched; a head of 4 to 7 bytes that begins so makes substr throw out_of_range, which
  // kind_of and accept catch and treat as no kind.
  return starts_with_bytes(head, "\x89PNG\r\n\x1a\n") || starts_with_bytes(head, "\xff\xd8\xff") ||
         starts_with_bytes(head, "GIF8") || (starts_with_bytes(head, "RIFF") && head.substr(8, 4) == "WEBP");
}

bool office_declared(std::string_view mime) {
  return !mime.empty() && !office_extension("", mime).empty();
}
// The bytes of a zip or OLE2 file do not say which document it holds, and that picks the PDF filter.
bool office_sniffed(std::string_view) {
  return false;
}

// One kind of file: how it is recognised (name, declared type, first bytes), checked and converted. A
// kind without a conversion is printed as it is. Every kind's PDF then meets the page limits.
struct KindRow {
  FileKind kind;
  bool (*named)(std::string_view name);
  bool (*declared)(std::string_view mime_type);
  bool (*sniffed)(std::string_view head);
  std::optional<Refusal> (*check)(const IntakeFile& file);
  Step (*convert)(const IntakeFile& file, const fs::path& pdf);
};

// Row order breaks ties, because row_where returns the first match. The null convert of the PDF
// row tells take to print the received file itself and to leave it in place on a refusal.
const std::array<KindRow, 3> KINDS = {{
    {FileKind::pdf, pdf_named, pdf_declared, pdf_sniffed, check_pdf, nullptr},
    {FileKind::image, is_image_file, image_declared, image_sniffed, check_image, convert_image},
    {FileKind::office, is_office_file, office_declared, office_sniffed, check_office, convert_office},
}};

// Office documents are a kind only while LibreOffice can convert them.
bool available(const KindRow& row) {
  return row.kind != FileKind::office || office_conversion_available();
}

template <typename Matches>
const KindRow* row_where(Matches matches) {
  for (const KindRow& row : KINDS)
    if (available(row) && matches(row)) return &row;
  return nullptr;
}

const KindRow* row_of(const IntakeFile& file) {
  // Each question goes to all available rows before the next one is asked, so a.pdf declared as
  // image/png is a PDF. The file is read only when neither its name nor its declared type tells.
  if (const KindRow* row = row_where([&](const KindRow& r) { return r.named(file.name); })) return row;
  if (const KindRow* row = row_where([&](const KindRow& r) { return r.declared(file.mime_type); }))
    return row;
  const std::string head = head_of(file.path);
  return row_where([&](const KindRow& r) { return r.sniffed(head); });
}

// The pages of the PDF a file became, counted into the job's. A converted PDF that does not open or has
// no page is the conversion's failure, not the customer's file.
std::optional<Refusal> count_into_job(const fs::path& pdf, FileKind kind, bool converted,
                                      long long& job_pages) {
  int pages = 0;
  try {
    pages = count_pages(utf8_text(pdf));
  } catch (const PageLimitError& e) {
    return refused(RefusalReason::file_too_long, kind, e.what());
  } catch (const std::exception& e) {
    if (converted)
      return refused(RefusalReason::conversion_failed, kind, "The PDF it became could not be read.");
    return refused(RefusalReason::unreadable, kind, e.what());
  }
  if (pages == 0)
    return converted ? refused(RefusalReason::conversion_failed, kind, "The PDF it became has no pages.")
                     : refused(RefusalReason::no_pages, kind);
  // Added before the comparison and not taken back: at 9999 pages a PDF of 2 makes 10001, past the
  // limit of 10000, and the caller's counter stays there. The refusals above leave it untouched.
  job_pages += pages;
  if (job_pages <= MAX_PAGES_PER_JOB) return std::nullopt;
  Refusal r = refused(RefusalReason::job_too_long, kind);
  r.job_pages = job_pages;
  return r;
}

// Removing a file that was never written is no error, and another failure is dropped so that the
// refusal still reaches the channel.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void tell(const std::function<void(FileKind)>& hook, FileKind kind) {
  if (hook) hook(kind);
}

IntakeResult take(const KindRow& row, const IntakeFile& file, long long& job_pages,
                  const IntakeChannel& channel) {
  tell(channel.checking, row.kind);
  if (auto refusal = row.check(file)) return *std::move(refusal);
  // This is the channel's own file until a conversion replaces it, so a removal below must depend
  // on a conversion having been tried.
  fs::path pdf = file.path;
  if (row.convert) {
    tell(channel.converting, row.kind);
    pdf = uploads_dir() / (uuid4() + channel.converted_suffix);
    Step converted = row.convert(file, pdf);
    if (converted.refusal) {
      remove_quietly(pdf);
      return *std::move(converted.refusal);
    }
    // Called before the page limits are checked, so a channel can hear of a PDF that is refused
    // and removed right after.
    if (channel.converted) channel.converted(row.kind, pdf, converted.pages);
  }
  const long long before = job_pages;
  if (auto refusal = count_into_job(pdf, row.kind, row.convert != nullptr, job_pages)) {
    if (row.convert) remove_quietly(pdf);
    return *std::move(refusal);
  }
  // The display name is derived from the stored path, not from file.name.
  return Accepted{{utf8_text(pdf), display_file_name(utf8_text(file.path))},
                  row.kind,
                  static_cast<int>(job_pages - before)};
}

std::string pages_text(long long n) {
  return std::to_string(n);
}

}  // namespace

std::optional<FileKind> kind_by_name(std::string_view name) {
  const KindRow* row = row_where([&](const KindRow& r) { return r.named(name); });
  return row ? std::optional<FileKind>(row->kind) : std::nullopt;
}

std::optional<FileKind> kind_of(const IntakeFile& file) {
  try {
    const KindRow* row = row_of(file);
    return row ? std::optional<FileKind>(row->kind) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

IntakeResult accept(const IntakeFile& file, long long& job_pages, const IntakeChannel& channel) {
  const KindRow* row = nullptr;
  // Only telling the kind is guarded: if that throws, row stays null and the file is refused as
  // unsupported. take runs outside, so an exception from a hook reaches the caller.
  try {
    row = row_of(file);
  } catch (const std::exception&) {
  }
  if (!row) return Refusal{};
  return take(*row, file, job_pages, channel);
}

std::string refusal_text(const Refusal& r) {
  const bool image = r.kind == FileKind::image;
  switch (r.reason) {
    case RefusalReason::unsupported:
      return std::string("it is not a PDF, a PNG or JPEG image") +
             (office_conversion_available() ? " or an office document" : "") + " that the shop prints";
    case RefusalReason::empty:
      return "the file is empty (0 bytes)";
    case RefusalReason::unreadable:
      if (image) return r.past_limit ? r.message : "the image could not be read; it may be damaged";
      if (r.kind == FileKind::office) return r.message;
      return "it could not be opened as a PDF; it may be damaged, or not really a PDF";
    case RefusalReason::no_pages:
      return "the PDF has no pages to print";
    case RefusalReason::file_too_long:
      return "it has more than " + pages_text(MAX_PAGES_PER_FILE) + " pages; a file may have at most " +
             pages_text(MAX_PAGES_PER_FILE);
    case RefusalReason::job_too_long:
      return "the job's files have " + pages_text(r.job_pages) + " pages or more; a job may have at most " +
             pages_text(MAX_PAGES_PER_JOB);
    case RefusalReason::conversion_failed:
      return image ? "the image could not be made into a page to print; it may be damaged"
                   : "the document could not be made into a PDF: " + r.message;
    case RefusalReason::busy:
      return "the server is busy converting other images; it is tried again later";
  }
  // Reached only by a value outside the enumeration, since each reason returns above.
  return "it cannot be printed";
}

}  // namespace tintora
