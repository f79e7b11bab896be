// What a person reads of a job's files: their names as the customer sent them, and whether they are still
// there. Shared by the console and the customer's routes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/job_manager.h"

namespace tintora {

/// True when the stored file list (JSON text; null or empty is an empty list) names at least one entry
/// and every entry exists on disk. A text that is no JSON array of texts gives false. Never throws.
bool files_exist(const std::optional<std::string>& file_paths);

/// "Ann.pdf" of ".../uploads/<uuid>_Ann.pdf" or of the WhatsApp bridge's ".../<yyyymmdd-hhmmss>_<8
/// hex>_Ann.pdf": the last path component without the prefix that makes stored names unique.
std::string display_file_name(const std::string& stored_path);

/// The names a person reads for a job's files, in file-list order: those of the files the customer sent
/// (original_file_paths, when it lists one per file), so a photo is not shown as "converted.pdf"; else
/// those of file_paths. Never throws.
std::vector<std::string> customer_file_names(const Row& job);

}  // namespace tintora
