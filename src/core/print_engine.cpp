#include "core/print_engine.h"

#include <thread>
#include <utility>

#include "base/errors.h"
#include "base/logging.h"
#include "core/job_manager.h"
#include "core/render_engine.h"
#include "platform/threads.h"
#include "services/printer_service.h"

namespace tintora {
namespace {

using nlohmann::json;

// Copies must be a whole number: a job must never print an amount nobody chose.
int copies_of(const Job& job) {
  const WholeSetting& copies = job.settings.copies;
  if (!copies.value || *copies.value != static_cast<int>(*copies.value))
    throw std::runtime_error("Invalid copies value: " + copies.text);
  return static_cast<int>(*copies.value);
}

// A failure of the job: the message for the log (what()) and the owner's words for the job's row.
class JobFailure : public std::runtime_error {
 public:
  JobFailure(const std::string& what, std::string reason)
      : std::runtime_error(what), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// One step of a print; its failure carries the owner's words, made from its message by words.
template <class Step, class Words>
auto in_step(Step&& step, Words&& words) {
  try {
    return step();
  } catch (const JobFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw JobFailure(e.what(), words(std::string(e.what())));
  }
}

std::string settings_reason(const std::string& what) {
  return "The job's settings cannot be printed (" + what +
         "): correct them in the job's view, then approve it again";
}

std::string document_reason(const std::string& what) {
  if (what == MISSING_FILES_MESSAGE) return what;
  return "The documents could not be made ready for printing (" + what +
         "): look at them in the job's view; the customer may need to send them again";
}

std::string refused_reason(const std::string& printer, const std::string& what) {
  return "The printer " + printer + " refused the job (" + what +
         "): check the printer, or choose another on the dashboard, then approve the job again";
}

// The owner's words for a failure that came with none.
std::string reason_of(const std::exception& e) {
  if (const auto* failure = dynamic_cast<const JobFailure*>(&e)) return failure->reason();
  return std::string("Printing stopped (") + e.what() + "): approve the job to print it again";
}

}  // namespace

PrintEngineDeps real_print_engine_deps() {
  PrintEngineDeps deps;
  deps.render = [](const std::string& job_id, const std::vector<std::string>& files, const json& pages,
                   const std::string& duplex, int pages_per_sheet) {
    // A plain answer instead of the renderer's open error when the files went away (removed by hand).
    if (!missing_files(files).empty()) throw std::runtime_error(MISSING_FILES_MESSAGE);
    return render_printed_pdf(job_id, files, pages, duplex, pages_per_sheet);
  };
  deps.print = [](const std::string& pdf, const std::string& printer, int copies, const std::string& duplex,
                  const std::string& color_mode, const std::string& title) {
    return print_pdf_to_printer(pdf, printer, copies, duplex, color_mode, title);
  };
  deps.find_job = find_spooler_job;
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  deps.next_job = [](QueueManager& queue) { return queue.wait_for_head(); };
  return deps;
}

PrintEngine::PrintEngine(QueueManager& queue, Lifecycle& lifecycle, PrintEngineDeps deps,
                         RoomPrinters printers)
    : queue_(queue), lifecycle_(lifecycle), printers_(std::move(printers)), deps_(std::move(deps)) {}

void PrintEngine::start() {
  if (running_.exchange(true)) return;
  std::thread([this] { run(); }).detach();
}

void PrintEngine::run() {
  set_thread_name("print-engine");
  for (;;) {
    const std::optional<std::string> head = deps_.next_job(queue_);
    try {
      process_job(*head);
    } catch (...) {
      // A database failure outside the print itself: the job keeps the last status the database took and
      // leaves the queue (the owner can approve it again); the worker goes on with the next one.
      log_error("Print engine could not process job " + *head + ": " +
                describe_error(std::current_exception()).message);
      MutexLock guard(print_lock_);
      remove_from_queue(*head);
    }
  }
}

void PrintEngine::remove_from_queue(const std::string& job_id) {
  queue_.remove(job_id);
}

void PrintEngine::process_job(const std::string& job_id) {
  MutexLock guard(print_lock_);
  const auto job = get_job(job_id);
  if (!job) {
    remove_from_queue(job_id);
    return;
  }
  if (job->status != JobStatus::queued) {
    console("Skipping job - invalid state");
    remove_from_queue(job_id);
    return;
  }
  lifecycle_.start_printing(job_id);
  std::optional<FollowedJob> handed_off;
  try {
    handed_off = print_job(job_id);
  } catch (const std::exception& e) {
    // Out of the queue before the status leaves "PRINTING" (here and below): an approval in between would
    // find the job still queued, add nothing, and leave it "QUEUED" with no place in the queue.
    remove_from_queue(job_id);
    close_unanswered_hand_off(job_id);
    lifecycle_.fail(job_id, reason_of(e));
    console(std::string("Print error: ") + e.what());
    return;
  }
  if (handed_off) {
    // The spooler has it: "COMPLETED" and the revenue wait for its word, and the next job goes meanwhile.
    open_hand_off(job_id, handed_off->spooler_job_id, handed_off->printer);
    remove_from_queue(job_id);
    deps_.follow(std::move(*handed_off));
    return;
  }
  remove_from_queue(job_id);
  close_unanswered_hand_off(job_id);
  // Booked from the row as it is now: a settings change during the print counts; a deleted row books nothing.
  lifecycle_.settle(job_id);
}

// Reading the job, rendering, the printer, the hand-off and, without a spooler id, the count: a failure here
// is the job's failure. Returns the job for the follower when the spooler gave an id.
std::optional<FollowedJob> PrintEngine::print_job(const std::string& job_id) {
  const auto job = get_job(job_id);
  if (!job) throw std::runtime_error("Job " + job_id + " was deleted");
  const std::string& duplex = job->settings.duplex;
  const std::string& color_mode = job->settings.color_mode;
  const int copies = in_step([&] { return copies_of(*job); }, settings_reason);
  const int per_sheet =
      in_step([&] { return pages_per_sheet_of(job->settings.pages_per_sheet); }, settings_reason);

  const PrintedDocument output = in_step(
      [&] { return deps_.render(job_id, job->paths(), job->settings.selected_pages, duplex, per_sheet); },
      document_reason);
  console("Generated output: " + output.path);
  store_printed_sides(job_id, static_cast<std::int64_t>(output.sides) * copies);
  const int sheets = sheets_per_copy(output.sides, duplex);
  const auto printer = printers_.for_mode(color_mode);
  if (!printer) {
    console("No printer configured.");
    throw JobFailure("Printer not configured",
                     "No printer is chosen: choose the main printer on the dashboard, then approve the job "
                     "again");
  }
  console("Sending to printer: " + *printer);
  // Recorded first: a server killed during the hand-off then asks the spooler instead of guessing.
  begin_hand_off(job_id, *printer);
  std::optional<int> spooler_job;
  try {
    spooler_job = hand_off(job_id, output.path, *printer, copies, duplex, color_mode);
  } catch (const std::exception& e) {
    throw JobFailure(e.what(), refused_reason(*printer, e.what()));
  }
  if (spooler_job)
    return FollowedJob{.job_id = job_id,
                       .printer = *printer,
                       .spooler_job_id = *spooler_job,
                       .copies = copies,
                       .handed_off = std::chrono::steady_clock::now(),
                       .sheets_per_copy = sheets};
  // Copy by copy, each copy's sheets at once.
  for (int i = 1; i <= copies; ++i) {
    deps_.sleep(std::chrono::milliseconds(500));
    set_printed_sheets(job_id, static_cast<std::int64_t>(i) * sheets);
  }
  return std::nullopt;
}

// The hand-off, tried until the print system answers. After a failed call the spooler is asked for the
// job's title: it may have taken the job though the answer was lost (a time-out, a scheduler that went
// away meanwhile), and then the job is its. Only a print system that answers can refuse a job.
std::optional<int> PrintEngine::hand_off(const std::string& job_id, const std::string& pdf,
                                         const std::string& printer, int copies, const std::string& duplex,
                                         const std::string& color_mode) {
  struct Lookup {
    bool answered = false;
    std::optional<int> id;
  };
  auto look_up = [&]() -> Lookup {
    try {
      return {true, deps_.find_job(printer, job_id)};
    } catch (const std::exception&) {
      return {};
    }
  };
  bool waiting = false;
  auto stop_waiting = [&] {
    if (!std::exchange(waiting, false)) return;
    deps_.set_waiting(job_id, false);
    log_info("The print system answers again: handing job " + job_id + " to " + printer);
  };
  for (bool first = true;; first = false) {
    if (!first) {
      deps_.sleep(PRINT_SYSTEM_RETRY);
      const Lookup earlier = look_up();
      if (!earlier.answered) continue;
      stop_waiting();
      if (earlier.id) return earlier.id;
    }
    std::exception_ptr refusal;
    try {
      const std::optional<int> id =
          deps_.print(pdf, printer, copies, duplex, color_mode, spooler_job_title(job_id));
      stop_waiting();
      return id;
    } catch (const std::exception&) {
      refusal = std::current_exception();
    }
    const Lookup after = look_up();
    if (after.id) {
      stop_waiting();
      return after.id;
    }
    if (after.answered) {
      stop_waiting();
      std::rethrow_exception(refusal);
    }
    if (!waiting) {
      waiting = true;
      deps_.set_waiting(job_id, true);
      log_warning("Job " + job_id + " is waiting for the print system: " + describe_error(refusal).message);
      console("Job " + job_id + " waits for the print system");
    }
  }
}

}  // namespace tintora
