// The only way to the database: one statement at a time, each on a fresh connection under db_lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace tintora {

/// A bound parameter or a column value: NULL, integer, real or text (a BLOB column reads as its bytes).
using DbValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

/// Raised for every failure of the database. what() is SQLite's own message; a statement that cannot be
/// prepared (syntax, missing table or column) also names the statement.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One result row, readable by column name and by position. A plain value: safe to copy between threads.
class Row {
 public:
  Row(std::vector<std::string> columns, std::vector<DbValue> values);

  size_t size() const { return values_.size(); }
  /// Throws std::out_of_range when index is past the last column.
  const DbValue& operator[](size_t index) const { return values_.at(index); }
  /// Throws std::out_of_range naming the column when the row has no such column (the first of equal names).
  const DbValue& operator[](const std::string& column) const;
  bool has(const std::string& column) const;
  const std::vector<std::string>& columns() const { return columns_; }

  /// Typed reads: no value for NULL; text as it is stored; numbers converted between integer and real
  /// (a real is truncated towards zero); text() of an integer is its decimal text, of a real the shortest
  /// text that reads back the same, with ".0" when it is whole ("2.0").
  /// integer() and real() of text parse the whole text (blanks around it allowed) and throw
  /// std::invalid_argument naming the column and the text when it is no such number.
  /// All throw std::out_of_range for an unknown column.
  bool is_null(const std::string& column) const;
  std::optional<std::string> text(const std::string& column) const;
  std::optional<std::int64_t> integer(const std::string& column) const;
  std::optional<double> real(const std::string& column) const;

  /// Column name to value (the first of equal names).
  std::map<std::string, DbValue> to_map() const;

 private:
  std::vector<std::string> columns_;
  std::vector<DbValue> values_;
};

/// Closes a connection (sqlite3_close_v2).
struct CloseConnection {
  void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

/// Opens a new connection to paths().db_path, creating the file (not its folder) when missing, with a 10 s
/// busy timeout. The connection is serialized by SQLite, so it may be used from any thread. It does not
/// take db_lock: everything outside this file goes through execute_query. Throws DatabaseError.
Connection get_connection();

/// Runs one statement with `?` parameters bound in order, and returns every result row (none for a
/// statement without results). commit=true: the statement is its own transaction and is committed when
/// it has run. commit=false: a statement that changes data runs inside a transaction that is rolled back,
/// so it leaves no change (reads simply run).
/// Safe from any thread. Takes db_lock for the whole call; db_lock is not reentrant and is the innermost
/// lock of the program (print lock, then queue lock, then db_lock), so this must never be called while
/// db_lock is held.
/// Throws DatabaseError: for SQLite's errors, for a parameter count that differs from the placeholders, and
/// for a text holding more than one statement. The lock is released and the connection closed on every
/// path, and a failing statement leaves no change.
std::vector<Row> execute_query(const std::string& query, const std::vector<DbValue>& params = {},
                               bool commit = false);

/// Test seam: while set, execute_query throws DatabaseError(message) for every statement whose text
/// contains `fragment` (before touching the database). A later call replaces the fault; an empty fragment
/// removes it. Safe from any thread.
void set_query_fault(const std::string& fragment, const std::string& message = "injected failure");

/// Cuts SQL text into its complete statements, in order, each with its closing ';' (a ';' inside a string
/// literal, a quoted name or a comment does not cut; a trigger body stays whole). Pieces holding only
/// blanks and comments are left out; text after the last ';' is a last statement of its own when it holds
/// more than blanks and comments.
std::vector<std::string> split_statements(const std::string& sql);

}  // namespace tintora
