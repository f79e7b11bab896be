// The only way to the database: one statement at a time, each on a fresh connection under db_lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace tintora {

/// A bound parameter or a column value: NULL, integer, real or text.
using DbValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

/// Raised for every failure of the database, with SQLite's own message.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One result row, readable by column name and by position.
class Row {
 public:
  Row(std::vector<std::string> columns, std::vector<DbValue> values);

  size_t size() const { return values_.size(); }
  const DbValue& operator[](size_t index) const { return values_.at(index); }
  /// Throws std::out_of_range naming the column when the row has no such column.
  const DbValue& operator[](const std::string& column) const;
  bool has(const std::string& column) const;
  const std::vector<std::string>& columns() const { return columns_; }

  /// Typed reads: no value for NULL; text as it is stored; numbers converted between integer and real;
  /// text() of a number is its decimal text.
  bool is_null(const std::string& column) const;
  std::optional<std::string> text(const std::string& column) const;
  std::optional<std::int64_t> integer(const std::string& column) const;
  std::optional<double> real(const std::string& column) const;

  /// Column name to value.
  std::map<std::string, DbValue> to_map() const;

 private:
  std::vector<std::string> columns_;
  std::vector<DbValue> values_;
};

/// Opens a new connection to paths().db_path (creating the file when missing) with a 10 s busy timeout.
/// The caller owns it and closes it with sqlite3_close. Throws DatabaseError.
sqlite3* get_connection();

/// Runs one statement with `?` parameters bound in order, commits when commit is true, and returns every
/// result row. Takes db_lock for the whole call, so it must never be called while db_lock is held; it is
/// the innermost lock of the program (print lock, then queue lock, then db_lock).
/// Throws DatabaseError; the lock is released and the connection closed on every path, and a statement
/// that fails before its commit leaves no change.
std::vector<Row> execute_query(const std::string& query, const std::vector<DbValue>& params = {},
                               bool commit = false);

/// Test seam: while set, execute_query throws DatabaseError(message) for every statement whose text
/// contains `fragment` (before touching the database). An empty fragment removes the fault.
void set_query_fault(const std::string& fragment, const std::string& message = "injected failure");

}  // namespace tintora
