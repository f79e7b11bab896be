// A job as the job store (core/job_manager) hands it out: typed settings, its source, its files with the
// names a person reads. Only the store knows the columns; it builds a Job from a row and keeps that row's
// values for the job's JSON (core/job_json), so the pages see each value exactly as it is stored.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/job_status.h"

namespace tintora {

class Row;

/// A whole-number setting as the customer's page sent it: its value when the store holds a whole number
/// (a whole real counts), else none; text is the stored value's text ("NULL" when none is stored).
struct WholeSetting {
  std::optional<std::int64_t> value;
  std::string text = "NULL";
};

/// How the job prints. Values are as the customer's page or the cloud sent them; the store keeps them
/// unchecked, so the printer's code decides what a bad one means.
struct PrintSettings {
  WholeSetting copies;
  WholeSetting pages_per_sheet;
  std::string duplex;      ///< "DOUBLE" prints both sides; "" when none is stored
  std::string color_mode;  ///< "COLOR" or "BW"; "" when none is stored
  /// File index (as text) to the pages chosen of it, or false for a file left out (file_left_out); {}
  /// when none is stored (empty or null). A stored value that is no JSON object is kept as it is
  /// (discarded when it is no JSON at all), for the renderer to refuse.
  nlohmann::json selected_pages = nlohmann::json::object();
  std::optional<double> cost;  ///< the customer's figure; no value when none or no number is stored
};

/// One of the job's files.
struct JobFile {
  std::string path;          ///< the stored file that is printed (a converted PDF for photos and documents)
  std::string display_name;  ///< what a person reads: the name of the file as the customer sent it
};

/// A job as stored. A plain value, safe to copy between threads.
struct Job {
  std::string id;
  std::string customer_name;                  ///< "" when none is stored
  std::optional<std::string> customer_phone;  ///< WhatsApp orders
  std::optional<JobSource> source;            ///< no value for a text that is none of JobSource's
  std::optional<JobStatus> status;            ///< no value for a text that is none of JobStatus's
  PrintSettings settings;
  std::vector<JobFile> files;
  /// False when the stored file list is no JSON array of texts (then files is empty).
  bool file_list_readable = true;
  std::string created_at, updated_at;          ///< UTC text as utc_timestamp writes it
  std::optional<std::string> spooler_printer;  ///< the printer of the job's last hand-off
  std::optional<double> shop_cost;             ///< the shop's own figure of the cost
  std::string payment_mode;                    ///< "CASH", "UPI", "CARD", "ONLINE"; "" when none is stored
  std::optional<std::string> paid_at;          ///< UTC text; no value while the job is unpaid
  bool file_deleted = false;                   ///< its documents were deleted after it finished
  std::optional<std::string> failure_reason;   ///< why a "FAILED" job failed, in the owner's words

  /// The stored paths of the files, in list order.
  std::vector<std::string> paths() const;
  /// The stored paths as a JSON list for the quote; null when the stored list cannot be read.
  nlohmann::json path_list() const;
  /// The files' display names, in list order.
  std::vector<std::string> file_names() const;

  /// The row the job was read from, for core/job_json only.
  std::shared_ptr<const Row> stored;
};

/// True when a file's entry in a page selection map leaves the whole file out: false. A missing entry,
/// null and an empty list still mean every page, so a selection never says "no page" by accident.
inline bool file_left_out(const nlohmann::json& pages) {
  return pages.is_boolean() && !pages.get<bool>();
}

/// A walk-in or app order whose customer has not sent it to print yet: still as the upload left it
/// (waiting, its settings never stored, so updated_at is still created_at). Such orders are no work for
/// the owner yet; the pages read this answer from the job's JSON ("not_sent").
bool is_unsent_order(const Job& job);

/// True when the job lists at least one file and every one exists on disk. Never throws.
bool files_exist(const Job& job);

/// "Ann.pdf" of ".../uploads/<uuid>_Ann.pdf" or of the WhatsApp bridge's ".../<yyyymmdd-hhmmss>_<8
/// hex>_Ann.pdf": the last path component without the prefix that makes stored names unique.
std::string display_file_name(const std::string& stored_path);

}  // namespace tintora
