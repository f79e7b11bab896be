// Cloud job intake: jobs placed online are listed by the cloud service, downloaded into the uploads folder
// and inserted with their settings, by a poller every 3 seconds and by the dashboard's fetch on demand.
// Without a cloud address (cloud_url) nothing is polled. A cloud that does not answer is asked less often,
// at most once a minute. All lines but the one that says there is no cloud go to the console (standard
// output).
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tintora {

class PrintRooms;

constexpr long CLOUD_LIST_TIMEOUT_POLLER_MS = 5000;
constexpr long CLOUD_LIST_TIMEOUT_ADMIN_MS = 10000;
constexpr long CLOUD_DOWNLOAD_TIMEOUT_MS = 20000;
constexpr std::chrono::seconds POLL_INTERVAL{3};
constexpr std::chrono::seconds NO_SHOP_PAUSE{5};
constexpr std::chrono::seconds MAX_POLL_PAUSE{60};

/// The cloud answered the job list with another status than 200.
class CloudListError : public std::runtime_error {
 public:
  explicit CloudListError(long status)
      : std::runtime_error("Cloud returned non-200 status"), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

/// Imports one job object of the cloud's list: skipped when a job of its identifier exists; abandoned, with
/// the console line "File download failed: <url> <detail>", when a file cannot be downloaded, and with
/// "Cloud file refused: <url>: <why, in plain words>" when the intake (core/intake.h) refuses a downloaded
/// file, which is removed (a photo or document becomes the PDF the job prints, as on every channel);
/// otherwise inserted, reported "RECEIVED_BY_SHOP" and, with auto-approve on, queued in its room and
/// reported "QUEUED" (its room's lifecycle receives it). An abandoned job is imported again in a later
/// cycle.
/// Imports are exclusive (one import lock, taken before the queue's and the database's locks), so the
/// poller and the admin fetch never write one job's files at once. Throws for a job object that lacks a
/// required member or holds a value of the wrong kind, and for database and queue failures.
void download_and_insert(const nlohmann::json& job, PrintRooms& rooms);

/// Asks the cloud for the shop's jobs and imports each in order; returns how many the answer listed,
/// skipped ones included. Throws CloudListError for a non-200 answer, HttpError when there is no answer,
/// std::runtime_error for an answer that is not a JSON object, and what download_and_insert throws.
std::size_t import_cloud_jobs(const std::string& shop_id, long timeout_ms, PrintRooms& rooms);

/// What the poller knows of the cloud between cycles.
struct CloudContact {
  int unanswered = 0;  // cycles in a row that got no answer
};

/// The pause after `unanswered` cycles in a row without an answer: POLL_INTERVAL after an answer, then
/// doubled each time, at most MAX_POLL_PAUSE. Never throws.
std::chrono::seconds poll_pause(int unanswered);

/// One cycle of the poller; returns how long to wait before the next one. A cycle without an answer (no
/// connection, a time-out) is said once, when the cloud stops answering ("Cloud polling error: ... asking
/// less often"), and once when it answers again; the cycles between are quiet. Never throws.
std::chrono::seconds poll_cycle(CloudContact& contact, PrintRooms& rooms);

/// The poller loop: poll_cycle and its pause, forever. Body of the cloud poller thread. Without a cloud
/// address it logs one INFO line and returns at once.
void poll_cloud(PrintRooms& rooms);

}  // namespace tintora
