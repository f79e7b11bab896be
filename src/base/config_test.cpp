/*
 * Checks how configuration layers combine, which inputs are refused, how the session secret
 * persists and how paths are laid out. The configuration tests write a real file under the
 * fixture's base folder and pass a map-backed lookup in place of the process environment, so
 * variables set on the machine can't change a result. The paths test uses a folder of its own
 * under the system's temporary directory.
 */
#include "base/config.h"

#include <fstream>
#include <map>

#include "test_support.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;
using ConfigFile = test_support::TempInstall;

// The lambda holds its own copy of the map, so it stays valid after the argument is gone. An
// absent name gives nullopt, which load_config treats as not set, unlike an empty string.
auto env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST_F(ConfigFile, DefaultsWithoutFileOrEnvironment) {
  const Config c = load_config(base() / "missing.conf", env_of({}));
  EXPECT_EQ(TINTORA_DEFAULT_CLOUD_URL, c.cloud_url);
  EXPECT_EQ("", c.session_secret);
  EXPECT_EQ("", c.qr_aes_key_hex);
  EXPECT_EQ(512u, c.max_upload_mb);
  EXPECT_EQ("auto", c.office_program);
}

TEST_F(ConfigFile, FileThenEnvironmentOverrides) {
  // The lines cover a full-line comment, a trailing comment, a blank line, spaces around '=' and a
  // final slash followed by a space, which must be trimmed before the slash can be dropped.
  std::ofstream(base() / "tintora.conf") << "# shop settings\n"
                                         << "cloud_url = https://cloud.example/ \n"
                                         << "session_secret=abc # trailing comment\n\n"
                                         << "max_upload_mb = 64\n"
                                         << "office_program = /opt/lo/soffice\n"
                                         << "qr_aes_key = " << std::string(64, 'a') << "\n";
  // Two variables replace values from the file and one sets a key the file lacks, so both effects
  // are seen.
  const Config c = load_config(base() / "tintora.conf", env_of({{"TINTORA_MAX_UPLOAD_MB", "8"},
                                                                {"TINTORA_QR_IV", std::string(32, 'B')},
                                                                {"TINTORA_OFFICE_PROGRAM", "off"}}));
  EXPECT_EQ("https://cloud.example", c.cloud_url);
  EXPECT_EQ("abc", c.session_secret);
  EXPECT_EQ(8u, c.max_upload_mb);
  EXPECT_EQ(std::string(64, 'a'), c.qr_aes_key_hex);
  EXPECT_EQ(std::string(32, 'B'), c.qr_aes_iv_hex);
  EXPECT_EQ("off", c.office_program);
}

TEST_F(ConfigFile, BadLinesAndValuesAreRefusedByName) {
  struct Case {
    std::string line;
    std::string names;
  };
  // The vector of 32 'g' characters has the right length, so only the digit check can refuse it;
  // "abcd" is valid hex and fails on length alone.
  const Case cases[] = {
      {"no equals sign", "Malformed configuration line"},
      {"colour = red", "Unknown configuration key colour"},
      {"qr_aes_key = abcd", "qr_aes_key"},
      {"qr_aes_iv = " + std::string(32, 'g'), "qr_aes_iv"},
      {"max_upload_mb = 12MB", "max_upload_mb"},
      {"max_upload_mb = 0", "max_upload_mb"},
      {"office_program =", "office_program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before load_config opens it.
    std::ofstream(base() / "tintora.conf", std::ios::trunc) << c.line << "\n";
    try {
      load_config(base() / "tintora.conf", env_of({}));
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.names)) << e.what();
    }
  }
}

TEST_F(ConfigFile, SessionSecretIsMadeOnceAndKeptPrivate) {
  const fs::path file = paths().data_dir / "session_secret";
  const std::string first = session_secret_from_file(file);
  EXPECT_EQ(64u, first.size());
  // The second call must read the stored file, since a newly generated secret would differ.
  EXPECT_EQ(first, session_secret_from_file(file));
  const auto perms = fs::status(file).permissions();
  EXPECT_EQ(fs::perms::none, perms & (fs::perms::group_all | fs::perms::others_all));
}

TEST(Paths, LayoutBesideTheExecutable) {
  const fs::path base = fs::temp_directory_path() / "tintora-paths-test";
  // Clears leftovers of an interrupted run; an existing _internal folder would break the first
  // expectation.
  fs::remove_all(base);
  fs::create_directories(base);
  EXPECT_EQ(base, paths_for_base(base).resources_dir);
  fs::create_directories(base / "_internal");
  const Paths p = paths_for_base(base);
  EXPECT_EQ(base / "_internal", p.resources_dir);
  EXPECT_EQ(base / "data" / "tintora.db", p.db_path);
  EXPECT_EQ(base / "logs", p.log_dir);
  fs::remove_all(base);
}

}  // namespace
}  // namespace tintora
