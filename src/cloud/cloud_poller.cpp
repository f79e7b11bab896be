#include "cloud/cloud_poller.h"

#include <algorithm>
#include <thread>

#include "base/config.h"
#include "base/crypto.h"
#include "base/logging.h"
#include "base/paths.h"
#include "cloud/http_client.h"
#include "core/file_utils.h"
#include "core/intake.h"
#include "core/job_manager.h"
#include "core/pricing.h"
#include "core/print_room.h"
#include "core/shop_settings.h"
#include "platform/mutex.h"

namespace tintora {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One import at a time, so a job the cloud lists twice is looked up and inserted once. Taken before a
// job's transition lock, the queue's lock and db_lock.
Mutex import_lock;

// Returns a reference into job, valid as long as job is; a missing member throws with its name, so
// the console line tells which one.
const json& member(const json& job, const char* name) {
  const auto it = job.find(name);
  if (it == job.end()) throw std::runtime_error(std::string("Cloud job is missing '") + name + "'");
  return *it;
}

// The kind test runs before get<T>, which would otherwise convert between number kinds, for
// example 2.5 copies to 2.
template <typename T>
T typed(const json& job, const char* name, bool (json::*is_kind)() const noexcept, const char* kind) {
  const json& v = member(job, name);
  if (!(v.*is_kind)())
    throw std::runtime_error(std::string("Cloud job member '") + name + "' is not " + kind);
  return v.get<T>();
}

// The settings of the job object, checked before anything is downloaded.
NewJob new_cloud_job(const json& job, const std::string& job_id) {
  NewJob n;
  n.job_id = job_id;
  n.source = JobSource::cloud;
  n.paid_by = PaymentMode::online;  // the customer paid the cloud service when ordering
  const json& name = member(job, "customer_name");
  if (!name.is_null() && !name.is_string())
    throw std::runtime_error("Cloud job member 'customer_name' is not text");
  n.customer_name =
      name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>() : "Cloud User";
  n.copies = typed<std::int64_t>(job, "copies", &json::is_number_integer, "a whole number");
  n.duplex = typed<std::string>(job, "duplex", &json::is_string, "text");
  n.pages_per_sheet = typed<std::int64_t>(job, "pages_per_sheet", &json::is_number_integer, "a whole number");
  n.color_mode = typed<std::string>(job, "color_mode", &json::is_string, "text");
  n.cost = typed<double>(job, "cost", &json::is_number, "a number");
  const auto map = job.find("selected_pages_map");
  if (map != job.end() && map->is_string() && !map->get<std::string>().empty())
    n.selected_pages_map = json::parse(map->get<std::string>());
  else if (map != job.end() && map->is_object())
    n.selected_pages_map = *map;
  return n;
}

// "<uuid>_<safe name of the URL's last segment>": equal names, in one job or across jobs, never meet.
fs::path download_path(const std::string& url) {
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole text is used as the name.
  std::string name = safe_file_name(url.substr(url.rfind('/') + 1));
  if (name.empty()) name = "download";
  return uploads_dir() / (uuid4() + "_" + name);
}

// download_and_insert's work, under the lock that makes its lookup and insert one step.
void import_job(const json& job, PrintRooms& rooms) REQUIRES(import_lock) {
  const json& id = member(job, "job_id");
  if (!id.is_string() || id.get<std::string>().empty())
    throw std::runtime_error("Cloud job member 'job_id' is not a non-empty text");
  const std::string job_id = id.get<std::string>();
  if (get_job(job_id)) return;
  const auto urls = job.find("file_urls");
  if (urls == job.end() || urls->is_null() || urls->empty()) {
    console("No file URLs received for job: " + job_id);
    return;
  }
  if (!urls->is_array()) throw std::runtime_error("Cloud job member 'file_urls' is not a list");
  // Checked before any download, so a malformed job leaves no files behind.
  NewJob n = new_cloud_job(job, job_id);
  n.original_file_paths.emplace();
  long long job_pages = 0;
  for (const json& u : *urls) {
    const std::string url = u.is_string() ? u.get<std::string>() : u.dump();
    const fs::path path = download_path(url);
    try {
      if (!u.is_string()) throw std::runtime_error("not a URL");
      http_download(url, path, CLOUD_DOWNLOAD_TIMEOUT_MS);
    } catch (const std::exception& e) {
      console("File download failed: " + url + " " + e.what());
      return;
    }
    // The same checks as every other channel's: the import fails on a file the shop could not print.
    const IntakeResult taken = accept({path, utf8_text(path.filename()), ""}, job_pages);
    if (const auto* refusal = std::get_if<Refusal>(&taken)) {
      console("Cloud file refused: " + url + ": " + refusal_text(*refusal));
      // A refusal comes back in every cycle while the cloud lists the job: nothing of this try may stay,
      // or each cycle would leave its earlier files (and their conversions) behind.
      std::error_code ec;
      fs::remove(path, ec);
      for (const std::string& f : n.file_paths) fs::remove(utf8_path(f), ec);
      for (const std::string& f : *n.original_file_paths) fs::remove(utf8_path(f), ec);
      return;
    }
    n.file_paths.push_back(std::get<Accepted>(taken).file.path);
    n.original_file_paths->push_back(utf8_text(path));
  }
  create_job(n);
  record_shop_cost(job_id);
  console("Inserted cloud job locally: " + job_id);
  rooms.room_of(job_id).lifecycle().receive(job_id);
}

}  // namespace

void download_and_insert(const json& job, PrintRooms& rooms) {
  MutexLock lock(import_lock);
  import_job(job, rooms);
}

std::size_t import_cloud_jobs(const std::string& shop_id, long timeout_ms, PrintRooms& rooms) {
  const HttpAnswer answer =
      http_post_json(config().cloud_url + "/api/get_jobs_for_shop", {{"shop_id", shop_id}}, timeout_ms);
  if (answer.status != 200) throw CloudListError(answer.status);
  const json body = json::parse(answer.body);
  if (!body.is_object()) throw std::runtime_error("The cloud's job list is not a JSON object");
  const auto jobs = body.find("jobs");
  if (jobs == body.end() || jobs->is_null()) return 0;
  if (!jobs->is_array()) throw std::runtime_error("The cloud's 'jobs' is not a list");
  for (const json& job : *jobs) download_and_insert(job, rooms);
  return jobs->size();
}

std::chrono::seconds poll_pause(int unanswered) {
  std::chrono::seconds pause = POLL_INTERVAL;
  for (int i = 0; i < unanswered && pause < MAX_POLL_PAUSE; ++i) pause *= 2;
  return std::min(pause, MAX_POLL_PAUSE);
}

std::chrono::seconds poll_cycle(CloudContact& contact, PrintRooms& rooms) {
  try {
    const auto shop_id = get_shop_id();
    if (!shop_id) {
      console("No shop ID configured; waiting for setup before polling the cloud");
      return NO_SHOP_PAUSE;
    }
    std::size_t n = 0;
    try {
      n = import_cloud_jobs(*shop_id, CLOUD_LIST_TIMEOUT_POLLER_MS, rooms);
    } catch (const CloudListError&) {
      // Answered, with nothing to import in this cycle.
    } catch (const HttpError& e) {
      if (contact.unanswered++ == 0)
        console(std::string("Cloud polling error: ") + e.what() + " (the cloud at " + config().cloud_url +
                " does not answer; asking less often, at most once a minute, until it does)");
      return poll_pause(contact.unanswered);
    }
    if (contact.unanswered > 0) console("The cloud at " + config().cloud_url + " answers again");
    contact.unanswered = 0;
    if (n > 0) console("Received " + std::to_string(n) + " job(s) from cloud");
  } catch (const std::exception& e) {
    console(std::string("Cloud polling error: ") + e.what());
  } catch (...) {
    console("Cloud polling error: unknown error");
  }
  return poll_pause(contact.unanswered);
}

void poll_cloud(PrintRooms& rooms) {
  if (config().cloud_url.empty()) {
    log_info("No cloud address configured (cloud_url): cloud jobs are not fetched");
    return;
  }
  CloudContact contact;
  for (;;) std::this_thread::sleep_for(poll_cycle(contact, rooms));
}

}  // namespace tintora
