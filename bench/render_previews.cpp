// render_previews [--data-dir DIR] [--workers N] JOB_ID PDF...: one preview rendering, for the preview
// benchmark. The images go to DIR/previews (DIR defaults to a temporary folder, removed at the end); N
// defaults to the process-wide pool of one worker per hardware thread. Prints the page count per file.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "core/preview_engine.h"

namespace {

struct Options {
  std::optional<std::filesystem::path> data_dir;
  int workers = 0;  // 0: the process-wide pool
  std::string job_id;
  std::vector<std::string> files;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i + 1 < argc && std::string(argv[i]).rfind("--", 0) == 0; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--data-dir")
      o.data_dir = argv[i + 1];
    else if (flag == "--workers")
      o.workers = std::atoi(argv[i + 1]);
    else
      return std::nullopt;
  }
  if (i >= argc) return std::nullopt;
  o.job_id = argv[i++];
  o.files.assign(argv + i, argv + argc);
  return o;
}

int render(const Options& o) {
  std::optional<tintora::PreviewPool> own_pool;
  if (o.workers > 0) own_pool.emplace(o.workers);
  const auto files = own_pool ? tintora::generate_previews(o.job_id, o.files, *own_pool)
                              : tintora::generate_previews(o.job_id, o.files);
  for (const tintora::PreviewFile& f : files) std::cout << f.file_name << ": " << f.total_pages << " pages\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: render_previews [--data-dir DIR] [--workers N] JOB_ID PDF...\n";
    return 2;
  }
  const std::filesystem::path temp =
      std::filesystem::temp_directory_path() / ("tintora-render-previews-" + std::to_string(getpid()));
  tintora::Paths p = tintora::paths_for_base(temp);
  p.data_dir = options->data_dir.value_or(temp / "data");
  tintora::set_paths(p);
  int code = 1;
  try {
    code = render(*options);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
  }
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
  return code;
}
