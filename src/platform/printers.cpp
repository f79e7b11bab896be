// The hand-off run, the same on every OS: the print command is started without a shell, waited for with a
// time-out, and its own words become the error when it refuses.
#include "platform/printers.h"

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace tintora {
namespace {

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Collects a child's output on a thread of its own, so that the caller can wait with a time-out.
class OutputCollector {
 public:
  explicit OutputCollector(std::unique_ptr<ProcessOutput> output)
      : output_(std::move(output)), thread_([this] { collect(); }) {}
  ~OutputCollector() { thread_.join(); }
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;

  // True when every writer closed its end within timeout.
  bool wait_for_end(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    while (!ended_ && ended_cv_.wait_until(mutex_, deadline)) {
    }
    return ended_;
  }
  std::string text() {
    MutexLock lock(mutex_);
    return text_;
  }

 private:
  void collect() {
    set_thread_name("print-output");
    try {
      for (std::string part; !(part = output_->read_some()).empty();) {
        MutexLock lock(mutex_);
        text_ += part;
      }
    } catch (const std::exception&) {
      // A read error ends the output early; the exit code still tells the outcome.
    }
    MutexLock lock(mutex_);
    ended_ = true;
    ended_cv_.notify_all();
  }

  std::unique_ptr<ProcessOutput> output_;
  Mutex mutex_;
  CondVar ended_cv_;
  std::string text_ GUARDED_BY(mutex_);
  bool ended_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace

std::string platform_print(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw std::invalid_argument("platform_print: empty argument list");
  const std::string program = find_on_path(argv[0]);
  if (program.empty()) throw std::runtime_error("Cannot start '" + argv[0] + "': No such file or directory");
  SupervisedCommand command;
  command.argv = argv;
  command.argv[0] = program;
  StartedProcess started = start_supervised(command);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = false;
  {
    OutputCollector output(std::move(started.output));
    if (!output.wait_for_end(timeout)) {
      started.process->kill();  // its whole group, so the pipe closes and the collector ends
    } else {
      // The output closes as the child exits; collecting its exit follows within moments.
      while (!(ended = started.process->has_exited()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!ended) started.process->kill();
    }
    std::string text = trimmed(output.text());
    // The program names itself by the path it was started from; its messages read as with a shell.
    for (size_t at = text.find(program); program != argv[0] && at != std::string::npos;
         at = text.find(program, at))
      text.replace(at, program.size(), argv[0]);
    if (!ended)
      throw std::runtime_error(
          "'" + argv[0] + "' did not answer within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s" +
          (text.empty() ? "" : ": " + text));
    const std::optional<int> code = started.process->exit_code();
    if (code == 0) return text;
    if (!text.empty()) throw std::runtime_error(text);
    throw std::runtime_error("'" + argv[0] + "' failed with exit status " +
                             (code ? std::to_string(*code) : std::string("unknown")));
  }
}

std::optional<int> platform_spooler_job_id(const std::string& hand_off_output) {
  static const std::regex REQUEST_ID(R"(request id is \S*-([0-9]{1,9}) )");
  std::smatch m;
  if (!std::regex_search(hand_off_output, m, REQUEST_ID)) return std::nullopt;
  return std::stoi(m[1].str());
}

std::optional<int> newest_job_named(const std::vector<ListedJob>& jobs, const std::string& title,
                                    const std::function<std::optional<std::string>(int)>& name_of) {
  std::optional<int> found;
  std::vector<int> unnamed;
  for (const ListedJob& job : jobs) {
    if (!job.name)
      unnamed.push_back(job.id);
    else if (*job.name == title && (!found || job.id > *found))
      found = job.id;
  }
  std::sort(unnamed.rbegin(), unnamed.rend());
  for (const int id : unnamed) {
    if (found && id < *found) break;
    if (name_of(id) == title) return id;
  }
  return found;
}

}  // namespace tintora
