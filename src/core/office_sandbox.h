// Confining LibreOffice on Linux: each soffice runs inside bubblewrap (bwrap) with no network and a file
// system view of only LibreOffice, the system's programs, libraries and fonts, and the conversion's own
// folder, so whatever a document links to (http://127.0.0.1:..., file:///...) reaches nothing.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tintora {

/// What a confined program sees besides its work folder.
struct SandboxView {
  std::vector<std::filesystem::path> read_only;  ///< bound read-only at the same place, skipped when missing
  std::vector<std::pair<std::string, std::string>> links;  ///< (target, link), as "/bin" -> "usr/bin"
  std::vector<std::pair<std::string, std::string>> env;    ///< its only variables but HOME, TMPDIR, PATH
};

/// The view for LibreOffice's program on this machine: /usr; each of /bin, /sbin, /lib, /lib32, /lib64
/// as the link or folder the system has; the dynamic linker's cache and configuration, /etc/fonts, the
/// font cache, /etc/libreoffice, /etc/papersize and /etc/localtime; LibreOffice's own folder (that of
/// program's resolved path, or its parent when that folder is "program"); and this process's locale
/// variables (LANG, LANGUAGE, LC_*) and TZ. Reads the file system and the environment. Never throws.
SandboxView office_sandbox_view(const std::filesystem::path& program);

/// LibreOffice's own folder for program, as office_sandbox_view binds it. Never throws.
std::filesystem::path office_install_folder(const std::filesystem::path& program);

/// The bwrap argument vector that runs argv inside view, with work as its only writable place (bound at
/// the same path; the working folder, HOME and TMPDIR): new user, mount, pid, network (a loopback of its
/// own), IPC, UTS and cgroup namespaces, no capabilities, a new session, an empty environment but the
/// view's, fresh /proc, /dev and /tmp, and killed when the process that starts bwrap ends.
std::vector<std::string> sandboxed_command(const std::filesystem::path& bwrap, const SandboxView& view,
                                           const std::filesystem::path& work,
                                           const std::vector<std::string>& argv);

}  // namespace tintora
