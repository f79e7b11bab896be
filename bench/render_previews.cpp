// render_previews [--data-dir DIR] [--workers N] [--customers C] [--browser 1] JOB_ID PDF...: one preview
// rendering, for the preview benchmark, or C of the same files at once (jobs JOB_ID-1 .. JOB_ID-C, as C
// customers who preview together). The images go to DIR/previews (DIR defaults to a temporary folder,
// removed at the end); N defaults to the process-wide pool of one worker per hardware thread. With
// --browser 1 each customer asks what the preview page's browser asks of the server: the page (its
// files' outline), then /generate_preview (the previews, then the colour of each file's pages) while its
// other connections fetch every page's thumbnail in order; each customer's files are links of their own,
// as uploads are, so that no cache answers for another customer. Prints the page count per file, then
// "first page S" (seconds from the start until the first image of the first job is written) and "all S"
// (until every call returned).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "core/colour_pages.h"
#include "core/preview_engine.h"
#include "platform/system.h"

namespace {

struct Options {
  std::optional<std::filesystem::path> data_dir;
  int workers = 0;  // 0: the process-wide pool
  int customers = 1;
  bool browser = false;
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
    else if (flag == "--customers")
      o.customers = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--browser")
      o.browser = std::atoi(argv[i + 1]) != 0;
    else
      return std::nullopt;
  }
  if (i >= argc) return std::nullopt;
  o.job_id = argv[i++];
  o.files.assign(argv + i, argv + argc);
  return o;
}

using Clock = std::chrono::steady_clock;

// A browser's connections to one server; /generate_preview holds one of them.
constexpr int BROWSER_CONNECTIONS = 6;

// The customer's own copies of the files (links), in DIR/uploads/CUSTOMER.
std::vector<std::string> own_files(const std::vector<std::string>& files, int customer) {
  const std::filesystem::path folder =
      tintora::paths().data_dir / "uploads" / ("customer-" + std::to_string(customer));
  std::filesystem::create_directories(folder);
  std::vector<std::string> out;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::filesystem::path link =
        folder / (std::to_string(f) + "_" + std::filesystem::path(files[f]).filename().string());
    std::filesystem::remove(link);
    std::filesystem::create_hard_link(std::filesystem::absolute(files[f]), link);
    out.push_back(link.string());
  }
  return out;
}

// What the preview page's browser asks of the server: the page, then the previews (and their colour)
// while the other connections fetch every page's thumbnail.
std::vector<tintora::PreviewFile> browse(const std::string& job_id, const std::vector<std::string>& files,
                                         tintora::PreviewPool& pool,
                                         const tintora::PreviewObserver* observer) {
  const std::vector<tintora::FileOutline> outline = tintora::outline_files(files);
  std::vector<std::pair<int, int>> pages;
  for (const tintora::FileOutline& o : outline)
    for (int p = 0; p < o.file.total_pages; ++p) pages.push_back({o.file.file_index, p});
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> connections;
  for (int c = 1; c < BROWSER_CONNECTIONS; ++c)
    connections.emplace_back([&] {
      for (std::size_t i; (i = next++) < pages.size();)
        tintora::page_thumbnail(job_id, files[pages[i].first], pages[i].first, pages[i].second, pool);
    });
  std::vector<tintora::PreviewFile> answer = tintora::generate_previews(job_id, files, pool, observer);
  // As the route: the colour the previews found is kept, else looked for.
  for (const tintora::PreviewFile& f : answer)
    if (f.colour.empty())
      tintora::colour_pages(files[f.file_index]);
    else
      tintora::remember_colour_pages(files[f.file_index], f.colour);
  for (std::thread& t : connections) t.join();
  return answer;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int render(const Options& o) {
  std::optional<tintora::PreviewPool> own_pool;
  if (o.workers > 0) own_pool.emplace(o.workers);
  tintora::PreviewPool& pool = own_pool ? *own_pool : tintora::preview_pool();
  std::vector<std::vector<std::string>> files(o.customers, o.files);
  if (o.browser)
    for (int c = 0; c < o.customers; ++c) files[c] = own_files(o.files, c + 1);
  std::once_flag first_written;
  double first_page = 0;
  const Clock::time_point start = Clock::now();
  const tintora::PreviewObserver first_job{{}, [&](int file_index, int page) {
                                             if (file_index == 0 && page == 0)
                                               std::call_once(first_written,
                                                              [&] { first_page = seconds_since(start); });
                                           }};
  std::vector<std::vector<tintora::PreviewFile>> answers(o.customers);
  std::vector<std::exception_ptr> errors(o.customers);
  std::vector<std::thread> customers;
  for (int c = 0; c < o.customers; ++c)
    customers.emplace_back([&, c] {
      const std::string job_id = o.customers == 1 ? o.job_id : o.job_id + "-" + std::to_string(c + 1);
      try {
        const tintora::PreviewObserver* observer = c == 0 ? &first_job : nullptr;
        answers[c] = o.browser ? browse(job_id, files[c], pool, observer)
                               : tintora::generate_previews(job_id, o.files, pool, observer);
      } catch (...) {
        errors[c] = std::current_exception();
      }
    });
  for (std::thread& t : customers) t.join();
  const double all = seconds_since(start);
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  for (const tintora::PreviewFile& f : answers[0])
    std::cout << f.file_name << ": " << f.total_pages << " pages\n";
  std::printf("first page %.4f\nall %.4f\n", first_page, all);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tintora::limit_heap();  // the server's heap, as its main sets it
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: render_previews [--data-dir DIR] [--workers N] [--customers C] [--browser 1] JOB_ID "
                 "PDF...\n";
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
