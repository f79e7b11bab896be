// A job's JSON for the pages: every stored value under its column's name, as it is stored. Part of the job
// store (core/job_manager), the one place besides it that knows the columns.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/job.h"

namespace tintora {

/// The keys a job's JSON gets with these values when its row lacks the column at all (an older table).
const std::vector<std::pair<std::string, nlohmann::json>>& missing_column_defaults();

/// The job as a map from column name to its stored value (text, integer, real or null); a row without the
/// column customer_phone, source or cost at all (an older table) gets null, "LOCAL" or 0 under that key.
/// A job the store did not read has an empty map.
nlohmann::json job_json(const Job& job);

/// Writes jobs as the compact JSON of job_json (keys in order, UTF-8 as it is, invalid bytes replaced),
/// without passing through a document per job. One writer per result: it works out the key order once
/// from the result's shared column list.
class JobJsonWriter {
 public:
  /// extra: an object whose members follow the job's stored values (facts worked out beside them).
  void append(std::string& out, const Job& job, const nlohmann::json& extra = nlohmann::json::object());

 private:
  struct Key {
    std::string name;
    int column;  ///< -1: the fallback of a column the table lacks
    nlohmann::json fallback;
  };
  const std::vector<std::string>* planned_for_ = nullptr;
  std::vector<Key> keys_;
};

/// Appends a JSON text value: quotes, escapes, UTF-8 as it is (invalid bytes replaced).
void append_json_string(std::string& out, const std::string& text);

}  // namespace tintora
