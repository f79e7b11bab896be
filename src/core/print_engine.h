// The print engine: the one worker that takes queued jobs one at a time, renders them, hands them to the
// printer, counts the copies off and books the revenue.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/lifecycle.h"
#include "core/print_follower.h"
#include "core/queue_manager.h"
#include "core/render_engine.h"
#include "core/room_printers.h"

namespace tintora {

/// What the engine calls outside itself; tests put fakes in (the defaults are the real ones).
struct PrintEngineDeps {
  std::function<PrintedDocument(const std::string& job_id, const std::vector<std::string>& file_paths,
                                const nlohmann::json& selected_pages_map, const std::string& duplex,
                                int pages_per_sheet)>
      render;
  /// Hands off and returns the spooler's job id when it gives one; throws when the hand-off is refused.
  /// title names the spooler's job (spooler_job_title).
  std::function<std::optional<int>(const std::string& pdf_path, const std::string& printer, int copies,
                                   const std::string& duplex, const std::string& color_mode,
                                   const std::string& title)>
      print;
  /// The spooler's id of the job's titled spooler job; throws when the print system cannot be asked.
  std::function<std::optional<int>(const std::string& printer, const std::string& job_id)> find_job;
  /// Marks the job as waiting for the print system, or no longer (the follower shows it).
  std::function<void(const std::string& job_id, bool waiting)> set_waiting;
  std::function<void(std::chrono::milliseconds)> sleep;
  /// Takes over a job the spooler accepted, until the spooler settles it.
  std::function<void(FollowedJob job)> follow;
  /// Blocks until the queue has a head and returns it (left in the queue).
  std::function<std::string(QueueManager& queue)> next_job;
};

/// The real renderer, printer hand-off, sleep and the queue's wait; follow and set_waiting are left to
/// the room, which gives its own follower.
PrintEngineDeps real_print_engine_deps();

/// How often a hand-off that found the print system down is tried again.
constexpr std::chrono::seconds PRINT_SYSTEM_RETRY{2};

/// Lock order: the print lock, then a job's transition lock, then the queue's lock, then db_lock; the
/// follower's lock is taken inside the print lock (to hand a job over) and holds no other lock. The print
/// lock is private and held for the whole processing of one job; the engine reaches the queue only through
/// its calls.
class PrintEngine {
 public:
  /// Its statuses change through lifecycle, whose queue is queue; it prints on printers.
  PrintEngine(QueueManager& queue, Lifecycle& lifecycle, PrintEngineDeps deps = real_print_engine_deps(),
              RoomPrinters printers = {});

  /// Starts run() on a background thread the first time; later calls do nothing.
  void start();

  /// The worker loop: prints the head of the queue, or sleeps until add_to_queue wakes it when it is empty.
  /// Survives every failure of a job (the job leaves the queue). Never returns.
  [[noreturn]] void run();

  /// Carries one job from "QUEUED" to "PRINTING" and hands it off, holding the print lock, and ends with the
  /// identifier out of the queue. The hand-off is recorded before the spooler is called, and the spooler's
  /// job carries the job id in its title, so that a restart can ask the spooler whether it has it. A job
  /// the spooler accepted with a job id stays "PRINTING" and goes to the follower, which settles it;
  /// without an id (Windows) the copies are counted off and the job completes here. A refused hand-off
  /// whose job the spooler does not have, a render failure or no printer ends it "FAILED"; while the print
  /// system does not answer, the job waits for it (tried again every PRINT_SYSTEM_RETRY, the next jobs
  /// behind it) and goes out when it answers. Throws only what the
  /// database throws outside the rendering, hand-off and count; the job's entry then stays for run(),
  /// which takes it out.
  void process_job(const std::string& job_id) EXCLUDES(print_lock_);

 private:
  void remove_from_queue(const std::string& job_id) REQUIRES(print_lock_);
  std::optional<FollowedJob> print_job(const std::string& job_id) REQUIRES(print_lock_);
  std::optional<int> hand_off(const std::string& job_id, const std::string& pdf, const std::string& printer,
                              int copies, const std::string& duplex, const std::string& color_mode)
      REQUIRES(print_lock_);

  QueueManager& queue_;
  Lifecycle& lifecycle_;
  const RoomPrinters printers_;
  Mutex print_lock_;  ///< held for the whole processing of one job
  std::atomic<bool> running_{false};
  PrintEngineDeps deps_;
};

}  // namespace tintora
