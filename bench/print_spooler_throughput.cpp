// print_spooler_throughput [JOBS [MIGRATIONS]]: JOBS (default 50) queued one-page jobs through the real print
// engine, the real hand-off (lp) and the print follower to the CUPS server that CUPS_SERVER names, timed from the
// first addition to the last "COMPLETED". Prints jobs per minute against the count-off's own floor (half a second
// per copy: 120 one-copy jobs a minute), the engine's time per hand-off, and the time to settle.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "base/config.h"
#include "base/logging.h"
#include "bench_setup.h"
#include "core/job_manager.h"
#include "core/print_room.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"

using namespace tintora;

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 50;
  if (!std::getenv("CUPS_SERVER")) {
    std::cerr << "print_spooler_throughput: CUPS_SERVER is not set\n";
    return 2;
  }
  const auto base = bench::fresh_installation(
      "spooler-bench", argc > 2 ? std::filesystem::path(argv[2]) : bench::SOURCE_MIGRATIONS);
  set_setting("selected_printer", "Main_Printer");
  const auto pdf = bench::uploaded_pdf("one.pdf", 1);
  std::vector<std::string> ids;
  for (int i = 0; i < jobs; ++i) ids.push_back(bench::create_bench_job(pdf));

  std::freopen("/dev/null", "w", stdout);  // the engine's console lines
  set_log_sink([](LogLevel, const std::string&, const std::string&) {});
  // Never destroyed: its workers run until the process ends.
  PrintRoom& room = *new PrintRoom;
  QueueManager& queue = room.queue();
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& id : ids) room.lifecycle().approve(id);
  room.start();
  auto open_jobs = [] {
    return *execute_query("SELECT COUNT(*) AS n FROM jobs WHERE status NOT IN ('COMPLETED', 'FAILED')")[0]
                .integer("n");
  };
  std::chrono::steady_clock::time_point handed_off{};
  while (open_jobs() > 0) {
    if (handed_off == std::chrono::steady_clock::time_point{} && queue.get_queue_snapshot().empty())
      handed_off = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(5)) {
      std::cerr << "print_spooler_throughput: not done after 5 minutes\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto failed =
      *execute_query("SELECT COUNT(*) AS n FROM jobs WHERE status = 'FAILED'")[0].integer("n");
  const auto booked = *execute_query("SELECT COUNT(*) AS n FROM transactions")[0].integer("n");
  std::filesystem::remove_all(base);
  const double per_minute = jobs / seconds * 60.0;
  const double floor = 120.0;  // the count-off alone: 0.5 s per one-copy job
  std::cerr << jobs << " one-page jobs through CUPS: " << per_minute << " jobs/min (count-off floor " << floor
            << "); ratio to the floor: " << per_minute / floor << "; engine hand-off per job "
            << std::chrono::duration<double, std::milli>(handed_off - start).count() / jobs << " ms; failed "
            << failed << ", booked " << booked << "\n";
  // The engine and the follower never stop (they end with the process): leave without destroying what
  // they use.
  std::cerr.flush();
  std::_Exit(failed == 0 && booked == jobs ? 0 : 1);
}
