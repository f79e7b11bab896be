#include "core/cleanup_service.h"

#include <thread>

#include "config.h"
#include "logging.h"

namespace tintora {
namespace {

namespace fs = std::filesystem;

constexpr const char* STARTUP_FOLDERS[] = {"uploads", "merged", "previews", "output"};
constexpr const char* PERIODIC_FOLDERS[] = {"previews", "merged", "output"};

void remove_entry(const fs::directory_entry& entry) {
  const std::string path = entry.path().string();
  try {
    if (entry.is_symlink() || entry.is_regular_file()) {
      fs::remove(entry.path());
      log_info("Deleted: " + path);
    } else if (entry.is_directory()) {
      fs::remove_all(entry.path());
      log_info("Deleted directory: " + path);
    }
  } catch (const std::exception& e) {
    log_error("Error deleting " + path + ": " + e.what());
  }
}

}  // namespace

void cleanup_data_folder() {
  try {
    for (const char* name : STARTUP_FOLDERS) {
      const fs::path folder = paths().data_dir / name;
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder)) remove_entry(entry);
      log_info(std::string("Cleaned up ") + name + "/ directory");
    }
    log_info("Data folder cleanup completed successfully");
  } catch (const std::exception& e) {
    log_error(std::string("Error during data folder cleanup: ") + e.what());
  }
}

void cleanup_pass(fs::file_time_type now) {
  for (const char* name : PERIODIC_FOLDERS) {
    std::error_code ec;
    fs::directory_iterator it(paths().data_dir / name, ec);
    // A folder that cannot be listed is skipped until the next pass.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
      const auto modified = it->last_write_time(entry_ec);
      if (entry_ec) continue;
      if (now - modified > std::chrono::seconds(CLEAN_AFTER_SECONDS)) fs::remove(it->path(), entry_ec);
    }
  }
}

void cleanup_loop() {
  for (;;) {
    cleanup_pass(fs::file_time_type::clock::now());
    std::this_thread::sleep_for(std::chrono::seconds(CLEAN_INTERVAL_SECONDS));
  }
}

}  // namespace tintora
