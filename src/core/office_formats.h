// Office documents that LibreOffice turns into PDFs: which names and MIME types count as one, and whether a
// stored file's content is what its name says. Stateless: every function is safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/file_utils.h"

namespace tintora {

/// One accepted kind of office document.
struct OfficeFormat {
  std::string_view extension;   ///< ".docx"
  std::string_view kind;        ///< "Word document": how a refusal names what the file should have been
  std::string_view pdf_filter;  ///< LibreOffice's PDF export filter for this kind of document
  std::vector<std::string_view> mime_types;
};

/// The accepted office formats, in the order the upload page lists them.
const std::vector<OfficeFormat>& office_formats();

/// The extension of filename (file_extension) is one of office_formats().
bool is_office_file(std::string_view filename);

/// The office extension to treat a file as: that of filename when it has one, else the one whose MIME type
/// is mime_type (a WhatsApp file without a usable name); empty when neither names an office format.
std::string office_extension(std::string_view filename, std::string_view mime_type);

/// Checks by content that the stored file at path is the kind its office extension says: a zip package
/// with "[Content_Types].xml" for .docx/.xlsx/.pptx, a zip whose "mimetype" is an OpenDocument type for
/// .odt/.ods/.odp, an OLE2 compound file (or, for .doc, RTF) for .doc/.xls/.ppt, "{\rtf" for .rtf, and no
/// NUL bytes in the start of a .txt (unless it begins with a UTF-16 byte-order mark). A package that
/// is encrypted (an OLE2 file holding "EncryptedPackage", an OpenDocument manifest with encryption data)
/// is refused as protected by a password. Messages, in plain words: "File does not exist", "File is empty
/// (0 bytes)", "The file is protected by a password. ...", "The file is not a real <kind> ...".
/// Reads at most the zip's directory and two small entries, never the whole file. Never throws.
ValidationResult check_office_file(const std::string& path, std::string_view extension);

}  // namespace tintora
