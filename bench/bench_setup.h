// What the print benches share: a throw-away installation with the server's schema and a PDF to print, and
// jobs of the bench's own customer.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/config.h"
#include "base/sample_pdf.h"
#include "core/job_manager.h"
#include "database/db.h"
#include "database/migrate.h"
#include "database/models.h"

namespace tintora::bench {

/// The source tree's migrations, which the bench programs run from the build folder.
inline const std::filesystem::path SOURCE_MIGRATIONS = TINTORA_SOURCE_MIGRATIONS;

/// An empty installation in the temporary folder, named after the bench and this process: paths() points
/// into it (its output and uploads folders exist), the cloud URL is refused at once, and its database is
/// made as the server makes it at start-up: the base tables, then every migration of migrations.
inline std::filesystem::path fresh_installation(const std::string& name,
                                                const std::filesystem::path& migrations = SOURCE_MIGRATIONS) {
  const auto base =
      std::filesystem::temp_directory_path() / ("tintora-" + name + "-" + std::to_string(::getpid()));
  set_paths(paths_for_base(base));
  std::filesystem::create_directories(output_dir());
  std::filesystem::create_directories(uploads_dir());
  Config c;
  c.cloud_url = "http://127.0.0.1:9";  // discard port: refused at once
  set_config(c);
  create_tables();
  // A missing folder would leave the base tables only, which no server runs on.
  if (get_available_migrations(migrations).empty())
    throw std::runtime_error("no migrations in " + migrations.string());
  run_pending_migrations(migrations);
  return base;
}

/// A PDF of pages text pages, uploaded under file_name.
inline std::filesystem::path uploaded_pdf(const std::string& file_name, int pages) {
  const auto pdf = uploads_dir() / file_name;
  std::ofstream(pdf, std::ios::binary) << test_support::text_pdf(pages);
  return pdf;
}

/// A new local job of the bench's customer for pdf; returns its identifier.
inline std::string create_bench_job(const std::filesystem::path& pdf, int copies = 1) {
  NewJob job;
  job.customer_name = "Bench";
  job.source = JobSource::local;
  job.file_paths = {pdf.string()};
  job.copies = copies;
  return create_job(job);
}

}  // namespace tintora::bench
