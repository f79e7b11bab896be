// What the print benches share: a throw-away installation with the job tables and a PDF to print, and jobs
// of the bench's own customer.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/config.h"
#include "base/sample_pdf.h"
#include "core/job_manager.h"
#include "database/db.h"
#include "database/models.h"

namespace tintora::bench {

/// An empty installation in the temporary folder, named after the bench and this process: paths() points
/// into it (its output and uploads folders exist), the cloud URL is refused at once, the base tables exist.
inline std::filesystem::path fresh_installation(const std::string& name) {
  const auto base =
      std::filesystem::temp_directory_path() / ("tintora-" + name + "-" + std::to_string(::getpid()));
  set_paths(paths_for_base(base));
  std::filesystem::create_directories(output_dir());
  std::filesystem::create_directories(uploads_dir());
  Config c;
  c.cloud_url = "http://127.0.0.1:9";  // discard port: refused at once
  set_config(c);
  create_tables();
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
