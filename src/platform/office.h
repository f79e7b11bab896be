// Where LibreOffice is installed on this machine.
#pragma once

#include <filesystem>
#include <string>

namespace tintora {

/// The path of LibreOffice's soffice program, or empty when none is found. First hit wins: a copy beside
/// the program (base_dir/LibreOffice/program/soffice[.exe], then base_dir/soffice[.exe]); then on Linux
/// "soffice" and "libreoffice" on PATH and /usr/lib/libreoffice/program/soffice; on Windows soffice.exe
/// on PATH and LibreOffice\program\soffice.exe under %ProgramFiles%, %ProgramW6432% and
/// %ProgramFiles(x86)% (then the usual C:\Program Files folders). Only executable files count.
/// Never throws. Safe from any thread.
std::filesystem::path find_office_program(const std::filesystem::path& base_dir);

}  // namespace tintora
