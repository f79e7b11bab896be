// print_engine_overhead [JOBS]: the print engine's own cost per job, measured in-process over JOBS (default
// 20) queued 10-page jobs: reading and writing the job, rendering the final document, the printer choice,
// the status posts (to a closed loopback port, answered at once) and the revenue. The engine's half-second
// pause per copy and the printer program are left out: the hand-off is a no-op and the pause returns at once.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/config.h"
#include "bench_setup.h"
#include "cloud/cloud_sync.h"
#include "core/job_manager.h"
#include "core/lifecycle.h"
#include "core/print_engine.h"
#include "core/queue_manager.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"

using namespace tintora;

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 20;
  const auto base = bench::fresh_installation("engine-bench");
  set_setting("selected_printer", "Bench_Printer");
  const auto pdf = bench::uploaded_pdf("ten.pdf", 10);

  QueueManager queue;
  PrintEngineDeps deps = real_print_engine_deps();
  deps.print = [](const std::string&, const std::string&, int, const std::string&, const std::string&,
                  const std::string&) {
    return std::optional<int>();  // no spooler id: the engine counts off and completes itself
  };
  deps.sleep = [](std::chrono::milliseconds) {};
  Lifecycle lifecycle(queue_lifecycle_deps(queue, update_cloud_status));
  PrintEngine engine(queue, lifecycle, deps);
  std::freopen("/dev/null", "w", stdout);  // the engine's console lines

  double total_ms = 0;
  for (int i = 0; i < jobs; ++i) {
    const std::string id = bench::create_bench_job(pdf, 2);
    lifecycle.approve(id);
    const auto start = std::chrono::steady_clock::now();
    engine.process_job(id);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  std::filesystem::remove_all(base);
  std::cerr << "print engine overhead per 10-page job: " << total_ms / jobs
            << " ms (target <= 50 ms); ratio to the "
            << "target: " << total_ms / jobs / 50.0 << "\n";
  return total_ms / jobs <= 50.0 ? 0 : 1;
}
