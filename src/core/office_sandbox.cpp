/*
 * Works out what LibreOffice must see of the system and turns that into a bubblewrap command line.
 * office_sandbox_view inspects the machine and the environment, and sandboxed_command only formats
 * its result, adding the work folder. The order of the arguments matters, because bwrap carries
 * out its file system operations in turn.
 */
#include "core/office_sandbox.h"

#include <array>
#include <cstdlib>

namespace tintora {
namespace {

namespace fs = std::filesystem;

// Top-level folders that merged-/usr systems keep as links into /usr.
constexpr std::array<const char*, 5> SYSTEM_FOLDERS = {"/bin", "/sbin", "/lib", "/lib32", "/lib64"};
// What LibreOffice reads outside /usr to start and to lay out text as it does outside the sandbox.
constexpr std::array<const char*, 8> SYSTEM_FILES = {
    "/etc/ld.so.cache",      "/etc/ld.so.conf",  "/etc/ld.so.conf.d", "/etc/fonts",
    "/var/cache/fontconfig", "/etc/libreoffice", "/etc/papersize",    "/etc/localtime",
};
constexpr std::array<const char*, 15> PASSED_VARIABLES = {
    "LANG",    "LANGUAGE",   "LC_ALL",       "LC_CTYPE",       "LC_NUMERIC",
    "LC_TIME", "LC_COLLATE", "LC_MONETARY",  "LC_MESSAGES",    "LC_PAPER",
    "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "TZ",
};

}  // namespace

// Links are resolved first, so /usr/bin/soffice pointing to /usr/lib/libreoffice/program/soffice
// gives /usr/lib/libreoffice. If that fails, the path is used as given.
fs::path office_install_folder(const fs::path& program) {
  std::error_code ec;
  fs::path resolved = fs::canonical(program, ec);
  if (ec) resolved = program;
  fs::path folder = resolved.parent_path();
  return folder.filename() == "program" ? folder.parent_path() : folder;
}

SandboxView office_sandbox_view(const fs::path& program) {
  SandboxView view;
  view.read_only.push_back("/usr");
  for (const char* folder : SYSTEM_FOLDERS) {
    std::error_code ec;
    // Tested before is_directory, which follows links and would report a linked /bin as a folder.
    // The target is kept as written, so a relative one stays relative.
    if (fs::is_symlink(folder, ec)) {
      const fs::path target = fs::read_symlink(folder, ec);
      if (!ec) view.links.emplace_back(target.string(), folder);
    } else if (fs::is_directory(folder, ec)) {
      view.read_only.push_back(folder);
    }
  }
  for (const char* file : SYSTEM_FILES) view.read_only.push_back(file);
  const fs::path install = office_install_folder(program);
  // A folder under /usr is already bound. The slash in "/usr/" keeps a sibling such as /usrlocal
  // from matching.
  if (install != "/usr" && install.string().rfind("/usr/", 0) != 0) view.read_only.push_back(install);
  for (const char* name : PASSED_VARIABLES)
    if (const char* value = std::getenv(name)) view.env.emplace_back(name, value);
  return view;
}

std::vector<std::string> sandboxed_command(const fs::path& bwrap, const SandboxView& view,
                                           const fs::path& work, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {
      bwrap.string(), "--unshare-all", "--die-with-parent", "--new-session",
      "--cap-drop",   "ALL",           "--clearenv",
  };
  for (const fs::path& p : view.read_only) {
    out.insert(out.end(), {"--ro-bind-try", p.string(), p.string()});
  }
  for (const auto& [target, link] : view.links) out.insert(out.end(), {"--symlink", target, link});
  // The empty /tmp must come before the work folder's bind: a work folder below /tmp would
  // otherwise be hidden by it.
  out.insert(out.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  const std::string folder = work.string();
  out.insert(out.end(), {"--bind", folder, folder, "--chdir", folder});
  for (const auto& [name, value] : view.env) out.insert(out.end(), {"--setenv", name, value});
  // These come after the view's variables, and "--" stops bwrap from reading argv as its own
  // options.
  out.insert(out.end(), {"--setenv", "HOME", folder, "--setenv", "TMPDIR", folder, "--setenv", "PATH",
                         "/usr/bin:/bin", "--"});
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace tintora
