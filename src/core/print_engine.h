// The print engine: the one worker that takes queued jobs one at a time, renders them, hands them to the
// printer, counts the copies off and books the revenue.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/queue_manager.h"

namespace tintora {

/// What the engine calls outside itself; tests put fakes in (the defaults are the real ones).
struct PrintEngineDeps {
  std::function<std::string(const std::string& job_id, const std::vector<std::string>& file_paths,
                            const nlohmann::json& selected_pages_map, const std::string& duplex)>
      render;
  std::function<void(const std::string& pdf_path, const std::string& printer, int copies,
                     const std::string& duplex, const std::string& color_mode)>
      print;
  std::function<void(const std::string& job_id, const std::string& status)> post_status;
  std::function<void(std::chrono::milliseconds)> sleep;
};

/// The real renderer, printer hand-off, cloud post and sleep.
PrintEngineDeps real_print_engine_deps();

/// The printer for a job: the colour printer for exactly "COLOR" when one is set, else the main printer;
/// no value when the chosen name is missing or empty.
std::optional<std::string> choose_printer(const std::string& color_mode,
                                          const std::optional<std::string>& main,
                                          const std::optional<std::string>& color);

/// Lock order: print_lock, then the queue's lock, then db_lock. The queue's lock is held only to look at the
/// head and to remove an entry, never while the engine calls the database.
class PrintEngine {
 public:
  explicit PrintEngine(QueueManager& queue, PrintEngineDeps deps = real_print_engine_deps());

  /// Starts run() on a background thread the first time; later calls do nothing.
  void start();

  /// The worker loop: prints the head of the queue, or looks again after a second when it is empty.
  /// Survives every failure of a job (the job leaves the queue). Never returns.
  [[noreturn]] void run();

  /// Carries one job from "QUEUED" to "COMPLETED" or "FAILED" (or skips it), holding print_lock, and ends
  /// with the identifier out of the queue. Throws only what the database throws outside the rendering,
  /// hand-off and count; the job's entry then stays for run(), which takes it out.
  void process_job(const std::string& job_id);

  QueueManager& queue_manager;
  std::mutex print_lock;  ///< held for the whole processing of one job
  std::atomic<bool> is_running{false};

 private:
  void remove_from_queue(const std::string& job_id);
  void print_job(const std::string& job_id);
  PrintEngineDeps deps_;
};

}  // namespace tintora
