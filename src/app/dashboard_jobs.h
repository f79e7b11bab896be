// The jobs a dashboard answer holds: which jobs (newest first, a page, a status, a search), and the figures
// over the whole history.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/job_json.h"
#include "core/job_manager.h"
#include "web/request.h"

namespace tintora {

inline constexpr int DEFAULT_PAGE_JOBS = 50;
inline constexpr int MAX_PAGE_JOBS = 500;

/// The query of a request's parameters "limit", "before" with "before_id", "status", "q" and "payment"
/// ("unpaid": only unpaid jobs) (empty ones count as absent); no value when it has none of them. A
/// "limit" that is not a whole number from 1 to MAX_PAGE_JOBS, "before" without "before_id", or another
/// "payment", throws std::invalid_argument naming it.
std::optional<JobQuery> job_query_of(const Request& req);

/// Where an answer of the job list left off, for the next to send only what changed since: this server
/// run's identifier, the number of the last job change it holds, and digests of what it showed beside the
/// rows (the figures at the top; the facts of jobs that can change while their row does not). Written
/// "<run>.<change>.<head>.<facts>".
struct ListCursor {
  std::string run;
  std::int64_t change = 0;
  std::string head, facts;  ///< 16 hex digits each
};

/// This run's identifier, random at each start: a cursor of another run is answered whole.
const std::string& server_run();

std::string cursor_text(const ListCursor& cursor);

/// The 16 hex digits ListCursor keeps of a text.
std::string short_digest(const std::string& text);

/// A request for what changed in a list: the "since" parameter, no value for "0" (from the start), and
/// the list's filter (job_query_of) with "oldest" and "oldest_id", the oldest row the list shows (none:
/// it shows every job), as query.from. No value when the request has no "since". Throws
/// std::invalid_argument naming what is wrong: a since that is neither 0 nor a cursor, oldest without
/// oldest_id, or what job_query_of refuses.
struct ChangesQuery {
  std::optional<ListCursor> since;
  JobQuery query;
};
std::optional<ChangesQuery> changes_query_of(const Request& req);

/// One page of jobs: the jobs, and the cursor of the next page when there are more.
struct JobPage {
  std::vector<Job> jobs;
  std::optional<std::pair<std::string, std::string>> next;  ///< (before, before_id) of the next page
};

/// The page that query selects; query.limit must be set. Throws DatabaseError.
JobPage read_job_page(JobQuery query);

/// What the dashboard sums over the whole history: revenue and prints (transactions) and the number of
/// jobs under each status (a null status under ""; the total under "*"); and the latest failed jobs.
struct HistoryFigures {
  double total_revenue = 0;
  std::int64_t total_prints = 0;
  double today_revenue = 0;  ///< since the start of the local day
  std::int64_t today_prints = 0;
  std::map<std::string, std::int64_t> job_counts;
  std::vector<JobFailureNote> failures;  ///< the latest failed jobs (FAILURES_SHOWN), newest first
};

/// How many failed jobs the top of the dashboard names; the count leads to all of them.
inline constexpr int FAILURES_SHOWN = 2;

/// The figures from memory while the database has not changed (data_stamp; read again at most a second
/// later in any case), so a refresh of an unchanged shop costs no scan of its history. Safe from any
/// thread. Throws DatabaseError.
std::shared_ptr<const HistoryFigures> history_figures();

}  // namespace tintora
