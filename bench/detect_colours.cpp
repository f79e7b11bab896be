// detect_colours PDF...: looks at every page of each file for colour, as the colour pricing does on a
// file's first preview or quote (find_colour_pages with the process-wide preview pool), for the colour
// benchmark. Prints how many pages of each file hold colour.
#include <iostream>
#include <string>

#include "core/preview_engine.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: detect_colours PDF...\n";
    return 2;
  }
  try {
    for (int i = 1; i < argc; ++i) {
      const tintora::ColourScan scan = tintora::find_colour_pages(argv[i], tintora::preview_pool());
      std::size_t colour = 0;
      for (const bool c : scan.colour) colour += c;
      std::cout << argv[i] << ": " << colour << " of " << scan.colour.size() << " pages hold colour\n";
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
