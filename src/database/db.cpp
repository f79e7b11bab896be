#include "database/db.h"

#include <sqlite3.h>

#include <atomic>
#include <cassert>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/config.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/mutex.h"

namespace tintora {
namespace {

constexpr int BUSY_TIMEOUT_MS = 10'000;
// Enough for the request threads to read side by side; more would only add page caches.
constexpr size_t MAX_CONNECTIONS = 8;
// Each connection keeps this many prepared statements; past it the cache starts again.
constexpr size_t MAX_STATEMENTS = 64;

// One changing statement at a time in the process, so that our own writers never meet SQLite's busy
// handler (which sleeps). Innermost lock: nothing is called while it is held that could take the print or
// the queue lock. Reads do not take it.
Mutex db_lock;

struct QueryFault {
  std::string fragment;
  std::string message;
};
Mutex fault_lock;  // a leaf
QueryFault query_fault GUARDED_BY(fault_lock);

// Changing statements run so far; part of DataStamp.
std::atomic<std::uint64_t> local_writes{0};

// A connection is in use by this thread: a nested execute_query could wait for a connection that only
// this thread can give back, so it is an assertion instead of a deadlock.
thread_local bool this_thread_uses_a_connection = false;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// A long-lived connection with the statements prepared on it. Statements end before the connection.
struct PooledConnection {
  Connection db;
  std::string path;
  std::uint64_t era = 0;
  std::unordered_map<std::string, Statement> statements;
  ~PooledConnection() { statements.clear(); }
};

// True when text holds anything but blanks, comments and semicolons.
bool has_sql(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
      ++i;
    } else if (text.substr(i, 2) == "--") {
      const size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.substr(i, 2) == "/*") {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      return true;
    }
  }
  return false;
}

void refuse_faulted(const std::string& query) {
  MutexLock lock(fault_lock);
  if (!query_fault.fragment.empty() && query.find(query_fault.fragment) != std::string::npos)
    throw DatabaseError(query_fault.message);
}

// A transaction that is always rolled back: how a changing statement runs without a commit.
class RolledBackTransaction {
 public:
  explicit RolledBackTransaction(sqlite3* db) : db_(db) {}
  ~RolledBackTransaction() {
    if (active_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  RolledBackTransaction(const RolledBackTransaction&) = delete;
  RolledBackTransaction& operator=(const RolledBackTransaction&) = delete;

  void begin() {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw DatabaseError(sqlite3_errmsg(db_));
    active_ = true;
  }

 private:
  sqlite3* db_;
  bool active_ = false;
};

// A null statement when the text holds only blanks and comments.
Statement prepare(sqlite3* db, const std::string& query) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, query.c_str(), static_cast<int>(query.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  Statement stmt(raw);
  if (rc != SQLITE_OK) throw DatabaseError(std::string(sqlite3_errmsg(db)) + " in statement: " + query);
  const size_t used = tail ? static_cast<size_t>(tail - query.c_str()) : query.size();
  if (has_sql(std::string_view(query).substr(used)))
    throw DatabaseError("You can only execute one statement at a time: " + query);
  return stmt;
}

void bind_one(sqlite3* db, sqlite3_stmt* stmt, int index, const DbValue& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::nullptr_t) const { return sqlite3_bind_null(stmt, index); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
    int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
    int operator()(const std::string& v) const {
      return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  };
  if (std::visit(Binder{stmt, index}, value) != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(db));
}

void bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<DbValue>& params) {
  const int wanted = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(wanted) != params.size())
    throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                        std::to_string(wanted) + ", and there are " + std::to_string(params.size()) +
                        " supplied.");
  for (size_t i = 0; i < params.size(); ++i) bind_one(db, stmt, static_cast<int>(i) + 1, params[i]);
}

DbValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_NULL:
      return nullptr;
    default: {  // text, or a blob read as its bytes
      const void* bytes = sqlite3_column_blob(stmt, i);
      const int size = sqlite3_column_bytes(stmt, i);
      return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string();
    }
  }
}

ColumnNames column_names(sqlite3_stmt* stmt) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) names->emplace_back(sqlite3_column_name(stmt, i));
  return names;
}

// Steps to the end, handing each row on; false from on_row stops early.
void step_rows(sqlite3* db, sqlite3_stmt* stmt, const std::function<bool(Row&&)>& on_row) {
  const ColumnNames names = column_names(stmt);
  const int count = static_cast<int>(names->size());
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) throw DatabaseError(sqlite3_errmsg(db));
    std::vector<DbValue> values;
    values.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) values.push_back(column_value(stmt, i));
    if (!on_row(Row(names, std::move(values)))) return;
  }
}

// Identity of the database file; a change means the pooled connections point at something else.
struct FileState {
  std::int64_t size = -1;
  std::int64_t time = 0;
};

FileState file_state(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  return {static_cast<std::int64_t>(size), static_cast<std::int64_t>(time.time_since_epoch().count())};
}

// The idle connections. A connection is lent to one thread at a time; the pool forgets every connection
// when the database path changes or its file disappears (a test's new folder, a removed file), so that no
// statement lands in a file that is gone.
class ConnectionPool {
 public:
  std::unique_ptr<PooledConnection> acquire() {
    const std::string path = utf8_text(paths().db_path);
    const bool file_exists = file_state(paths().db_path).size >= 0;
    std::vector<std::unique_ptr<PooledConnection>> stale;  // closed after the lock is let go
    std::uint64_t era = 0;
    {
      MutexLock lock(mutex_);
      if (path != path_ || !file_exists) {
        stale.swap(idle_);
        open_ = 0;  // connections still lent out belong to the old era and are closed when they come back
        path_ = path;
        ++era_;
      }
      while (idle_.empty() && open_ >= MAX_CONNECTIONS) freed_.wait(mutex_);
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
      ++open_;
      era = era_;
    }
    stale.clear();  // the old file's connections close before a new one opens beside its journal
    try {
      auto conn = std::make_unique<PooledConnection>();
      conn->db = get_connection();
      conn->path = path;
      conn->era = era;
      return conn;
    } catch (...) {
      release_slot();
      throw;
    }
  }

  // Takes the connection back; one left inside a transaction, or of an older era, is closed instead.
  void release(std::unique_ptr<PooledConnection> conn) {
    if (!sqlite3_get_autocommit(conn->db.get()))
      sqlite3_exec(conn->db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    const bool reusable = sqlite3_get_autocommit(conn->db.get()) != 0;
    {
      MutexLock lock(mutex_);
      if (reusable && conn->era == era_)
        idle_.push_back(std::move(conn));
      else if (conn->era == era_)
        --open_;
    }
    freed_.notify_one();
    conn.reset();  // one not taken back closes outside the lock
  }

 private:
  void release_slot() {
    {
      MutexLock lock(mutex_);
      --open_;
    }
    freed_.notify_one();
  }

  Mutex mutex_;  // a leaf
  CondVar freed_;
  std::vector<std::unique_ptr<PooledConnection>> idle_ GUARDED_BY(mutex_);
  size_t open_ GUARDED_BY(mutex_) = 0;  // connections of the current era, idle or lent
  std::string path_ GUARDED_BY(mutex_);
  std::uint64_t era_ GUARDED_BY(mutex_) = 0;
};

ConnectionPool& pool() {
  static ConnectionPool* instance = new ConnectionPool();  // never destroyed: threads may outlive main
  return *instance;
}

// A connection lent for one statement, given back at the closing brace on every path.
class LentConnection {
 public:
  LentConnection() {
    assert(!this_thread_uses_a_connection && "execute_query called while this thread runs a statement");
    conn_ = pool().acquire();
    this_thread_uses_a_connection = true;
  }
  ~LentConnection() {
    this_thread_uses_a_connection = false;
    pool().release(std::move(conn_));
  }
  LentConnection(const LentConnection&) = delete;
  LentConnection& operator=(const LentConnection&) = delete;

  sqlite3* db() const { return conn_->db.get(); }
  // The prepared statement for query, from this connection's cache; null for a text without SQL.
  sqlite3_stmt* statement(const std::string& query) {
    if (auto it = conn_->statements.find(query); it != conn_->statements.end()) return it->second.get();
    Statement stmt = prepare(db(), query);
    if (!stmt) return nullptr;
    if (conn_->statements.size() >= MAX_STATEMENTS) conn_->statements.clear();
    return conn_->statements.emplace(query, std::move(stmt)).first->second.get();
  }

 private:
  std::unique_ptr<PooledConnection> conn_;
};

// Leaves a cached statement ready for its next use: reset (ending its read) and unbound.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// Counts a changing statement once it has run, whatever its outcome.
class CountedWrite {
 public:
  ~CountedWrite() { local_writes.fetch_add(1); }
};

std::string real_text(double v) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  std::string out(buffer, result.ptr);
  if (std::isfinite(v) && out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// from_chars takes no leading '+'.
std::string_view without_plus(std::string_view s) {
  return s.size() > 1 && s[0] == '+' && s[1] != '-' ? s.substr(1) : s;
}

std::invalid_argument not_a_number(const std::string& column, const std::string& text, const char* kind) {
  return std::invalid_argument("Column " + column + " holds '" + text + "', not " + kind);
}

}  // namespace

// ---- Row ----

Row::Row(std::vector<std::string> columns, std::vector<DbValue> values)
    : columns_(std::make_shared<const std::vector<std::string>>(std::move(columns))),
      values_(std::move(values)) {}

Row::Row(ColumnNames columns, std::vector<DbValue> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const DbValue& Row::operator[](const std::string& column) const {
  for (size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i] == column) return values_.at(i);
  throw std::out_of_range("No such column: " + column);
}

bool Row::has(const std::string& column) const {
  for (const auto& c : *columns_)
    if (c == column) return true;
  return false;
}

bool Row::is_null(const std::string& column) const {
  return std::holds_alternative<std::nullptr_t>((*this)[column]);
}

std::optional<std::string> Row::text(const std::string& column) const {
  const DbValue& v = (*this)[column];
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return real_text(*d);
  return std::nullopt;
}

std::optional<std::int64_t> Row::integer(const std::string& column) const {
  const DbValue& v = (*this)[column];
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // The range check keeps the cast defined; 2^63 itself is out of range.
    if (!std::isfinite(*d) || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0)
      throw not_a_number(column, real_text(*d), "an integer in range");
    return static_cast<std::int64_t>(*d);
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string t = trim(*s);
    const std::string_view digits = without_plus(t);
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      throw not_a_number(column, *s, "an integer");
    return out;
  }
  return std::nullopt;
}

std::optional<double> Row::real(const std::string& column) const {
  const DbValue& v = (*this)[column];
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string t = trim(*s);
    const std::string_view digits = without_plus(t);
    double out = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      throw not_a_number(column, *s, "a number");
    return out;
  }
  return std::nullopt;
}

std::map<std::string, DbValue> Row::to_map() const {
  std::map<std::string, DbValue> out;
  for (size_t i = 0; i < columns_->size(); ++i) out.emplace((*columns_)[i], values_[i]);
  return out;
}

// ---- connections and statements ----

void CloseConnection::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

Connection get_connection() {
  const std::string path = utf8_text(paths().db_path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK)
    throw DatabaseError("Cannot open database " + utf8_text(paths().db_path) + ": " +
                        (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
  // The journal mode is kept in the file; asking again on an open WAL database costs nothing.
  if (sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw DatabaseError("Cannot use the WAL journal for " + utf8_text(paths().db_path) + ": " +
                        sqlite3_errmsg(db.get()));
  return db;
}

namespace {

// A connection of its own to another database file, with the usual busy timeout.
Connection open_file(const std::filesystem::path& file, bool create) {
  const std::string path = utf8_text(file);
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK)
    throw DatabaseError("Cannot open database " + path + ": " +
                        (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
  return db;
}

void exec_or_throw(sqlite3* db, const char* sql, const std::filesystem::path& file) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw DatabaseError(utf8_text(file) + ": " + sqlite3_errmsg(db));
}

}  // namespace

void copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!std::filesystem::is_regular_file(from)) throw DatabaseError("No database file " + utf8_text(from));
  const bool fresh = !std::filesystem::exists(to);
  Connection source = open_file(from, false);
  Connection target = open_file(to, true);
  sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
  if (!backup) throw DatabaseError("Cannot copy " + utf8_text(from) + ": " + sqlite3_errmsg(target.get()));
  int rc = SQLITE_OK;
  // A writer holding the source's lock for a moment is waited for, a bounded number of times.
  for (int tries = 0; tries < 100; ++tries) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(100);
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw DatabaseError("Cannot copy " + utf8_text(from) + ": " + sqlite3_errstr(rc));
  if (fresh) exec_or_throw(target.get(), "PRAGMA journal_mode=DELETE", to);
}

std::vector<Row> query_file(const std::filesystem::path& file, const std::string& query) {
  if (!std::filesystem::is_regular_file(file)) throw DatabaseError("No database file " + utf8_text(file));
  Connection db = open_file(file, false);
  Statement stmt = prepare(db.get(), query);
  if (!stmt) return {};
  if (!sqlite3_stmt_readonly(stmt.get())) throw DatabaseError("Not a read-only statement: " + query);
  std::vector<Row> rows;
  step_rows(db.get(), stmt.get(), [&](Row&& row) {
    rows.push_back(std::move(row));
    return true;
  });
  return rows;
}

Connection take_file_lock(const std::filesystem::path& lock_file) {
  Connection db = open_file(lock_file, true);
  sqlite3_busy_timeout(db.get(), 0);
  // In exclusive locking mode the lock of the first write is kept until the connection closes.
  exec_or_throw(db.get(), "PRAGMA locking_mode=EXCLUSIVE", lock_file);
  if (sqlite3_exec(db.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return nullptr;
  exec_or_throw(db.get(), "COMMIT", lock_file);
  return db;
}

std::vector<Row> execute_query(const std::string& query, const std::vector<DbValue>& params, bool commit) {
  refuse_faulted(query);
  // Declared in this order so that they end in the reverse one at the closing brace, on every path:
  // statement use, transaction, write count, write lock, connection.
  LentConnection conn;
  sqlite3_stmt* stmt = conn.statement(query);
  if (!stmt) return {};
  const bool changes = !sqlite3_stmt_readonly(stmt);
  std::unique_lock<Mutex> write_lock(db_lock, std::defer_lock);
  std::optional<CountedWrite> counted;
  if (changes) {
    write_lock.lock();
    counted.emplace();
  }
  RolledBackTransaction uncommitted(conn.db());
  StatementUse use(stmt);
  bind_all(conn.db(), stmt, params);
  // Without a transaction of our own, SQLite commits a changing statement when it has run.
  if (!commit && changes) uncommitted.begin();
  std::vector<Row> rows;
  step_rows(conn.db(), stmt, [&rows](Row&& row) {
    rows.push_back(std::move(row));
    return true;
  });
  return rows;
}

void for_each_row(const std::string& query, const std::vector<DbValue>& params,
                  const std::function<bool(Row&&)>& on_row, bool own_connection) {
  refuse_faulted(query);
  if (own_connection) {
    const Connection db = get_connection();
    const Statement stmt = prepare(db.get(), query);
    if (!stmt) return;
    if (!sqlite3_stmt_readonly(stmt.get())) throw DatabaseError("Only a read can be streamed: " + query);
    bind_all(db.get(), stmt.get(), params);
    step_rows(db.get(), stmt.get(), on_row);
    return;
  }
  LentConnection conn;
  sqlite3_stmt* stmt = conn.statement(query);
  if (!stmt) return;
  if (!sqlite3_stmt_readonly(stmt)) throw DatabaseError("Only a read can be streamed: " + query);
  StatementUse use(stmt);
  bind_all(conn.db(), stmt, params);
  step_rows(conn.db(), stmt, on_row);
}

DataStamp data_stamp() {
  DataStamp stamp;
  stamp.local_writes = local_writes.load();
  const std::filesystem::path& db = paths().db_path;
  stamp.path = utf8_text(db);
  const FileState main = file_state(db);
  std::filesystem::path wal = db;
  wal += "-wal";
  const FileState journal = file_state(wal);
  stamp.db_size = main.size;
  stamp.db_time = main.time;
  stamp.wal_size = journal.size;
  stamp.wal_time = journal.time;
  return stamp;
}

void checkpoint_database() {
  LentConnection conn;
  MutexLock lock(db_lock);
  int frames = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(conn.db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied);
  if (rc != SQLITE_OK)
    throw DatabaseError("Cannot checkpoint " + utf8_text(paths().db_path) + ": " + sqlite3_errmsg(conn.db()));
}

void set_query_fault(const std::string& fragment, const std::string& message) {
  MutexLock lock(fault_lock);
  query_fault = {fragment, message};
}

std::vector<std::string> split_statements(const std::string& sql) {
  std::vector<std::string> out;
  std::string current;
  for (char c : sql) {
    current += c;
    // sqlite3_complete knows string literals, quoted names, comments and trigger bodies.
    if (c == ';' && sqlite3_complete(current.c_str())) {
      if (has_sql(current)) out.push_back(trim(current));
      current.clear();
    }
  }
  if (has_sql(current)) out.push_back(trim(current));
  return out;
}

}  // namespace tintora
