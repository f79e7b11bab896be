// Limits that no honest print job comes near. A file or job past them would only tie up the preview
// workers and the printer (one page listed 100,000 times in a 600 KB file); they are refused whole, with
// a message that says the limit.
#pragma once

#include <stdexcept>
#include <string>

namespace tintora {

/// Pages of one PDF file, as its page tree holds them.
constexpr int MAX_PAGES_PER_FILE = 5000;
/// Pages of one job: the preview's pages of all its files, and the final document's pages (every
/// selected page, repeats and blank pages included).
constexpr int MAX_PAGES_PER_JOB = 10000;

/// A file or job beyond one of the limits above, or a page that would take more memory to render
/// than a preview page may. The message is meant for the customer and the owner.
class PageLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline PageLimitError too_many_pages_in_file(const std::string& path) {
  return PageLimitError(path + " has more than " + std::to_string(MAX_PAGES_PER_FILE) +
                        " pages; a file may have at most " + std::to_string(MAX_PAGES_PER_FILE));
}

inline PageLimitError too_many_pages_in_job(long long pages) {
  return PageLimitError("the job has " + std::to_string(pages) + " pages or more; a job may have at most " +
                        std::to_string(MAX_PAGES_PER_JOB));
}

}  // namespace tintora
