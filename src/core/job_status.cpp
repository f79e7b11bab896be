/*
 * Translates between JobStatus and its stored text in both directions from one table, so the two
 * functions cannot disagree on a spelling.
 */
#include "core/job_status.h"

#include <utility>

namespace tintora {
namespace {

// A new enumerator needs a row here, or its status_text would be empty.
constexpr std::pair<JobStatus, const char*> TEXTS[] = {
    {JobStatus::pending_approval, "PENDING_APPROVAL"},
    {JobStatus::pending, "PENDING"},
    {JobStatus::queued, "QUEUED"},
    {JobStatus::printing, "PRINTING"},
    {JobStatus::completed, "COMPLETED"},
    {JobStatus::failed, "FAILED"},
    {JobStatus::rejected, "REJECTED"},
};

}  // namespace

const char* status_text(JobStatus status) {
  for (const auto& [s, text] : TEXTS)
    if (s == status) return text;
  return "";  // unreachable: every enumerator has its row
}

std::optional<JobStatus> job_status_of(std::string_view text) {
  for (const auto& [s, t] : TEXTS)
    if (text == t) return s;
  return std::nullopt;
}

}  // namespace tintora
