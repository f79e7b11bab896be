// The only way to the database: one statement per call, on long-lived connections with their prepared
// statements kept; changing statements one at a time under db_lock, reads beside them (WAL journal).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

/// The column names of one result, shared by all its rows.
using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

/// One result row, readable by column name and by position. A plain value: safe to copy between threads
/// (the shared column list is never changed).
class Row {
 public:
  Row(std::vector<std::string> columns, std::vector<DbValue> values);
  Row(ColumnNames columns, std::vector<DbValue> values);

  size_t size() const { return values_.size(); }
  /// Throws std::out_of_range when index is past the last column.
  const DbValue& operator[](size_t index) const { return values_.at(index); }
  /// Throws std::out_of_range naming the column when the row has no such column (the first of equal names).
  const DbValue& operator[](const std::string& column) const;
  bool has(const std::string& column) const;
  const std::vector<std::string>& columns() const { return *columns_; }
  /// The values in column order; moving them out leaves the row empty of values.
  std::vector<DbValue>& values() { return values_; }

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
  ColumnNames columns_;
  std::vector<DbValue> values_;
};

/// Closes a connection (sqlite3_close_v2).
struct CloseConnection {
  void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

/// Opens a new connection to paths().db_path, creating the file (not its folder) when missing, with a 10 s
/// busy timeout and the WAL journal (so readers never wait for a writer). The connection is serialized by
/// SQLite, so it may be used from any thread. It takes no lock: everything outside this file goes through
/// execute_query. Throws DatabaseError.
Connection get_connection();

/// Copies the database file `from` into `to` (created or overwritten) with SQLite's online backup: one read
/// snapshot of `from`, so the copy is consistent while other connections write it, and they are not stopped.
/// A `to` that did not exist gets a rollback journal, so it is one self-contained file; an existing one keeps
/// its journal mode, and its other connections see the new contents. Safe from any thread; takes no lock of
/// the program. Throws DatabaseError (also when `from` is missing or is not a database).
void copy_database(const std::filesystem::path& from, const std::filesystem::path& to);

/// Runs one read-only statement on the database file `file`, opened for this call and never created: its
/// rows. Throws DatabaseError, also for a missing file or one that is not a database.
std::vector<Row> query_file(const std::filesystem::path& file, const std::string& query);

/// Takes the exclusive lock of the file lock_file (created when missing) and holds it as long as the returned
/// connection lives; a null connection when another connection, in this process or another, holds it. The
/// operating system lets the lock go when its process ends, however it ends. Throws DatabaseError when the
/// file cannot be opened.
Connection take_file_lock(const std::filesystem::path& lock_file);

/// Runs one statement with `?` parameters bound in order, and returns every result row (none for a
/// statement without results). commit=true: the statement is its own transaction and is committed when
/// it has run. commit=false: a statement that changes data runs inside a transaction that is rolled back,
/// so it leaves no change (reads simply run).
/// Safe from any thread. The statement runs on one of a few long-lived connections (each keeps its
/// prepared statements), so readers run side by side and see every change committed before they began.
/// A statement that may change data holds db_lock from its start to its commit: one changing statement at
/// a time in the process. db_lock is the innermost lock of the program (print lock, then queue lock, then
/// db_lock) and this function calls nothing else while holding it; it must not be called from inside
/// for_each_row's callback.
/// Throws DatabaseError: for SQLite's errors, for a parameter count that differs from the placeholders, and
/// for a text holding more than one statement. Locks and the connection are given back on every path, and
/// a failing statement leaves no change.
std::vector<Row> execute_query(const std::string& query, const std::vector<DbValue>& params = {},
                               bool commit = false);

/// Runs one read-only statement and hands each row to on_row as it is read, so a large result is never
/// held whole. Returning false stops early. The rows all come from one snapshot of the database. on_row
/// must not call execute_query or for_each_row. Throws what execute_query throws, DatabaseError for a
/// statement that could change data, and whatever on_row throws (the statement is then given up).
/// own_connection: read on a connection of its own instead of a kept one, for a reader that may take long
/// (an answer written to a slow client), so it never holds one of the few kept connections.
void for_each_row(const std::string& query, const std::vector<DbValue>& params,
                  const std::function<bool(Row&&)>& on_row, bool own_connection = false);

/// What a cache of database values compares to know whether they may have changed: it differs after every
/// changing statement of this process has run and, as far as the files' sizes and times tell, after another
/// program wrote the database (or it moved). Take it before reading the values. No statement, a few file
/// status calls. Safe from any thread.
struct DataStamp {
  std::uint64_t local_writes = 0;
  std::string path;
  std::int64_t db_size = -1, db_time = 0, wal_size = -1, wal_time = 0;
  bool operator==(const DataStamp&) const = default;
};
DataStamp data_stamp();

/// Copies every committed change from the WAL journal into the database file and empties the journal
/// (a TRUNCATE checkpoint), so that the file alone holds everything: after a clean stop a copy of
/// tintora.db is the whole database. Holds db_lock, so no change runs meanwhile; waits up to the busy
/// time-out for readers. Safe from any thread. Throws DatabaseError, also when readers kept it from
/// finishing.
void checkpoint_database();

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
