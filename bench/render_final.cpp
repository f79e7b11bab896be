// render_final [--selection JSON] [--duplex MODE] [--per-sheet N] [--repeat N] OUT_DIR PDF...: one
// final-document rendering, for the rendering benchmark. The document goes to OUT_DIR/data/output (made when
// missing); by default every page of every file, single-sided, one per sheet. Prints the path of the document
// written and the seconds the rendering took.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "core/render_engine.h"

namespace {

struct Options {
  nlohmann::json selection = nlohmann::json::object();
  std::string duplex = "SINGLE";
  int repeat = 1;
  int per_sheet = 1;
  std::filesystem::path out_dir;
  std::vector<std::string> files;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i + 1 < argc && std::string(argv[i]).rfind("--", 0) == 0; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--selection")
      o.selection = nlohmann::json::parse(argv[i + 1]);
    else if (flag == "--duplex")
      o.duplex = argv[i + 1];
    else if (flag == "--per-sheet")
      o.per_sheet = std::atoi(argv[i + 1]);
    else if (flag == "--repeat")
      o.repeat = std::atoi(argv[i + 1]);
    else
      return std::nullopt;
  }
  if (i + 1 >= argc) return std::nullopt;
  o.out_dir = argv[i++];
  o.files.assign(argv + i, argv + argc);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
      std::cerr
          << "usage: render_final [--selection JSON] [--duplex MODE] [--per-sheet N] [--repeat N] OUT_DIR "
             "PDF...\n";
      return 2;
    }
    tintora::set_paths(tintora::paths_for_base(std::filesystem::absolute(options->out_dir)));
    // The in-process time of each rendering, without the start-up of this program (its libraries).
    for (int i = 0; i < options->repeat; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const std::string out = tintora::render_final_pdf("bench", options->files, options->selection,
                                                        options->duplex, options->per_sheet);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      std::cout << out << " " << took.count() << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
