/*
 * Turns a job's stored row into JSON with the stored types kept. job_json builds a document, while
 * JobJsonWriter::append writes the same members straight into a string. Both take the values for
 * absent columns from missing_column_defaults. The writer plans its keys from a row's column list
 * and reuses the plan while the next row points to that same list.
 */
#include "core/job_json.h"

#include <algorithm>
#include <charconv>
#include <variant>

#include "database/db.h"

namespace tintora {
namespace {

using nlohmann::json;

void append_value(std::string& out, const DbValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    append_json_string(out, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // The longest 64-bit number, -9223372036854775808, takes 20 characters, so to_chars always has
    // room.
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, *i).ptr);
  } else if (const auto* d = std::get_if<double>(&value)) {
    out += json(*d).dump();  // the same number text as every other answer
  } else {
    out += "null";
  }
}

}  // namespace

const std::vector<std::pair<std::string, json>>& missing_column_defaults() {
  // An older jobs table may lack these columns; the page and its scripts rely on each key being there.
  static const std::vector<std::pair<std::string, json>> defaults = {
      {"customer_phone", nullptr},
      {"source", "LOCAL"},
      {"cost", 0},
  };
  return defaults;
}

json job_json(const Job& job) {
  json out = json::object();
  if (!job.stored) return out;
  for (const auto& [column, value] : job.stored->to_map())
    out[column] = std::visit([](const auto& v) { return json(v); }, value);
  // Only an absent column gets its fallback; a stored NULL stays null.
  for (const auto& [column, fallback] : missing_column_defaults())
    if (!job.stored->has(column)) out[column] = fallback;
  return out;
}

void JobJsonWriter::append(std::string& out, const Job& job, const json& extra) {
  static const Row no_row(std::vector<std::string>{}, {});
  const Row& row = job.stored ? *job.stored : no_row;
  // The list is compared by address, not by content, so a writer must not outlive the result whose
  // rows share it.
  if (planned_for_ != &row.columns()) {
    planned_for_ = &row.columns();
    keys_.clear();
    const auto& columns = row.columns();
    for (size_t i = 0; i < columns.size(); ++i) {
      const bool seen =
          std::any_of(keys_.begin(), keys_.end(), [&](const Key& k) { return k.name == columns[i]; });
      if (!seen) keys_.push_back({columns[i], static_cast<int>(i), nullptr});  // the first of equal names
    }
    if (job.stored)
      for (const auto& [name, fallback] : missing_column_defaults())
        if (!row.has(name)) keys_.push_back({name, -1, fallback});
    // json objects keep their keys sorted, so sorting here gives the member order of job_json.
    std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) { return a.name < b.name; });
  }
  out += '{';
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, keys_[i].name);
    out += ':';
    if (keys_[i].column < 0) {
      out += keys_[i].fallback.dump();
    } else {
      append_value(out, row[static_cast<size_t>(keys_[i].column)]);
    }
  }
  // With no row there are no keys, and the first extra member must come without a comma.
  bool first = keys_.empty();
  for (const auto& [key, value] : extra.items()) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':' + value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  out += '}';
}

void append_json_string(std::string& out, const std::string& text) {
  const bool plain_ascii = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  // Text that needs no escape is copied as it is, which spares building a json value.
  if (plain_ascii) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tintora
