#pragma once
// A small RAII layer over the SQLCipher build of SQLite: one connection,
// statements from a per-connection cache, typed bindings and strict column
// reads. Not thread-safe: the storage handle serialises every use.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace manager::storage {

// The storage class of a column value.
enum class ColumnType { Null, Integer, Real, Text, Blob };

std::string_view column_type_name(ColumnType type);

// A failure of the database layer. "No rows" is a kind of its own so that a
// read that finds nothing can be told apart from a real failure.
class DbError {
 public:
  enum class Kind {
    Sqlite,             // the library refused: see code() and extended_code()
    NoRows,             // a query that must give a row gave none
    InvalidColumnType,  // a column holds another type (or NULL) than asked for
    InvalidColumnIndex, // no such column in the row
    InvalidText,        // a text column that is not UTF-8
    InvalidPath,        // a path that cannot be handed to the library
    InvalidKey,         // a database key that may not reach the library
  };

  static DbError sqlite(int extended_code, std::string text);
  static DbError no_rows();
  static DbError invalid_column_type(int index, std::string name, ColumnType type);
  static DbError invalid_column_index(int index);
  static DbError invalid_text(int index);
  static DbError invalid_path();
  static DbError invalid_key();

  Kind kind() const { return kind_; }
  bool is_no_rows() const { return kind_ == Kind::NoRows; }
  // The primary result code (the low byte of the extended code); 0 unless Sqlite.
  int code() const { return extended_code_ & 0xff; }
  int extended_code() const { return extended_code_; }

  // The error's text.
  std::string message() const;
  // The diagnostic form of the error value, e.g.
  // InvalidColumnType(0, "count(*)", Integer).
  std::string debug_form() const;

  friend bool operator==(const DbError&, const DbError&) = default;

 private:
  DbError(Kind kind, int extended_code, std::string text, int index, ColumnType type)
      : kind_(kind), extended_code_(extended_code), text_(std::move(text)), index_(index), type_(type) {}

  Kind kind_;
  int extended_code_ = 0;
  std::string text_;  // library message, or the column name
  int index_ = 0;
  ColumnType type_ = ColumnType::Null;
};

template <class T>
using DbResult = base::Result<T, DbError>;

// Binding helpers.
struct Blob {
  std::span<const std::byte> bytes;
};
struct ZeroBlob {
  std::uint64_t size;
};

class Statement;

// The current row of a stepped statement; valid until the next step.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  ColumnType type(int index) const;
  std::string column_name(int index) const;

  // Strict reads: NULL or a value of another storage class is an error,
  // except that a real column also accepts an integer. std::optional<T>
  // accepts NULL as std::nullopt.
  template <class T>
  DbResult<T> get(int index) const;

 private:
  DbResult<void> check(int index, ColumnType wanted) const;
  DbResult<std::int64_t> get_int(int index) const;
  DbResult<double> get_real(int index) const;
  DbResult<std::string> get_text(int index) const;
  DbResult<std::vector<std::byte>> get_blob(int index) const;

  sqlite3_stmt* stmt_;
};

// One prepared statement.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::string sql) : db_(db), stmt_(stmt), sql_(std::move(sql)) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  const std::string& sql() const { return sql_; }
  int parameter_count() const;

  // Positional parameters count from 1 (?1, ?2 ...).
  DbResult<void> bind(int index, std::nullptr_t);
  DbResult<void> bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  DbResult<void> bind(int index, bool value) { return bind_int(index, value ? 1 : 0); }
  DbResult<void> bind(int index, double value);
  DbResult<void> bind(int index, std::string_view value);
  DbResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  DbResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  DbResult<void> bind(int index, Blob value);
  DbResult<void> bind(int index, ZeroBlob value);
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  DbResult<void> bind(int index, T value) {
    return bind_int(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  DbResult<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }

  // Binds ?1, ?2 ... in order.
  template <class... P>
  DbResult<void> bind_all(const P&... params) {
    DbResult<void> result;
    int index = 0;
    ((result = result ? bind(++index, params) : result), ...);
    return result;
  }

  // One step: true when a row is ready (see row()), false when done.
  DbResult<bool> step();
  Row row() const { return Row(stmt_); }

  // Ready to run again: rows discarded, bindings cleared.
  void reset();

 private:
  DbResult<void> bind_int(int index, std::int64_t value);
  DbResult<void> checked(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
};

class StatementCache;

// A statement on loan from the connection's cache; it goes back (reset) when
// this guard ends. Must not outlive its connection.
class CachedStatement {
 public:
  CachedStatement(StatementCache* cache, Statement statement)
      : cache_(cache), statement_(std::move(statement)) {}
  CachedStatement(CachedStatement&& other) noexcept
      : cache_(std::exchange(other.cache_, nullptr)), statement_(std::move(other.statement_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return statement_; }
  Statement* operator->() { return &statement_; }

 private:
  StatementCache* cache_;
  Statement statement_;
};

// The one connection. Opened with the agent's settings: read-write, created
// when missing, URI names, no library mutex, a database file that is not a
// symbolic link, extended result codes, a busy timeout of 5000 ms and a
// statement cache of 16.
class Connection {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr std::size_t kStatementCacheCapacity = 16;

  // `path` is a file name or ":memory:".
  static DbResult<Connection> open(std::string_view path);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs SQL text of one or more statements, without parameters.
  DbResult<void> execute_batch(std::string_view sql);

  // A statement prepared anew, bypassing the cache.
  DbResult<Statement> prepare(std::string_view sql);
  // A statement from the cache (prepared when not cached).
  DbResult<CachedStatement> prepare_cached(std::string_view sql);

  // Runs one statement to its end with ?1, ?2 ... bound; gives the number of
  // rows it changed.
  template <class... P>
  DbResult<std::int64_t> execute(std::string_view sql, const P&... params) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return base::unexpected(stmt.error());
    if (auto bound = (*stmt)->bind_all(params...); !bound) return base::unexpected(bound.error());
    for (;;) {
      auto stepped = (*stmt)->step();
      if (!stepped) return base::unexpected(stepped.error());
      if (!*stepped) break;
    }
    return changes();
  }

  // Runs a query with ?1, ?2 ... bound and maps its first row with
  // `map(const Row&) -> DbResult<T>`; DbError::no_rows() when there is none.
  template <class F, class... P>
  auto query_row(std::string_view sql, F&& map, const P&... params)
      -> decltype(map(std::declval<const Row&>())) {
    using R = decltype(map(std::declval<const Row&>()));
    auto stmt = prepare_cached(sql);
    if (!stmt) return R(base::unexpected(stmt.error()));
    if (auto bound = (*stmt)->bind_all(params...); !bound) return R(base::unexpected(bound.error()));
    auto stepped = (*stmt)->step();
    if (!stepped) return R(base::unexpected(stepped.error()));
    if (!*stepped) return R(base::unexpected(DbError::no_rows()));
    return map((*stmt)->row());
  }

  std::int64_t changes() const;
  bool is_autocommit() const;
  std::size_t cached_statement_count() const;
  sqlite3* raw() const;

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Row::get specialisations.
template <>
inline DbResult<std::int64_t> Row::get<std::int64_t>(int index) const { return get_int(index); }
template <>
inline DbResult<int> Row::get<int>(int index) const {
  auto v = get_int(index);
  if (!v) return base::unexpected(v.error());
  return static_cast<int>(*v);
}
template <>
inline DbResult<bool> Row::get<bool>(int index) const {
  auto v = get_int(index);
  if (!v) return base::unexpected(v.error());
  return *v != 0;
}
template <>
inline DbResult<double> Row::get<double>(int index) const { return get_real(index); }
template <>
inline DbResult<std::string> Row::get<std::string>(int index) const { return get_text(index); }
template <>
inline DbResult<std::vector<std::byte>> Row::get<std::vector<std::byte>>(int index) const {
  return get_blob(index);
}

template <class T>
DbResult<T> Row::get(int index) const {
  static_assert(requires { typename T::value_type; }, "unsupported column type");
  using V = typename T::value_type;
  static_assert(std::is_same_v<T, std::optional<V>>, "unsupported column type");
  if (index < 0 || index >= column_count()) return base::unexpected(DbError::invalid_column_index(index));
  if (type(index) == ColumnType::Null) return T{};
  auto v = get<V>(index);
  if (!v) return base::unexpected(v.error());
  return T(std::move(*v));
}

}  // namespace manager::storage
