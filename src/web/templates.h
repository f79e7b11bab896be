// HTML page templates (mustache) read from the installed templates folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/mutex.h"

namespace tintora {

/// The templates of one folder, each read and parsed once, on first use, then kept.
/// Every {{value}} is HTML-escaped. A partial {{> name}} is the file of that name in the same folder.
/// Safe from any thread.
class Templates {
 public:
  explicit Templates(std::filesystem::path dir);
  ~Templates();

  /// The page rendered with data, a JSON object: strings as text, integers in decimal, floating-point
  /// numbers as their shortest exact decimal with at least one fraction digit ("2.0", "2.5"; format
  /// prices yourself when they need another form), booleans and null for sections
  /// ({{#x}} ... {{/x}}), arrays as lists, objects as nested contexts.
  /// Throws std::runtime_error naming the template when it or one of its partials is missing, cannot be
  /// read or is not a valid template.
  std::string render(const std::string& name, const nlohmann::json& data) const;

 private:
  struct Entry;
  const Entry& entry(const std::string& name) const;

  std::filesystem::path dir_;
  mutable Mutex mutex_;
  mutable std::map<std::string, std::unique_ptr<Entry>> cache_ GUARDED_BY(mutex_);  ///< never shrinks
};

}  // namespace tintora
