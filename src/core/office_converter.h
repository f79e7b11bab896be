// Turning office documents into PDFs with LibreOffice (soffice --headless --convert-to pdf), when it is
// installed. Each conversion runs a separate soffice in a profile of its own (copied from one template
// made at first use with macros, link updates and linked images switched off), on Linux inside the
// sandbox of office_sandbox.h, is killed with its whole process group at the time-out, and its PDF is
// checked with MuPDF before it is moved, complete, to the caller's path.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/office_sandbox.h"

namespace tintora {

/// Converting takes longer than this: the soffice process group is killed and the document refused.
constexpr std::chrono::seconds OFFICE_TIMEOUT{60};
/// A document converting to more pages than this is refused.
constexpr int MAX_OFFICE_PAGES = 500;

struct OfficeSettings {
  std::filesystem::path program;  ///< soffice; empty: conversion is off and office files are refused
  /// bwrap, which confines every soffice (see prepare_office_sandbox); Linux converts nothing without it,
  /// Windows has none and relies on the profile's switches alone.
  std::filesystem::path sandbox;
  SandboxView sandbox_view;
  std::chrono::milliseconds timeout = OFFICE_TIMEOUT;
  int max_pages = MAX_OFFICE_PAGES;
  unsigned max_running = 0;  ///< conversions at once; 0: one per core. The rest wait their turn.
  std::filesystem::path
      work_dir;  ///< where profiles and conversions work; empty: the system's temporary folder
};

/// Replaces the process-wide settings (at start-up, or in a test). Safe from any thread; a conversion
/// already running keeps the settings it started with.
void set_office_settings(const OfficeSettings& settings);
OfficeSettings office_settings();

/// Office documents are accepted: a soffice program is set.
bool office_conversion_available();

/// Fills in s.sandbox (bwrap on PATH) and s.sandbox_view on Linux and checks that soffice starts inside
/// the sandbox (soffice --version, within s.timeout); does nothing on Windows. Empty when s may convert;
/// else the reason in plain words, with bwrap's own, and the caller must switch conversion off. Never
/// throws.
std::string prepare_office_sandbox(OfficeSettings& s);

/// Empties the folder conversions work in (what a killed run left: profiles, documents, PDFs), creating
/// it when it is missing. Call it at start-up, before the first conversion. Never throws.
void clear_office_work_folder(const std::filesystem::path& work_dir);

/// The registrymodifications.xcu every profile starts with: macros never run, links are never updated
/// (Writer, Calc), images linked from outside the document are never loaded, and formulas are not
/// recalculated on load (WEBSERVICE and the like).
std::string_view office_profile_settings();

/// "file://" URL of an absolute path, as LibreOffice's -env:UserInstallation wants it: "/" separators
/// (a Windows path gets "file:///C:/..."), every byte outside A-Z a-z 0-9 - . _ ~ / : percent-encoded.
std::string file_url(const std::filesystem::path& path);

/// The soffice argument vector converting input (whose PDF filter is pdf_filter) into out_dir with the
/// profile at profile_url, exporting at most max_pages + 1 pages (enough to tell a document too long).
std::vector<std::string> office_command(const std::filesystem::path& program, const std::string& profile_url,
                                        std::string_view pdf_filter, const std::filesystem::path& input,
                                        const std::filesystem::path& out_dir, int max_pages);

struct OfficeConversion {
  bool success = false;
  int pages = 0;      ///< the PDF's page count, on success
  std::string error;  ///< on failure: what is wrong, in plain words for the customer
};

/// Converts the office document at source, treated as extension (".docx", see office_formats), into a
/// PDF at output_path. Waits for a free turn first (see max_running). The source is never changed. On
/// failure nothing is left at output_path, and no temporary file anywhere. Logs failures at ERROR on
/// "core.office_converter" with LibreOffice's own output. Never throws. Safe from any thread, as long as
/// each call has its own output_path.
OfficeConversion convert_office_to_pdf(const std::filesystem::path& source, std::string_view extension,
                                       const std::filesystem::path& output_path);

}  // namespace tintora
