/*
 * Wraps the SQLite C interface in owning types and turns its result codes into DbError values. A
 * Connection prepares a statement or borrows one from its cache; the caller binds parameters,
 * steps, and reads the current row through Row, which checks index and storage class before
 * touching a value. When the loan ends, the statement is reset and returned to the cache. The
 * cache lives in the connection's heap state, so loans must end before the connection does.
 * Library errors are read from the database handle right after the failing call, since a later
 * call may overwrite them.
 */
#include "manager/src/storage/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "base/codec/utf.hpp"

namespace manager::storage {

// The names appear in both text forms of DbError. The return after the switch covers a value
// outside the enum.
std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Null: return "Null";
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
  }
  return "Null";
}

// ---- DbError ----

DbError DbError::sqlite(int extended_code, std::string text) {
  // Without a message, the library's general text for the code is used: SQLITE_NOMEM (7) gives
  // "out of memory".
  if (text.empty()) text = sqlite3_errstr(extended_code);
  return DbError(Kind::Sqlite, extended_code, std::move(text), 0, ColumnType::Null);
}
// Fields that a kind does not use get fixed values, so two errors of the same kind and details are
// equal under the defaulted comparison.
DbError DbError::no_rows() { return DbError(Kind::NoRows, 0, {}, 0, ColumnType::Null); }
// `type` is the storage class found, not the one asked for, and the column name travels in the
// text field.
DbError DbError::invalid_column_type(int index, std::string name, ColumnType type) {
  return DbError(Kind::InvalidColumnType, 0, std::move(name), index, type);
}
DbError DbError::invalid_column_index(int index) {
  return DbError(Kind::InvalidColumnIndex, 0, {}, index, ColumnType::Null);
}
DbError DbError::invalid_text(int index) { return DbError(Kind::InvalidText, 0, {}, index, ColumnType::Null); }
DbError DbError::invalid_path() { return DbError(Kind::InvalidPath, 0, {}, 0, ColumnType::Null); }
DbError DbError::invalid_key() { return DbError(Kind::InvalidKey, 0, {}, 0, ColumnType::Null); }

// A blob in column 1 read as text gives "Invalid column type Blob at index: 1, name:
// refresh_token".
std::string DbError::message() const {
  switch (kind_) {
    case Kind::Sqlite: return text_;
    case Kind::NoRows: return "Query returned no rows";
    case Kind::InvalidColumnType:
      return fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(type_), index_, text_);
    case Kind::InvalidColumnIndex: return fmt::format("Invalid column index: {}", index_);
    case Kind::InvalidText: return fmt::format("Invalid UTF-8 text at column index: {}", index_);
    case Kind::InvalidPath: return "Invalid database path";
    case Kind::InvalidKey: return "Invalid database key";
  }
  return {};
}

// Doubled braces print as single ones. A foreign key failure has extended code 787, whose low byte
// gives code 19.
std::string DbError::debug_form() const {
  switch (kind_) {
    case Kind::Sqlite:
      return fmt::format("SqliteFailure(Error {{ code: {}, extended_code: {} }}, Some(\"{}\"))", code(),
                         extended_code_, text_);
    case Kind::NoRows: return "QueryReturnedNoRows";
    case Kind::InvalidColumnType:
      return fmt::format("InvalidColumnType({}, \"{}\", {})", index_, text_, column_type_name(type_));
    case Kind::InvalidColumnIndex: return fmt::format("InvalidColumnIndex({})", index_);
    case Kind::InvalidText: return fmt::format("Utf8Error({})", index_);
    case Kind::InvalidPath: return "InvalidPath";
    case Kind::InvalidKey: return "InvalidKey";
  }
  return {};
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// Must run before a value is read: SQLite leaves the reported type undefined once a read has
// converted the value. NULL falls to the default branch.
ColumnType Row::type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// SQLite gives a null pointer when it cannot supply the name, for instance when memory runs out.
std::string Row::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

// The range comes first because SQLite's answer for a column outside the row is undefined. An
// integer passes for a real column, so a stored 3 reads as 3.0; a real never passes for an
// integer.
DbResult<void> Row::check(int index, ColumnType wanted) const {
  if (index < 0 || index >= column_count()) return base::unexpected(DbError::invalid_column_index(index));
  const ColumnType actual = type(index);
  if (actual == wanted || (wanted == ColumnType::Real && actual == ColumnType::Integer)) return {};
  return base::unexpected(DbError::invalid_column_type(index, column_name(index), actual));
}

DbResult<std::int64_t> Row::get_int(int index) const {
  if (auto ok = check(index, ColumnType::Integer); !ok) return base::unexpected(ok.error());
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

DbResult<double> Row::get_real(int index) const {
  if (auto ok = check(index, ColumnType::Real); !ok) return base::unexpected(ok.error());
  return sqlite3_column_double(stmt_, index);
}

DbResult<std::string> Row::get_text(int index) const {
  if (auto ok = check(index, ColumnType::Text); !ok) return base::unexpected(ok.error());
  // The text is fetched before its size: fetching may convert the value to UTF-8, and the size
  // must be that of the converted form. Using the size keeps NUL bytes inside the text.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  std::string text(data ? data : "", data ? static_cast<std::size_t>(size) : 0);
  // SQLite stores text without checking its encoding, so malformed bytes can come back from a text
  // column.
  if (!base::codec::is_utf8(text)) return base::unexpected(DbError::invalid_text(index));
  return text;
}

DbResult<std::vector<std::byte>> Row::get_blob(int index) const {
  if (auto ok = check(index, ColumnType::Blob); !ok) return base::unexpected(ok.error());
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // A blob of length zero comes back as a null pointer; it is an empty value, not an error.
  if (!data) return std::vector<std::byte>{};
  return std::vector<std::byte>(data, data + size);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_)) {}

// The statement held so far is finalized before the new one is taken over, and the source is left
// null so that its destructor finalizes nothing. The self-check prevents finalizing the very
// statement being kept.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Reads code and message from the connection, which describe its latest failing call, so it must
// follow the bind directly.
DbResult<void> Statement::checked(int rc) {
  if (rc == SQLITE_OK) return {};
  return base::unexpected(DbError::sqlite(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)));
}

DbResult<void> Statement::bind(int index, std::nullptr_t) { return checked(sqlite3_bind_null(stmt_, index)); }
DbResult<void> Statement::bind(int index, double value) { return checked(sqlite3_bind_double(stmt_, index, value)); }
DbResult<void> Statement::bind_int(int index, std::int64_t value) {
  return checked(sqlite3_bind_int64(stmt_, index, value));
}
DbResult<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the step.
  return checked(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
DbResult<void> Statement::bind(int index, Blob value) {
  // An empty span may carry a null pointer, which SQLite would bind as NULL. A zero-length
  // zeroblob keeps the value an empty blob.
  if (value.bytes.empty()) return checked(sqlite3_bind_zeroblob(stmt_, index, 0));
  return checked(sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT));
}
DbResult<void> Statement::bind(int index, ZeroBlob value) {
  return checked(sqlite3_bind_zeroblob64(stmt_, index, value.size));
}

// After false or an error there is no current row, so row() may be read only after true.
DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::unexpected(DbError::sqlite(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)));
}

// sqlite3_reset repeats the error of the last step, which step() has already returned, so its
// result is ignored. It also keeps the bindings; clearing them stops old values from reaching the
// next user of a cached statement.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---- StatementCache ----

// Least recently returned statements are dropped first.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}

  // Matches the exact SQL text and removes the entry, so a statement is never lent twice at once.
  // A nested use of the same SQL finds nothing and prepares its own; both copies may later sit in
  // the cache.
  std::optional<Statement> take(std::string_view sql) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Statement& s) { return s.sql() == sql; });
    if (it == entries_.end()) return std::nullopt;
    Statement found = std::move(*it);
    entries_.erase(it);
    return found;
  }

  void give_back(Statement statement) {
    // Reset on return rather than on the next loan: an unfinished SELECT would otherwise keep its
    // read transaction open while it sits in the cache.
    statement.reset();
    entries_.push_front(std::move(statement));
    while (entries_.size() > capacity_) entries_.pop_back();
  }

  std::size_t size() const { return entries_.size(); }
  // Destroying the entries finalizes their statements.
  void clear() { entries_.clear(); }

 private:
  std::size_t capacity_;
  // The latest returned is at the front. With a capacity of 16, returning a seventeenth drops the
  // one at the back.
  std::deque<Statement> entries_;
};

CachedStatement::~CachedStatement() {
  // The pointer is null in a moved-from guard, so a statement goes back once. This also runs on
  // error paths, where a partly bound or failed statement is reset like any other.
  if (cache_) cache_->give_back(std::move(statement_));
}

// ---- Connection ----

struct Connection::State {
  // The state is held on the heap so that moving a Connection leaves the cache's address unchanged
  // and the pointers in outstanding loans valid.
  sqlite3* db = nullptr;
  StatementCache cache{kStatementCacheCapacity};

  ~State() {
    cache.clear();  // every statement is finalized before the close
    // Members are destroyed only after this body, so the cache has to be emptied by hand above.
    // Should a statement from prepare() still be alive, close_v2 defers the real close until it is
    // finalized.
    if (db) sqlite3_close_v2(db);
  }
};

// These are defined here because State is incomplete in the header, and unique_ptr needs the full
// type to destroy it.
Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {
// The handle's own mutex serialises every use, so the library's is off. A
// link in place of the database would make the agent write wherever it
// points: the library refuses one.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
}  // namespace

DbResult<Connection> Connection::open(std::string_view path) {
  // The library reads the name up to the first NUL, so "a.db", a NUL and "x" would open "a.db", a
  // different file.
  if (path.find('\0') != std::string_view::npos) return base::unexpected(DbError::invalid_path());
  const std::string name(path);
  auto state = std::make_unique<State>();
  // The handle goes straight into the state, so each early return below closes it.
  const int rc = sqlite3_open_v2(name.c_str(), &state->db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // A handle is usually allocated even on failure and carries the message.
    auto error = state->db ? DbError::sqlite(sqlite3_extended_errcode(state->db), sqlite3_errmsg(state->db))
                           : DbError::sqlite(rc, {});
    return base::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(state->db, 1);
  // A lock held by another connection is waited for up to this long before a statement fails as
  // busy.
  if (sqlite3_busy_timeout(state->db, kBusyTimeoutMs) != SQLITE_OK) {
    return base::unexpected(DbError::sqlite(sqlite3_extended_errcode(state->db), sqlite3_errmsg(state->db)));
  }
  return Connection(std::move(state));
}

// Statements run in order and stop at the first failure; earlier ones keep their effect unless the
// text opened a transaction. Rows are discarded.
DbResult<void> Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &message);
  // The message is allocated by SQLite and must be released with sqlite3_free, after the error
  // below has copied it.
  std::unique_ptr<char, decltype(&sqlite3_free)> owned(message, &sqlite3_free);
  if (rc == SQLITE_OK) return {};
  return base::unexpected(
      DbError::sqlite(sqlite3_extended_errcode(state_->db), message ? message : sqlite3_errmsg(state_->db)));
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The length is passed because the view need not end in a NUL. `tail` is set to the first byte
  // after the first statement.
  const int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return base::unexpected(DbError::sqlite(sqlite3_extended_errcode(state_->db), sqlite3_errmsg(state_->db)));
  }
  // Takes ownership before the checks, so refusing the text below also finalizes the statement.
  Statement statement(state_->db, stmt, std::string(sql));
  // Text that is blank or only a comment prepares without error but yields no statement.
  if (!stmt) return base::unexpected(DbError::sqlite(SQLITE_MISUSE, "empty statement"));
  // A second statement in the text would be silently ignored: refuse it.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // Trailing blanks and semicolons are accepted: "SELECT 1; " passes and "SELECT 1; SELECT 2" is
  // refused. A comment after the semicolon counts as more text and is refused too.
  const auto first = rest.find_first_not_of(" \t\r\n;");
  if (first != std::string_view::npos) {
    return base::unexpected(DbError::sqlite(SQLITE_MISUSE, "multiple statements provided"));
  }
  return statement;
}

// A statement just prepared joins the cache only when its loan ends; a failed prepare leaves
// nothing behind.
DbResult<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (auto cached = state_->cache.take(sql)) return CachedStatement(&state_->cache, std::move(*cached));
  auto fresh = prepare(sql);
  if (!fresh) return base::unexpected(fresh.error());
  return CachedStatement(&state_->cache, std::move(*fresh));
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE, without those changed by
// triggers. Other statements leave the number as it was, so after a SELECT it still belongs to an
// earlier write.
std::int64_t Connection::changes() const { return sqlite3_changes64(state_->db); }
// False while a transaction begun with BEGIN is open.
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(state_->db) != 0; }
// Statements out on loan are not counted.
std::size_t Connection::cached_statement_count() const { return state_->cache.size(); }
// The connection still owns the handle, so the caller must not close it or keep it longer than the
// connection lives.
sqlite3* Connection::raw() const { return state_->db; }

}  // namespace manager::storage
