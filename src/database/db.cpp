#include "database/db.h"

#include <sqlite3.h>

#include <cassert>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "config.h"
#include "util/text.h"

namespace tintora {
namespace {

constexpr int BUSY_TIMEOUT_MS = 10'000;

// Serializes every statement of the process. It also guards query_fault. Innermost lock: nothing is
// called while it is held that could take the print or the queue lock.
std::mutex db_lock;

struct QueryFault {
  std::string fragment;
  std::string message;
};
QueryFault query_fault;  // guarded by db_lock

// db_lock is not reentrant; this turns a nested execute_query into an assertion instead of a deadlock.
thread_local bool this_thread_holds_db_lock = false;

class DbLockHolder {
 public:
  DbLockHolder() : lock_(db_lock) {
    assert(!this_thread_holds_db_lock && "execute_query called while db_lock is held");
    this_thread_holds_db_lock = true;
  }
  ~DbLockHolder() { this_thread_holds_db_lock = false; }
  DbLockHolder(const DbLockHolder&) = delete;
  DbLockHolder& operator=(const DbLockHolder&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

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

bool fault_matches(const std::string& query) {
  return !query_fault.fragment.empty() && query.find(query_fault.fragment) != std::string::npos;
}

// A null statement when the text holds only blanks and comments.
Statement prepare(sqlite3* db, const std::string& query) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, query.c_str(), static_cast<int>(query.size()), &raw, &tail);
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

std::vector<Row> step_all(sqlite3* db, sqlite3_stmt* stmt) {
  std::vector<std::string> names;
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) names.emplace_back(sqlite3_column_name(stmt, i));
  std::vector<Row> rows;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) throw DatabaseError(sqlite3_errmsg(db));
    std::vector<DbValue> values;
    for (int i = 0; i < static_cast<int>(names.size()); ++i) values.push_back(column_value(stmt, i));
    rows.emplace_back(names, std::move(values));
  }
}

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
    : columns_(std::move(columns)), values_(std::move(values)) {}

const DbValue& Row::operator[](const std::string& column) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i] == column) return values_.at(i);
  throw std::out_of_range("No such column: " + column);
}

bool Row::has(const std::string& column) const {
  for (const auto& c : columns_)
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
  for (size_t i = 0; i < columns_.size(); ++i) out.emplace(columns_[i], values_[i]);
  return out;
}

// ---- connections and statements ----

void CloseConnection::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

Connection get_connection() {
  const std::u8string path = paths().db_path.u8string();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(path.c_str()), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK)
    throw DatabaseError("Cannot open database " + paths().db_path.string() + ": " +
                        (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
  return db;
}

std::vector<Row> execute_query(const std::string& query, const std::vector<DbValue>& params, bool commit) {
  // Declared in this order so that they end in the reverse one at the closing brace, on every path:
  // statement, transaction, connection, lock.
  DbLockHolder lock;
  if (fault_matches(query)) throw DatabaseError(query_fault.message);
  Connection db = get_connection();
  RolledBackTransaction uncommitted(db.get());
  Statement stmt = prepare(db.get(), query);
  if (!stmt) return {};
  bind_all(db.get(), stmt.get(), params);
  // Without a transaction of our own, SQLite commits a changing statement when it has run.
  if (!commit && !sqlite3_stmt_readonly(stmt.get())) uncommitted.begin();
  return step_all(db.get(), stmt.get());
}

void set_query_fault(const std::string& fragment, const std::string& message) {
  DbLockHolder lock;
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
