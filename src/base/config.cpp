/*
 * Parses the settings, works out the folder layout, and holds both, with the server's port, as
 * process-wide values. load_config sends each value it reads through set_value and returns the
 * result without storing it; a caller publishes it with set_config. The getters for paths and
 * configuration return references without a lock, so their setters must run before other threads
 * read. A secret from session_secret_from_file is likewise only returned, not put into the
 * configuration.
 */
#include "base/config.h"

#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/text.h"

namespace tintora {
namespace {

Paths current_paths;    // set before any thread starts, read-only afterwards
Config current_config;  // likewise
std::atomic<int> current_port{0};

// An empty string passes, so callers check the length too. The cast keeps bytes above 127 from
// reaching isxdigit as negative numbers, which is undefined.
bool is_hex(const std::string& s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A repeated key overwrites the earlier value. The messages carry the key and its origin but not
// the value, which may be a secret.
void set_value(Config& c, const std::string& key, const std::string& value, const std::string& origin) {
  const auto bad = [&](const std::string& why) {
    return std::runtime_error("Invalid configuration value for " + key + " (" + origin + "): " + why);
  };
  if (key == "cloud_url") {
    c.cloud_url = value;
    while (!c.cloud_url.empty() && c.cloud_url.back() == '/') c.cloud_url.pop_back();
  } else if (key == "session_secret") {
    c.session_secret = value;
  } else if (key == "qr_aes_key") {
    if (!value.empty() && (value.size() != 64 || !is_hex(value))) throw bad("expected 64 hexadecimal digits");
    c.qr_aes_key_hex = value;
  } else if (key == "qr_aes_iv") {
    if (!value.empty() && (value.size() != 32 || !is_hex(value))) throw bad("expected 32 hexadecimal digits");
    c.qr_aes_iv_hex = value;
  } else if (key == "max_upload_mb") {
    std::uint64_t n = 0;
    // At most nine digits, so the sum below cannot overflow. For "512", n goes 5, 51, 512.
    if (value.empty() || value.size() > 9) throw bad("expected a whole number of MiB");
    for (char ch : value) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) throw bad("expected a whole number of MiB");
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (n == 0) throw bad("must be at least 1");
    c.max_upload_mb = n;
  } else if (key == "office_program") {
    if (value.empty()) throw bad("expected auto, off or the path of soffice");
    c.office_program = value;
  } else {
    throw std::runtime_error("Unknown configuration key " + key + " (" + origin + ")");
  }
}

}  // namespace

Paths paths_for_base(const std::filesystem::path& base_dir) {
  Paths p;
  p.base_dir = base_dir;
  p.data_dir = base_dir / "data";
  p.log_dir = base_dir / "logs";
  p.db_path = p.data_dir / "tintora.db";
  // With an error code, a failed check counts as no _internal folder instead of throwing.
  std::error_code ec;
  p.resources_dir =
      std::filesystem::is_directory(base_dir / "_internal", ec) ? base_dir / "_internal" : base_dir;
  return p;
}

const Paths& paths() {
  return current_paths;
}
void set_paths(const Paths& p) {
  current_paths = p;
}
const Config& config() {
  return current_config;
}
void set_config(const Config& c) {
  current_config = c;
}

Config load_config(const std::filesystem::path& conf_file,
                   const std::function<std::optional<std::string>(const std::string&)>& get_env) {
  Config c;
  c.cloud_url = TINTORA_DEFAULT_CLOUD_URL;
  std::ifstream in(conf_file);
  std::string line;
  // A missing file leaves the stream failed, so the loop is skipped and the defaults stand.
  for (int number = 1; in && std::getline(in, line); ++number) {
    const std::string text = trim(line.substr(0, line.find('#')));
    if (text.empty()) continue;
    const auto eq = text.find('=');
    const std::string origin = utf8_text(conf_file.filename()) + " line " + std::to_string(number);
    if (eq == std::string::npos)
      throw std::runtime_error("Malformed configuration line (" + origin + "): " + text);
    set_value(c, trim(text.substr(0, eq)), trim(text.substr(eq + 1)), origin);
  }
  static const std::pair<const char*, const char*> ENV_KEYS[] = {
      {"TINTORA_CLOUD_URL", "cloud_url"},         {"TINTORA_SESSION_SECRET", "session_secret"},
      {"TINTORA_QR_KEY", "qr_aes_key"},           {"TINTORA_QR_IV", "qr_aes_iv"},
      {"TINTORA_MAX_UPLOAD_MB", "max_upload_mb"}, {"TINTORA_OFFICE_PROGRAM", "office_program"},
  };
  // Runs after the file so that variables win. One set to an empty text still counts: it clears
  // the session secret, but is refused for max_upload_mb.
  for (const auto& [env, key] : ENV_KEYS)
    if (auto v = get_env(env)) set_value(c, key, *v, env);
  return c;
}

std::string session_secret_from_file(const std::filesystem::path& secret_file) {
  {
    std::ifstream in(secret_file, std::ios::binary);
    std::string secret;
    // A first line under 32 characters counts as no secret, and a new one replaces it.
    if (in && std::getline(in, secret) && secret.size() >= 32) return secret;
  }
  std::string bytes;
  try {
    bytes = random_bytes(32);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("cannot make a session secret");
  }
  const std::string secret = hex_encode(bytes);
  // Written beside the target and renamed over it, so a failed write leaves the old file as it
  // was.
  std::filesystem::path tmp = secret_file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + utf8_text(tmp));
    // The mode is narrowed while the file is still empty, before the secret goes in.
    std::filesystem::permissions(tmp,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    out << secret << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write " + utf8_text(tmp));
  }
  std::filesystem::rename(tmp, secret_file);
  return secret;
}

std::string runtime_version_line() {
#if defined(__clang__)
  // Clang also defines __GNUC__, so it is tested first. A __cplusplus of 202002 gives 2020, then
  // 20.
  return std::string("Runtime: C++") + std::to_string(__cplusplus / 100 % 100) + ", clang " +
         __clang_version__;
#elif defined(__GNUC__)
  return std::string("Runtime: C++") + std::to_string(__cplusplus / 100 % 100) + ", GCC " + __VERSION__;
#else
  return "Runtime: C++" + std::to_string(__cplusplus / 100 % 100);
#endif
}

int app_port() {
  return current_port.load();
}

void set_app_port(int port) {
  current_port.store(port);
}

}  // namespace tintora
