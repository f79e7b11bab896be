// Paths, fixed values and the configuration read at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tintora {

/// Where the program keeps and finds everything. Computed once at process start, before any thread
/// runs, and never changed afterwards (tests set their own before they start threads).
struct Paths {
  std::filesystem::path base_dir;       ///< the folder that holds the executable
  std::filesystem::path data_dir;       ///< base_dir/data
  std::filesystem::path log_dir;        ///< base_dir/logs
  std::filesystem::path db_path;        ///< data_dir/tintora.db
  std::filesystem::path resources_dir;  ///< base_dir/_internal when it exists, else base_dir
};

/// The layout of an installation whose executable sits in base_dir.
Paths paths_for_base(const std::filesystem::path& base_dir);

/// The process-wide paths. set_paths is called once at start-up (or by a test fixture).
const Paths& paths();
void set_paths(const Paths& p);

/// The data directory's working folders.
inline std::filesystem::path uploads_dir() {
  return paths().data_dir / "uploads";
}
inline std::filesystem::path merged_dir() {
  return paths().data_dir / "merged";
}
inline std::filesystem::path previews_dir() {
  return paths().data_dir / "previews";
}
inline std::filesystem::path output_dir() {
  return paths().data_dir / "output";
}

/// Values supplied at install time: BASE_DIR/tintora.conf, overridden by TINTORA_* variables.
struct Config {
  std::string cloud_url;       ///< base URL of the cloud service, without a trailing slash
  std::string session_secret;  ///< signs the admin session cookie; never logged
  std::string qr_aes_key_hex;  ///< 64 hex digits, or empty when not configured
  std::string qr_aes_iv_hex;   ///< 32 hex digits, or empty when not configured
  std::uint64_t max_upload_mb = 512;
  std::string office_program = "auto";  ///< LibreOffice's soffice: "auto" (look for it), "off", or a path
};

/// Reads `key = value` lines ('#' starts a comment) from conf_file when it exists, then the environment
/// through get_env (TINTORA_CLOUD_URL, TINTORA_SESSION_SECRET, TINTORA_QR_KEY, TINTORA_QR_IV,
/// TINTORA_MAX_UPLOAD_MB, TINTORA_OFFICE_PROGRAM). Throws std::runtime_error naming the key on a malformed
/// line, an unknown key or a bad value (a key or vector of the wrong length, a non-numeric size).
Config load_config(const std::filesystem::path& conf_file,
                   const std::function<std::optional<std::string>(const std::string&)>& get_env);

/// When the configuration names no session secret, the one kept in secret_file (made with random bytes
/// and mode 0600 on first use, so sessions survive restarts). Throws when the file can be neither read
/// nor written.
std::string session_secret_from_file(const std::filesystem::path& secret_file);

/// The process-wide configuration, set once at start-up.
const Config& config();
void set_config(const Config& c);

/// The port the server listens on: 0 until main chooses it (find_free_port) at start-up. Safe from any
/// thread.
int app_port();
void set_app_port(int port);

/// The line that names the runtime the executable was built with.
std::string runtime_version_line();

}  // namespace tintora
