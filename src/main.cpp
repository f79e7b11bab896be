// Entry of the server executable: paths, logging, crash hook, port probe, then --init-db or the server.
#include <filesystem>
#include <iostream>
#include <string>

#include "base/config.h"
#include "base/logging.h"
#include "base/paths.h"
#include "crash.h"
#include "database/backup.h"
#include "database/db.h"
#include "database/migrate.h"
#include "host.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace {

using namespace tintora;

constexpr const char* USAGE =
    "usage: tintora [-h] [--init-db] [--backup FILE] [--restore FILE]\n\n"
    "Tintora Print Management System\n\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --init-db   Initialize database and run migrations, then exit\n"
    "  --backup FILE   Write a copy of the database to FILE (safe while the server runs), then exit\n"
    "  --restore FILE  Replace the database with the copy FILE (the server must be stopped), then exit\n";

// --backup and --restore: 0 when done, 1 with the reason on standard error.
int copy_command(const std::string& command, const std::filesystem::path& file) {
  if (command == "--restore") {
    const std::string problem = restore_database(file, default_migrations_dir());
    if (!problem.empty()) {
      std::cerr << "tintora: restore refused: " << problem << std::endl;
      return 1;
    }
    console("Database restored from " + utf8_text(file) + "; the previous one is kept as " +
            utf8_text(paths().db_path) + ".before-restore");
    return 0;
  }
  try {
    const std::string check = write_backup(file);
    if (check != "ok") {
      std::cerr << "tintora: the backup " << utf8_text(file) << " fails its integrity check: " << check
                << std::endl;
      return 1;
    }
    console("Database backed up to " + utf8_text(file) + " (integrity check: ok)");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tintora: backup failed: " << e.what() << std::endl;
    return 1;
  }
}

// Logging is not configured yet, so a failure here goes to standard error only.
bool prepare_folders() {
  try {
    // The order counts: the folders come from the paths, and opening the log file does not create
    // its folder.
    set_paths(paths_for_base(executable_path().parent_path()));
    std::filesystem::create_directories(paths().data_dir);
    std::filesystem::create_directories(paths().log_dir);
    configure_logging(paths().log_dir / "app.log");
    return true;
  } catch (const std::exception& e) {
    std::cerr << "Cannot prepare the program's folders: " << e.what() << std::endl;
    return false;
  }
}

Config read_configuration() {
  Config c = load_config(paths().base_dir / "tintora.conf",
                         [](const std::string& name) -> std::optional<std::string> {
                           // A variable that is set but empty is passed on as an empty string;
                           // only an unset one gives no value.
                           const char* v = std::getenv(name.c_str());
                           if (!v) return std::nullopt;
                           return std::string(v);
                         });
  // The file is used only when the configuration gives no secret. It lies in the data folder, so
  // prepare_folders must have run.
  if (c.session_secret.empty())
    c.session_secret = session_secret_from_file(paths().data_dir / "session_secret");
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  limit_heap();  // before the first request thread: each would otherwise get a heap of its own
  use_utf8_console();
  if (!prepare_folders()) return 1;
  install_crash_hook();
  watch_termination_signals(stop_server);
  std::atexit(run_exit_hooks);

  // From here on an error that escapes main is reported by the crash hook.
  set_config(read_configuration());
  set_app_port(find_free_port());
  std::filesystem::create_directories(output_dir());

  const std::string arg = argc > 1 ? argv[1] : "";
  const bool copy = arg == "--backup" || arg == "--restore";
  if ((copy && argc != 3) || (!copy && argc > 2) ||
      (!copy && !arg.empty() && arg != "--init-db" && arg != "-h" && arg != "--help")) {
    std::cerr << USAGE << "tintora: error: unrecognized arguments:";
    for (int i = 1; i < argc; ++i) std::cerr << ' ' << argv[i];
    std::cerr << std::endl;
    return 2;
  }
  if (arg == "-h" || arg == "--help") {
    std::cout << USAGE;
    return 0;
  }
  if (copy) return copy_command(arg, utf8_path(program_arguments(argc, argv).at(2)));
  if (arg == "--init-db") {
    console("Initializing database...");
    return init_database() ? 0 : 1;
  }
  run_server();
  // A clean stop leaves the whole database in tintora.db: nothing stays behind in its journal.
  try {
    checkpoint_database();
  } catch (const std::exception& e) {
    log_warning(std::string("Database checkpoint at stop failed: ") + e.what());
  }
  end_process(0);
}
