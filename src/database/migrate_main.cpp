// tintora-migrate: runs the pending migrations of the installation it sits in, or lists them (--list).
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/config.h"
#include "base/errors.h"
#include "database/migrate.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  using namespace tintora;
  try {
    set_paths(paths_for_base(executable_path().parent_path()));
    std::filesystem::create_directories(paths().data_dir);
    if (argc > 1 && std::string(argv[1]) == "--list")
      list_migrations();
    else
      run_pending_migrations();
    return 0;
  } catch (...) {
    std::cerr << describe_error(std::current_exception()).trace << std::endl;
    return 1;
  }
}
