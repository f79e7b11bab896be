// The small image files of image_file_fixtures.h, and the Linux tools (pdfinfo, pdftoppm, zbarimg) that
// look at what the converter wrote.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image_file_fixtures.h"
#include "test_support.h"

extern char** environ;

namespace tintora::test_support {

/// Standard output of a program run from an argument vector; throws unless it exits 0.
inline std::string run_tool(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string out;
  char chunk[4096];
  for (ssize_t n; started == 0 && (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  close(pipe_fds[0]);
  if (started != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return out;
}

/// "595.2 x 841.92" as pdfinfo reads the first page.
inline std::string pdf_page_size(const std::filesystem::path& pdf) {
  std::istringstream lines(run_tool({"pdfinfo", pdf.string()}));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Page size:", 0) == 0) {
      const std::size_t start = line.find_first_not_of(' ', 10);
      return line.substr(start, line.find(" pts") - start);
    }
  return "";
}

/// Each page's text lines as MuPDF's extractor reads them (mutool), blanks at the ends trimmed, empty
/// lines left out.
inline std::vector<std::vector<std::string>> pdf_text_pages(const std::filesystem::path& pdf) {
  std::vector<std::vector<std::string>> pages(1);
  std::istringstream in(run_tool({"mutool", "draw", "-q", "-F", "txt", "-o", "-", pdf.string()}));
  for (std::string line; std::getline(in, line);) {
    for (std::size_t ff; (ff = line.find('\f')) != std::string::npos;) {
      line.erase(ff, 1);
      pages.emplace_back();
    }
    line.erase(0, line.find_first_not_of(' '));
    line.erase(line.find_last_not_of(' ') + 1);
    if (!line.empty()) pages.back().push_back(line);
  }
  while (pages.size() > 1 && pages.back().empty()) pages.pop_back();
  return pages;
}

/// pdf_text_pages, every page's lines one after the other.
inline std::vector<std::string> pdf_text_lines(const std::filesystem::path& pdf) {
  std::vector<std::string> all;
  for (const auto& page : pdf_text_pages(pdf)) all.insert(all.end(), page.begin(), page.end());
  return all;
}

/// Each page's "width x height" in points, as MuPDF reads its MediaBox (mutool pages).
inline std::vector<std::string> pdf_page_sizes(const std::filesystem::path& pdf) {
  static const std::regex box(R"re(<MediaBox l="0" b="0" r="([\d.]+)" t="([\d.]+)")re");
  const std::string info = run_tool({"mutool", "pages", pdf.string()});
  std::vector<std::string> out;
  for (std::sregex_iterator it(info.begin(), info.end(), box), end; it != end; ++it)
    out.push_back((*it)[1].str() + " x " + (*it)[2].str());
  return out;
}

using Rgb = std::array<int, 3>;

/// The first page rendered at 72 dpi by poppler, as rows of RGB pixels.
inline std::vector<std::vector<Rgb>> render_page(const std::filesystem::path& pdf) {
  const std::filesystem::path prefix = pdf.string() + ".render";
  run_tool({"pdftoppm", "-r", "72", "-singlefile", pdf.string(), prefix.string()});
  std::istringstream in(read_file(prefix.string() + ".ppm"));
  std::string magic;
  int width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  in.get();
  std::vector<std::vector<Rgb>> rows(height, std::vector<Rgb>(width));
  for (auto& row : rows)
    for (Rgb& px : row)
      for (int& c : px) c = static_cast<unsigned char>(in.get());
  return rows;
}

/// The texts zbarimg reads from the first page rendered at 150 dpi by MuPDF, in no particular order.
inline std::multiset<std::string> decoded_qr_codes(const std::filesystem::path& pdf) {
  const std::string png = pdf.string() + ".png";
  run_tool({"mutool", "draw", "-q", "-r", "150", "-o", png, pdf.string()});
  std::istringstream lines(run_tool({"zbarimg", "-q", "--raw", png}));
  std::multiset<std::string> out;
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

}  // namespace tintora::test_support
