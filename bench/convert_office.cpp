// convert_office SOFFICE OUT_DIR IN...: converts every IN at once, as documents uploaded together would be
// (at most one per core runs, the rest wait), after one warm-up conversion that makes the shared profile,
// as a running server has made it long before. Prints "seconds S" for the conversions of IN alone.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/office_converter.h"
#include "core/office_formats.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 4) {
    std::cerr << "usage: convert_office SOFFICE OUT_DIR IN...\n";
    return 2;
  }
  tintora::OfficeSettings settings;
  settings.program = argv[1];
  // Measured as the server converts: inside the sandbox.
  if (const std::string problem = tintora::prepare_office_sandbox(settings); !problem.empty()) {
    std::cerr << "convert_office: " << problem << "\n";
    return 1;
  }
  tintora::set_office_settings(settings);
  const fs::path out_dir = argv[2];
  const fs::path warm = out_dir / "warm.txt";
  std::ofstream(warm) << "warm up\n";
  if (!tintora::convert_office_to_pdf(warm, ".txt", out_dir / "warm.pdf").success) return 1;

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::vector<char> ok(static_cast<std::size_t>(argc - 3), 0);
  for (int i = 3; i < argc; ++i)
    threads.emplace_back([&, i] {
      const fs::path in = argv[i];
      const std::string extension = tintora::file_extension(in.string());
      const bool valid = tintora::check_office_file(in.string(), extension).ok;
      const fs::path out = out_dir / (std::to_string(i) + ".pdf");
      ok[static_cast<std::size_t>(i - 3)] =
          valid && tintora::convert_office_to_pdf(in, extension, out).success;
    });
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  for (char c : ok)
    if (!c) return 1;
  std::cout << "seconds " << took.count() << "\n";
  return 0;
}
