/*
 * Turns request parameters into job queries, reads pages of jobs, and keeps the whole-history
 * figures in a one-entry cache. A list request passes through job_query_of; a request for changes
 * goes through changes_query_of, which reuses that filter and adds the cursor and the oldest row.
 * The two directions must agree: what cursor_text writes, changes_query_of must accept, and the
 * pair read_job_page leaves in next comes back as "before" and "before_id". The cache is shared by
 * all threads, so its fields are touched under its lock alone.
 */
#include "app/dashboard_jobs.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include "base/crypto.h"
#include "platform/mutex.h"

namespace tintora {
namespace {

using nlohmann::json;

std::optional<std::string> non_empty(const Request& req, std::string_view name) {
  auto value = req.query_value(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

int page_limit(const std::string& text) {
  int n = 0;
  // from_chars takes no leading space or plus sign and stops at the first character that is no
  // digit, so "20x" is caught by the end check. A number too large for an int comes back as an
  // error code instead of wrapping.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > MAX_PAGE_JOBS)
    throw std::invalid_argument("limit must be a whole number from 1 to " + std::to_string(MAX_PAGE_JOBS));
  return n;
}

// The last figures read, reused for a second while the data stamp stays the same.
struct HistoryCache {
  Mutex lock;  // a leaf: no statement runs while it is held
  DataStamp stamp GUARDED_BY(lock);
  std::chrono::steady_clock::time_point read_at GUARDED_BY(lock);
  std::shared_ptr<const HistoryFigures> figures GUARDED_BY(lock);
};

HistoryCache& history_cache() {
  static HistoryCache* const cache = new HistoryCache;  // never destroyed, as the server ends without it
  return *cache;
}

bool all_hex(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    // With no dot left, the count is npos and substr takes the rest. Empty parts are kept, so
    // "a..b" gives three parts and an empty text gives one; callers can rely on the count.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

const std::string& server_run() {
  // Computed at the first call and the same until the process ends. The 8 digits must match the
  // length changes_query_of demands of a cursor's first part.
  static const std::string run = sha256_hex(random_bytes(16)).substr(0, 8);
  return run;
}

std::string short_digest(const std::string& text) {
  return sha256_hex(text).substr(0, 16);
}

std::string cursor_text(const ListCursor& cursor) {
  return cursor.run + "." + std::to_string(cursor.change) + "." + cursor.head + "." + cursor.facts;
}

std::optional<ChangesQuery> changes_query_of(const Request& req) {
  // Read without non_empty, so a "since" that is present but empty is refused below and not taken
  // for a missing one.
  const auto since = req.query_value("since");
  if (!since) return std::nullopt;
  ChangesQuery out;
  const auto refuse = [] {
    throw std::invalid_argument("since must be 0 or the cursor of an earlier answer of the list");
  };
  if (*since != "0") {
    const auto parts = split_dots(*since);
    // The digests are checked for shape here, not for value. The digits must be lower case, as an
    // upper-case cursor is refused.
    if (parts.size() != 4 || !all_hex(parts[0], 8) || !all_hex(parts[2], 16) || !all_hex(parts[3], 16))
      refuse();
    ListCursor cursor{std::string(parts[0]), 0, std::string(parts[2]), std::string(parts[3])};
    const auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), cursor.change);
    // from_chars accepts a minus sign, so a negative change number parses and needs its own check.
    if (ec != std::errc() || end != parts[1].data() + parts[1].size() || cursor.change < 0) refuse();
    out.since = std::move(cursor);
  }
  out.query = job_query_of(req).value_or(JobQuery{});
  const auto oldest = non_empty(req, "oldest");
  const auto oldest_id = non_empty(req, "oldest_id");
  if (oldest.has_value() != oldest_id.has_value())
    throw std::invalid_argument("oldest and oldest_id go together");
  if (oldest) out.query.from = {{*oldest, *oldest_id}};
  return out;
}

JobPage read_job_page(JobQuery query) {
  JobPage page;
  const int limit = query.limit.value_or(DEFAULT_PAGE_JOBS);
  query.limit = limit + 1;  // one more than shown tells whether another page follows
  for_each_job(query, [&page](Job&& job) {
    page.jobs.push_back(std::move(job));
    return true;
  });
  // With a limit of 50 the query asks for 51. If 51 come back, the extra one is dropped and next
  // names the 50th, the last job shown; with 50 or fewer, next stays empty and the list ends here.
  if (page.jobs.size() > static_cast<size_t>(limit)) {
    page.jobs.pop_back();
    const Job& last = page.jobs.back();
    page.next = {{last.created_at, last.id}};
  }
  return page;
}

std::optional<JobQuery> job_query_of(const Request& req) {
  JobQuery q;
  const auto limit = non_empty(req, "limit");
  const auto before = non_empty(req, "before");
  const auto before_id = non_empty(req, "before_id");
  q.status = non_empty(req, "status");
  q.search = non_empty(req, "q");
  const auto payment = non_empty(req, "payment");
  if (payment && *payment != "unpaid") throw std::invalid_argument("payment must be unpaid or empty");
  q.unpaid_only = payment.has_value();
  if (!limit && !before && !before_id && !q.status && !q.search && !payment) return std::nullopt;
  if (limit) q.limit = page_limit(*limit);
  if (before.has_value() != before_id.has_value())
    throw std::invalid_argument("before and before_id go together");
  if (before) q.before = {{*before, *before_id}};
  return q;
}

std::shared_ptr<const HistoryFigures> history_figures() {
  HistoryCache& cache = history_cache();
  const DataStamp now_stamp = data_stamp();  // before reading: a write during the read reads again
  const auto now = std::chrono::steady_clock::now();
  {
    MutexLock guard(cache.lock);
    // The age limit matters even when the stamp is equal: today's figures change at midnight
    // without any write. The pointer is copied out under the lock, and a caller keeps its figures
    // alive after a later call replaces them.
    if (cache.figures && cache.stamp == now_stamp && now - cache.read_at < std::chrono::seconds(1))
      return cache.figures;
  }
  auto fresh = std::make_shared<HistoryFigures>();
  const TransactionTotals totals = transaction_totals();
  fresh->total_revenue = totals.revenue;
  fresh->total_prints = totals.count;
  const TransactionTotals today = transaction_totals_today();
  fresh->today_revenue = today.revenue;
  fresh->today_prints = today.count;
  fresh->job_counts = job_counts_by_status();
  fresh->failures = latest_failures(FAILURES_SHOWN);
  std::int64_t total = 0;
  for (const auto& [status, n] : fresh->job_counts) total += n;
  // Added after the loop so that the total does not count itself: 3 jobs under one status and 2
  // under another give 5 under "*".
  fresh->job_counts["*"] = total;
  // The reads above ran without the lock, so two threads may both read and the later one's figures
  // stay. From here on the figures are shared and must not be changed.
  MutexLock guard(cache.lock);
  cache.stamp = now_stamp;
  cache.read_at = now;
  cache.figures = fresh;
  return fresh;
}

}  // namespace tintora
