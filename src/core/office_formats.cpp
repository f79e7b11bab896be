/*
 * Decides which names and MIME types count as office documents, and tests a stored file's bytes
 * against the kind its extension claims. One static table pairs each format with its container
 * family, and the name, MIME and content functions read from it. A content check goes from
 * check_office_file through a FileReader to check_content, which reads the start of the file and
 * branches on the container. Zip-based kinds go on to the central directory, and OpenDocument ones
 * also to two small entries. The helpers report damage by throwing, which check_office_file turns
 * into a refusal.
 */
#include "core/office_formats.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "base/paths.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

// The physical wrapping that check_content tests for. Several extensions share one, and ole_or_rtf
// exists because a .doc is accepted with either signature.
enum class Container { ooxml, odf, ole, ole_or_rtf, rtf, text };

struct FormatRule {
  OfficeFormat format;
  Container container;
};

// Built on first use and kept until the program ends, so pointers into it stay valid. The order
// matters twice: office_formats() passes it on, and office_extension() returns the first row whose
// MIME type matches.
const std::vector<FormatRule>& rules() {
  static const std::vector<FormatRule> table = {
      {{".doc", "Word document", "writer_pdf_Export", {"application/msword"}}, Container::ole_or_rtf},
      {{".docx",
        "Word document",
        "writer_pdf_Export",
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
       Container::ooxml},
      {{".odt", "OpenDocument text", "writer_pdf_Export", {"application/vnd.oasis.opendocument.text"}},
       Container::odf},
      {{".rtf", "RTF document", "writer_pdf_Export", {"application/rtf", "text/rtf"}}, Container::rtf},
      {{".txt", "text file", "writer_pdf_Export", {"text/plain"}}, Container::text},
      {{".xls", "Excel workbook", "calc_pdf_Export", {"application/vnd.ms-excel"}}, Container::ole},
      {{".xlsx",
        "Excel workbook",
        "calc_pdf_Export",
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
       Container::ooxml},
      {{".ods",
        "OpenDocument spreadsheet",
        "calc_pdf_Export",
        {"application/vnd.oasis.opendocument.spreadsheet"}},
       Container::odf},
      {{".ppt", "PowerPoint presentation", "impress_pdf_Export", {"application/vnd.ms-powerpoint"}},
       Container::ole},
      {{".pptx",
        "PowerPoint presentation",
        "impress_pdf_Export",
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
       Container::ooxml},
      {{".odp",
        "OpenDocument presentation",
        "impress_pdf_Export",
        {"application/vnd.oasis.opendocument.presentation"}},
       Container::odf},
  };
  return table;
}

// The comparison is exact, with the leading dot: ".doc" finds its row, while "doc" or ".DOC" gives
// nullptr.
const FormatRule* rule_for(std::string_view extension) {
  for (const auto& r : rules())
    if (r.format.extension == extension) return &r;
  return nullptr;
}

// None of these signatures contains a NUL byte, which matters because a string_view made from a
// plain literal ends at the first one.
constexpr std::string_view OLE_MAGIC = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view ZIP_MAGIC = "PK\x03\x04";
constexpr std::string_view RTF_MAGIC = "{\\rtf";
// Entries we read whole are small XML files; a bigger one is not worth inflating to decide.
constexpr std::size_t MAX_ENTRY_BYTES = 1 << 20;
constexpr std::size_t MAX_ZIP_ENTRIES = 100'000;
constexpr std::size_t TEXT_PROBE_BYTES = 64 * 1024;

// Reads a little-endian number by starting at its last byte: 50 4B 03 04 gives 0x04034b50. The
// cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher bits. A
// read past the end of s throws std::out_of_range through at().
std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

class FileReader {
 public:
  explicit FileReader(const std::string& path) : in_(utf8_path(path), std::ios::binary) {
    if (!in_) throw std::runtime_error("cannot be read");
    in_.seekg(0, std::ios::end);
    size_ = static_cast<std::uint64_t>(in_.tellg());
  }
  std::uint64_t size() const { return size_; }
  // Clamps the request to the size measured at opening, so a range past the end gives a short or
  // empty string and no exception. Callers that need a full record must check the length they got.
  std::string read(std::uint64_t at, std::uint64_t n) {
    if (at > size_) return "";
    n = std::min(n, size_ - at);
    std::string out(n, '\0');
    in_.seekg(static_cast<std::streamoff>(at));
    in_.read(out.data(), static_cast<std::streamsize>(n));
    out.resize(static_cast<std::size_t>(in_.gcount()));
    // A short read sets eofbit and failbit, and failbit would make later seeks and reads on this
    // stream fail.
    in_.clear();
    return out;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

// The fields of a central directory record needed to find and unpack an entry. size is the length
// after decompression.
struct ZipEntry {
  std::uint16_t method = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t local_offset = 0;
};

// The central directory of a zip file: name -> entry. Throws std::runtime_error when it cannot be read.
std::map<std::string, ZipEntry> zip_directory(FileReader& file) {
  // The end record is 22 bytes plus a comment of up to 65535, so this much of the tail must hold
  // it. A smaller file is read whole.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file.size(), 22 + 65535);
  const std::string tail = file.read(file.size() - tail_size, tail_size);
  // Searches backwards because the record closes the file, and an earlier match could be entry
  // data. The 22 bytes must fit after the match before its fields are read.
  const std::size_t end = tail.rfind("PK\x05\x06");
  if (end == std::string::npos || end + 22 > tail.size()) throw std::runtime_error("no zip directory");
  const std::uint32_t count = le(tail, end + 10, 2);
  const std::uint32_t dir_size = le(tail, end + 12, 4);
  const std::uint32_t dir_offset = le(tail, end + 16, 4);
  // The sum is done in 64 bits: in 32 bits an offset of 0xFFFFFFF0 plus a size of 0x20 would wrap
  // to 0x10 and pass.
  if (count > MAX_ZIP_ENTRIES || std::uint64_t{dir_offset} + dir_size > file.size())
    throw std::runtime_error("zip directory out of bounds");
  const std::string dir = file.read(dir_offset, dir_size);
  std::map<std::string, ZipEntry> entries;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // A directory record has 46 fixed bytes, then name, extra field and comment. Both bounds are
    // tested before the bytes are used, so a wrong entry count ends here as damage.
    if (at + 46 > dir.size() || le(dir, at, 4) != 0x02014b50)
      throw std::runtime_error("damaged zip directory");
    const std::size_t name_len = le(dir, at + 28, 2);
    const std::size_t skip = name_len + le(dir, at + 30, 2) + le(dir, at + 32, 2);
    if (at + 46 + name_len > dir.size()) throw std::runtime_error("damaged zip directory");
    ZipEntry e{static_cast<std::uint16_t>(le(dir, at + 10, 2)), le(dir, at + 20, 4), le(dir, at + 24, 4),
               le(dir, at + 42, 4)};
    // emplace keeps the first record when a name occurs twice.
    entries.emplace(dir.substr(at + 46, name_len), e);
    // For the name "mimetype" with no extra field or comment, the next record starts 46 + 8 = 54
    // bytes on.
    at += 46 + skip;
  }
  return entries;
}

// expected is the size claimed by the directory and fixes the output buffer. Data that unpacks to
// more cannot reach Z_STREAM_END and throws, while data that unpacks to less is trimmed to
// total_out. The caller must bound expected first, since the buffer is allocated up front.
std::string inflate_raw(const std::string& data, std::size_t expected) {
  std::string out(expected, '\0');
  z_stream z{};
  // Negative window bits select raw deflate, because zip entries carry no zlib header or checksum.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::runtime_error("cannot inflate");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  // Released before rc is tested, so the throw below does not leak zlib's state.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("damaged zip entry");
  out.resize(z.total_out);
  return out;
}

// The content of a small entry, or nothing when the package has no such entry.
std::optional<std::string> zip_entry(FileReader& file, const std::map<std::string, ZipEntry>& entries,
                                     const std::string& name) {
  const auto it = entries.find(name);
  if (it == entries.end()) return std::nullopt;
  const ZipEntry& e = it->second;
  // Both sizes are checked before reading: compressed bounds the read and size bounds the buffer
  // for inflating.
  if (e.size > MAX_ENTRY_BYTES || e.compressed > MAX_ENTRY_BYTES) throw std::runtime_error("entry too large");
  const std::string header = file.read(e.local_offset, 30);
  if (header.size() < 30 || le(header, 0, 4) != 0x04034b50) throw std::runtime_error("damaged zip entry");
  // The name and extra lengths come from the local header, whose extra field may differ in length
  // from the directory's. A leading "mimetype" entry without extra field has its data at 0 + 30 +
  // 8 + 0 = 38.
  const std::uint64_t data_at = std::uint64_t{e.local_offset} + 30 + le(header, 26, 2) + le(header, 28, 2);
  const std::string data = file.read(data_at, e.compressed);
  if (e.method == 0) return data;
  if (e.method == 8) return inflate_raw(data, e.size);
  throw std::runtime_error("unknown zip compression");
}

// An OLE2 compound file names its streams in UTF-16; encrypted Office packages hold "EncryptedPackage".
bool is_encrypted_package(FileReader& file) {
  // Puts a zero byte after each ASCII character, which is its UTF-16LE form: 16 characters become
  // 32 bytes.
  static const std::string name = [] {
    std::string n;
    for (char c : std::string_view("EncryptedPackage")) n += {c, '\0'};
    return n;
  }();
  constexpr std::uint64_t CHUNK = 1 << 20;
  // Successive chunks overlap by the 32 bytes of the name, so a name cut by the end of one chunk
  // is whole in the next. The scan stops at the first match and otherwise runs to the end of the
  // file.
  for (std::uint64_t at = 0; at < file.size(); at += CHUNK - name.size())
    if (file.read(at, CHUNK).find(name) != std::string::npos) return true;
  return false;
}

const char* const PROTECTED =
    "The file is protected by a password. Save it without a password and upload it again.";

std::string not_a(const FormatRule& rule) {
  return "The file is not a real " + std::string(rule.format.kind) + " (its content does not match its " +
         std::string(rule.format.extension) + " name), or it is damaged.";
}

// An encrypted OOXML document is an OLE2 file wrapped around the package, so an OLE signature
// under a .docx name needs a second look before the refusal is worded. The content types part is
// common to the three OOXML kinds, so this settles the family, not which of them it is.
ValidationResult check_ooxml(FileReader& file, const std::string& head, const FormatRule& rule) {
  if (head.starts_with(OLE_MAGIC))
    return is_encrypted_package(file) ? ValidationResult{false, PROTECTED}
                                      : ValidationResult{false, not_a(rule)};
  if (!head.starts_with(ZIP_MAGIC)) return {false, not_a(rule)};
  const auto entries = zip_directory(file);
  if (!entries.contains("[Content_Types].xml")) return {false, not_a(rule)};
  return {true, ""};
}

// Encrypted OpenDocument files remain ordinary zips, so protection shows in the manifest and not
// in the signature. A package without a manifest passes this step.
ValidationResult check_odf(FileReader& file, const std::string& head, const FormatRule& rule) {
  if (!head.starts_with(ZIP_MAGIC)) return {false, not_a(rule)};
  const auto entries = zip_directory(file);
  const auto mimetype = zip_entry(file, entries, "mimetype");
  if (!mimetype || !mimetype->starts_with("application/vnd.oasis.opendocument.")) return {false, not_a(rule)};
  const auto manifest = zip_entry(file, entries, "META-INF/manifest.xml");
  if (manifest && manifest->find("encryption-data") != std::string::npos) return {false, PROTECTED};
  return {true, ""};
}

bool looks_like_text(const std::string& head) {
  // The byte-order marks come first because UTF-16 stores ASCII characters with a zero byte, which
  // the next test would refuse.
  if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) return true;
  return head.find('\0') == std::string::npos;
}

ValidationResult check_content(FileReader& file, const FormatRule& rule) {
  const std::string head = file.read(0, TEXT_PROBE_BYTES);
  switch (rule.container) {
    case Container::ooxml:
      return check_ooxml(file, head, rule);
    case Container::odf:
      return check_odf(file, head, rule);
    case Container::ole:
      return head.starts_with(OLE_MAGIC) ? ValidationResult{true, ""} : ValidationResult{false, not_a(rule)};
    case Container::ole_or_rtf:
      return head.starts_with(OLE_MAGIC) || head.starts_with(RTF_MAGIC)
                 ? ValidationResult{true, ""}
                 : ValidationResult{false, not_a(rule)};
    case Container::rtf:
      return head.starts_with(RTF_MAGIC) ? ValidationResult{true, ""} : ValidationResult{false, not_a(rule)};
    case Container::text:
      return looks_like_text(head) ? ValidationResult{true, ""} : ValidationResult{false, not_a(rule)};
  }
  // Each enumerator returns inside the switch; this covers a value outside the enumeration.
  return {false, not_a(rule)};
}

}  // namespace

const std::vector<OfficeFormat>& office_formats() {
  // Copies the public half of the rules once. The string_views point at literals, so the copies
  // stay valid.
  static const std::vector<OfficeFormat> formats = [] {
    std::vector<OfficeFormat> out;
    for (const auto& r : rules()) out.push_back(r.format);
    return out;
  }();
  return formats;
}

bool is_office_file(std::string_view filename) {
  return rule_for(file_extension(filename)) != nullptr;
}

std::string office_extension(std::string_view filename, std::string_view mime_type) {
  // The name wins over the MIME type. With no listed extension in the name, "text/rtf" gives
  // ".rtf".
  const std::string by_name = file_extension(filename);
  if (rule_for(by_name)) return by_name;
  for (const auto& r : rules())
    if (std::find(r.format.mime_types.begin(), r.format.mime_types.end(), mime_type) !=
        r.format.mime_types.end())
      return std::string(r.format.extension);
  return "";
}

ValidationResult check_office_file(const std::string& path, std::string_view extension) {
  const FormatRule* rule = rule_for(extension);
  try {
    // The error_code overloads keep file system errors from throwing. A failed file_size does not
    // count as empty, and the check goes on to open the file.
    std::error_code ec;
    if (!fs::exists(utf8_path(path), ec)) return {false, "File does not exist"};
    if (fs::file_size(utf8_path(path), ec) == 0 && !ec) return {false, "File is empty (0 bytes)"};
    if (!rule) return {false, "The file is not an office document."};
    FileReader file(path);
    return check_content(file, *rule);
  } catch (const std::exception&) {
    // A zip whose directory cannot be read is a damaged document, whatever the exact fault.
    try {
      // Building this message allocates and may itself throw, hence the inner try that falls back
      // to an empty message.
      return {false, rule ? not_a(*rule) : "The file cannot be read."};
    } catch (...) {
      return {false, ""};
    }
  }
}

}  // namespace tintora
