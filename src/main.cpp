// Entry of the server executable: paths, logging, crash hook, port probe, then --init-db or the server.
#include <filesystem>
#include <iostream>
#include <string>

#include "base/config.h"
#include "base/logging.h"
#include "crash.h"
#include "database/migrate.h"
#include "host.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace {

using namespace tintora;

constexpr const char* USAGE =
    "usage: tintora [-h] [--init-db]\n\n"
    "Tintora Print Management System\n\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --init-db   Initialize database and run migrations, then exit\n";

// Logging is not configured yet, so a failure here goes to standard error only.
bool prepare_folders() {
  try {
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
                           const char* v = std::getenv(name.c_str());
                           if (!v) return std::nullopt;
                           return std::string(v);
                         });
  if (c.session_secret.empty())
    c.session_secret = session_secret_from_file(paths().data_dir / "session_secret");
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  limit_heap_arenas();  // before the first request thread: each would otherwise get a heap of its own
  if (!prepare_folders()) return 1;
  install_crash_hook();
  watch_termination_signals(stop_server);
  std::atexit(run_exit_hooks);

  // From here on an error that escapes main is reported by the crash hook.
  set_config(read_configuration());
  set_app_port(find_free_port());
  std::filesystem::create_directories(output_dir());

  const std::string arg = argc > 1 ? argv[1] : "";
  if (argc > 2 || (!arg.empty() && arg != "--init-db" && arg != "-h" && arg != "--help")) {
    std::cerr << USAGE << "tintora: error: unrecognized arguments:";
    for (int i = 1; i < argc; ++i) std::cerr << ' ' << argv[i];
    std::cerr << std::endl;
    return 2;
  }
  if (arg == "-h" || arg == "--help") {
    std::cout << USAGE;
    return 0;
  }
  if (arg == "--init-db") {
    console("Initializing database...");
    return init_database() ? 0 : 1;
  }
  run_server();
  end_process(0);
}
