// The job store: the only code that writes SQL for jobs and transactions (core/shop_settings for the
// settings and the shop profile). It creates job rows, changes their settings, status and hand-off, grows
// their file lists, books their revenue, and reads the lists the dashboard, the queue's recovery and the
// cleanup need. Holds no state and no lock of its own: every function is safe from any thread, each
// database call is atomic under db_lock, and every function throws what execute_query throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/job_status.h"
#include "database/db.h"

namespace tintora {

/// What create_job stores; the defaults are those of a job that starts without settings of its own.
struct NewJob {
  std::string customer_name{};
  JobSource source = JobSource::local;
  std::vector<std::string> file_paths{};
  std::optional<std::string> job_id{};  ///< absent or empty: a new identifier
  std::int64_t copies = 1;
  std::string duplex = "SINGLE";
  std::int64_t pages_per_sheet = 1;
  std::string color_mode = "BW";
  std::optional<nlohmann::json> selected_pages_map{};  ///< absent, null or empty: "{}"
  double cost = 0.0;
  std::optional<std::vector<std::string>> original_file_paths{};   ///< absent or empty: NULL
  std::optional<std::vector<std::string>> converted_file_paths{};  ///< accepted, never stored
  std::optional<nlohmann::json> conversion_metadata{};             ///< absent, null or empty: NULL
  std::optional<std::string> customer_phone{};                     ///< absent: NULL
  /// A job that arrives paid (a cloud order, paid online): its mode, and paid_at = created_at.
  std::optional<PaymentMode> paid_by{};
};

/// Inserts the job in "PENDING_APPROVAL", unpaid with payment "CASH" (or paid as paid_by says) and
/// created_at = updated_at = now (UTC), in one committed statement, and returns its identifier. An identifier
/// that exists already fails with the database's uniqueness error and changes nothing; so does a database
/// without the customer_phone column. Throws nlohmann::json::type_error for a path or value that is not valid
/// UTF-8.
std::string create_job(const NewJob& job);

/// Stores settings' "copies", "duplex", "pages_per_sheet", "color_mode", "cost" and "selected_pages_map"
/// ("{}" when absent or null) as they come (integers, reals, text, NULL for null, 1/0 for booleans, the
/// JSON text of arrays and objects), with updated_at = now, in one committed statement. Other keys are
/// ignored; an unknown job_id changes nothing. Throws std::invalid_argument, before anything is written,
/// naming the first missing required key (in the order above), or when settings is no JSON object.
void update_job_settings(const std::string& job_id, const nlohmann::json& settings);

/// How many jobs are unsent orders (is_unsent_order), counted by the database.
std::int64_t unsent_order_count();

/// The job a jobs row holds: the one reading of a row, which every read of the store goes through. A
/// column the row lacks reads as none stored. Public for tests that build a job from values.
Job job_from_row(Row row);

/// The job, or no value when no job has that identifier.
std::optional<Job> get_job(const std::string& job_id);

/// Writes the job's status (committed); an unknown job_id changes nothing.
void set_job_status(const std::string& job_id, JobStatus status);

/// The longest failure reason stored, in bytes: a print system's message can be of any length.
inline constexpr std::size_t MAX_FAILURE_REASON = 400;

/// "FAILED" with why, in one statement. The reason is outside text in part (a print system's message): it
/// is stored as one line of at most MAX_FAILURE_REASON bytes (one_line); an empty one stores NULL. Leaving
/// "FAILED" clears it (a trigger). An unknown job_id changes nothing.
void fail_job(const std::string& job_id, const std::string& reason);

/// "QUEUED" for an approval, in one statement, unless the job is "PRINTING": its hand-off is out, and a
/// new status would strand it when the printer settles it. False only for a printing job; an unknown
/// job_id changes nothing and is no printing job.
bool approve_unless_printing(const std::string& job_id);

/// status for a submission, in one statement, unless the job was sent already ("QUEUED", "PRINTING",
/// "COMPLETED"): a second click must not put a printing job back in line. False only for such a job; an
/// unknown job_id changes nothing and is no sent job.
bool submit_unless_sent(const std::string& job_id, JobStatus status);

/// "PRINTING" with printed_sheets 0, in one statement: the print engine takes the job.
void start_printing(const std::string& job_id);

/// Writes printed_sheets, the count-off's progress.
void set_printed_sheets(const std::string& job_id, std::int64_t sheets);

/// Writes printed_sheets only while the job's hand-off is still spooler_job_id (not a later run's).
void set_followed_sheets(const std::string& job_id, int spooler_job_id, std::int64_t sheets);

/// Records, before the spooler is called, that the job is being handed to printer: the hand-off is open,
/// without a spooler job id yet and without an outcome, so that a restart asks the spooler for it.
void begin_hand_off(const std::string& job_id, const std::string& printer);

/// Records that the spooler accepted the job as spooler_job_id on printer: the hand-off is open and has
/// no outcome yet.
void open_hand_off(const std::string& job_id, int spooler_job_id, const std::string& printer);

/// Closes a begun hand-off that got no spooler job id (refused, or a print system that gives none),
/// without an outcome: nothing is booked by it.
void close_unanswered_hand_off(const std::string& job_id);

/// Marks job_id's open hand-off (spooler_job_id, still open) with its outcome, once: "COMPLETED" books the
/// job's revenue from its current row (the trigger book_settled_print), "FAILED" books nothing and stores
/// failure_reason as fail_job does. The status is written only while the job is still "PRINTING" (an
/// approval meanwhile started a new run). True when this call settled it; false when it was settled
/// already or belongs to another run.
bool settle_hand_off(const std::string& job_id, int spooler_job_id, JobStatus outcome,
                     const std::string& failure_reason = {});

/// Books the job's revenue: one transactions row with its cost and payment mode as the row holds them
/// at this moment (one statement); a deleted job books nothing.
void book_transaction(const std::string& job_id);

/// Marks the job paid by mode: its payment_mode becomes mode and, with it, that of its bookings (the
/// trigger booking_follows_payment, same statement); paid_at is set to now unless the job was paid
/// already (the first time is kept). Returns the job's paid_at; no value when no job has that identifier.
std::optional<std::string> mark_paid(const std::string& job_id, PaymentMode mode);

/// Undoes a payment marked by mistake: paid_at NULL and payment_mode "CASH" again (a new job's), the
/// bookings following. False when no job has that identifier.
bool mark_unpaid(const std::string& job_id);

/// Records the sides the job's print puts on paper, every copy counted.
void store_printed_sides(const std::string& job_id, std::int64_t sides);

/// What one local day ("YYYY-MM-DD", the shop computer's day) took: the orders that came in, the bookings
/// (prints) with their printed sides, the takings by payment mode (bookings of jobs that are paid, and of
/// deleted jobs, whose booked mode is all that is left), the bookings of jobs still unpaid, and the
/// bookings by channel (the job's source; "" for a deleted job). Throws DatabaseError.
struct ModeFigures {
  std::string key;  ///< the payment mode, or the channel
  double amount = 0;
  std::int64_t count = 0;
};
struct DayFigures {
  std::int64_t orders = 0, prints = 0, sides = 0;
  double takings = 0;  ///< every booking of the day, paid or not
  std::vector<ModeFigures> by_mode, by_channel;
  ModeFigures unpaid;
};
DayFigures day_figures(const std::string& day);

/// One booking for the export: its local time ("YYYY-MM-DD HH:MM:SS"), the job, its customer and channel
/// ("" for a deleted job), the job's printed sides (none when not known), the amount, and the mode, or
/// "UNPAID" for a job not paid yet.
struct BookingLine {
  std::string time, job_id, customer, channel;
  std::optional<std::int64_t> sides;
  double amount = 0;
  std::string mode;
};

/// Hands each booking from the start of local day from_day to the end of local day to_day (both
/// "YYYY-MM-DD"), oldest first, to on_line, read one at a time on a connection of its own; on_line returns
/// false to stop. Throws DatabaseError, and what on_line throws.
void for_each_booking(const std::string& from_day, const std::string& to_day,
                      const std::function<bool(const BookingLine&)>& on_line);

/// Removes the job's row only: its files, transactions and any queue entry stay.
void erase_job(const std::string& job_id);

/// Stores the shop's own cost figure of the job (NULL when there is none).
void store_shop_cost(const std::string& job_id, std::optional<double> cost);

/// Stores the figure the customer's page sent with the job, for the record (NULL when it sent none).
void store_page_cost(const std::string& job_id, std::optional<double> cost);

/// A hand-off an earlier run left open: the spooler had the job when the server stopped.
struct OpenHandOff {
  std::string job_id, printer;
  int spooler_job_id = 0;
  int copies = 1;
};
std::vector<OpenHandOff> open_hand_offs();

/// The "PRINTING" jobs whose hand-off was begun and got no spooler job id: the server stopped while it
/// handed them over (or waited for the print system), so only the spooler knows whether it has them.
/// Their spooler_job_id is 0.
std::vector<OpenHandOff> unanswered_hand_offs();

/// The "PRINTING" jobs whose hand-off is not open: interrupted before the spooler had them.
std::vector<std::string> interrupted_prints();

/// "FAILED" with reason (as fail_job stores it) for a job that is still "PRINTING" (a restart's verdict on
/// an interrupted print), its hand-off closed without an outcome.
void fail_interrupted_print(const std::string& job_id, const std::string& reason);

/// The "QUEUED" jobs, oldest first (created_at, then insertion order).
std::vector<std::string> queued_jobs();

/// Jobs newest first by created_at, then job_id (both descending). Every member narrows the list.
struct JobQuery {
  std::optional<std::string> status;  ///< exactly this status
  std::optional<std::string> search;  ///< in job_id or customer_name (ASCII letters in any case)
  bool unpaid_only = false;           ///< only jobs without paid_at
  /// The (created_at, job_id) of the last row already shown: only older rows. Rows without created_at
  /// are not reached this way (the job store always writes it).
  std::optional<std::pair<std::string, std::string>> before;
  /// The (created_at, job_id) of the oldest row a list shows: only that row and newer ones.
  std::optional<std::pair<std::string, std::string>> from;
  std::optional<std::vector<std::string>> ids;  ///< only jobs of these identifiers
  std::vector<std::string> any_status;          ///< when not empty: only jobs of one of these statuses
  std::optional<int> limit;                     ///< at most this many; no value: all
};

/// Hands each selected job to on_job, read one at a time (nothing is held whole); on_job returns false to
/// stop. Throws DatabaseError, and what on_job throws. own_connection as for for_each_row.
void for_each_job(const JobQuery& query, const std::function<bool(Job&&)>& on_job,
                  bool own_connection = false);

/// What changed in the job list after the change numbered since (jobs added, changed or deleted each take
/// the next number; a job's last change is what counts), read through the numbers' own order, so it costs
/// the same at any history. last: the newest change's number (0 when none). Removals older than
/// FORGOTTEN_CHANGES changes are no longer known: unknown is set then, as when more than at_most jobs
/// changed, or when since is past last (a database restored from before it); the lists are empty then.
struct JobChanges {
  std::int64_t last = 0;
  std::vector<std::string> changed, removed;  ///< identifiers, oldest change first
  bool unknown = false;
};
inline constexpr std::int64_t FORGOTTEN_CHANGES = 100000;  // the job_changes migration's figure
JobChanges job_changes_since(std::int64_t since, size_t at_most);
/// The newest change's number (0 when none).
std::int64_t last_job_change();

/// The sum of every booked amount and the number of bookings.
struct TransactionTotals {
  double revenue = 0;
  std::int64_t count = 0;
};
TransactionTotals transaction_totals();
/// The same of today's bookings only: since the start of the shop computer's local day.
TransactionTotals transaction_totals_today();

/// The number of jobs under each stored status text (a NULL status under "").
std::map<std::string, std::int64_t> job_counts_by_status();

/// A failed job as the owner's list of failures shows it.
struct JobFailureNote {
  std::string job_id, customer_name;
  std::optional<std::string> reason;  ///< none for a job that failed before reasons were stored
};

/// The limit "FAILED" jobs that failed last, newest first.
std::vector<JobFailureNote> latest_failures(int limit);

/// What was booked on one day or through one channel: the sum and the number of bookings.
struct BookedFigures {
  std::string
      key;  ///< the day ("YYYY-MM-DD", the shop's local day) or the job's source ("" for a deleted job)
  double revenue = 0;
  std::int64_t prints = 0;
};

/// Each of the last 30 days (this computer's local days) oldest first, today included; a day without
/// bookings at 0.
std::vector<BookedFigures> bookings_per_day();

/// The bookings of those 30 days by their job's source, the largest revenue first.
std::vector<BookedFigures> bookings_per_source();

/// Adds new_file_path at the end of the job's file list (a NULL or empty list counts as empty) and sets
/// file_count and updated_at, in one committed statement, so appends that race never lose a file. Returns
/// the new number of files. When original_file_paths names one original per file, original_path (else
/// new_file_path itself) is added to it in the same statement. Throws std::runtime_error "Job {job_id} not
/// found" when there is no such row, and DatabaseError when its file list is not a JSON array.
std::int64_t append_file_to_job(const std::string& job_id, const std::string& new_file_path,
                                const std::string& original_path = "");

/// The newest open WhatsApp order of phone: source "WHATSAPP", status "PENDING_APPROVAL" and updated_at no
/// more than window_seconds (>= 0) before the database's own clock, compared in whole seconds.
std::optional<Job> get_pending_whatsapp_order(const std::string& phone, int window_seconds = 120);

/// The failure text of a job whose files are gone, for the approval and the print engine.
constexpr const char* MISSING_FILES_MESSAGE =
    "The files of this job are missing (removed from the uploads folder); ask the customer to send them "
    "again";

/// What printing a job whose documents the cleanup deleted (file_deleted) answers.
constexpr const char* DOCUMENTS_REMOVED_MESSAGE =
    "The documents of this job were removed for privacy after it finished; ask the customer to send them "
    "again to print it";

/// The entries of file_paths that do not exist as files. Never throws.
std::vector<std::string> missing_files(const std::vector<std::string>& file_paths);

/// missing_files of the job's files. Never throws.
std::vector<std::string> missing_files(const Job& job);

/// Every file that the jobs not yet finished ("PENDING_APPROVAL", "PENDING", "QUEUED", "PRINTING") name in
/// file_paths or original_file_paths, as stored. Throws what execute_query throws.
std::vector<std::string> unfinished_job_files();

/// A job and every file its row names (file_paths, then original_file_paths), as stored.
struct JobDocuments {
  std::string job_id;
  std::vector<std::string> files;
  std::size_t printed = 0;  ///< how many of files, the first, are what it prints (file_paths)
};

/// The "COMPLETED", "REJECTED" and "FAILED" jobs that finished (finished_at) before finished_before and
/// whose files are not deleted yet (file_deleted).
std::vector<JobDocuments> finished_jobs_with_documents(std::chrono::system_clock::time_point finished_before);

/// At most limit of the "COMPLETED", "REJECTED" and "FAILED" jobs whose files are not deleted yet
/// (file_deleted), whenever they finished, in job_id order after after_job_id ("": from the first), so a
/// caller walks them all a page at a time.
std::vector<JobDocuments> finished_jobs_with_documents_after(const std::string& after_job_id, int limit);

/// The unsent orders (is_unsent_order) made (created_at) before made_before.
std::vector<JobDocuments> unsent_orders_made_before(std::chrono::system_clock::time_point made_before);

/// Claims a finished job's documents for deletion: file_deleted = 1 if the job is still finished and not
/// claimed before (a reprint may have sent it again meanwhile). True when this call set it.
bool claim_finished_documents(const std::string& job_id);

/// claim_finished_documents of each of job_ids in one statement: those it claimed.
std::set<std::string> claim_finished_documents(const std::vector<std::string>& job_ids);

/// Gives a claim back when its documents could not all be deleted: file_deleted = 0, tried again later.
void release_documents_claim(const std::string& job_id);

/// Removes the job's row if it is still an order never sent (the customer may have sent it meanwhile).
/// True when it did.
bool erase_unsent_order(const std::string& job_id);

/// UTC text "YYYY-MM-DD HH:MM:SS.ffffff", without the fraction when the microseconds are 0.
std::string utc_timestamp(std::chrono::system_clock::time_point t);

}  // namespace tintora
