// SQLite connections, the statement cache and strict column reading.
#include "core/data/store/db/connection.h"

#include "core/base/text/unicode.h"
#include "core/data/store/db/sort_keys.h"
#include "core/data/store/db/wal_vfs.h"

namespace vorel::store {

namespace detail {

// With a handle, this must run before the handle is closed or used for another call, since the
// message belongs to the connection. A null handle is allowed and gives the text of rc.
Error sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // errmsg describes the connection's latest failure; fall back to the code's own text when the
  // connection has none (for example a failed open).
  if (!msg || std::string_view(msg) == "not an error") msg = sqlite3_errstr(rc);
  return Error::database(msg);
}

Error column_type_error(sqlite3_stmt* st, int col, std::string_view wanted) {
  // SQLite numbers its storage types from 1 (integer) to 5 (null), so slot 0 is a filler. A null
  // where text was wanted reads "invalid column type null at index 2 (name), expected text".
  static constexpr const char* kTypes[] = {"", "integer", "real", "text", "blob", "null"};
  int t = sqlite3_column_type(st, col);
  const char* name = sqlite3_column_name(st, col);
  return Error::database("invalid column type " + std::string(kTypes[t]) + " at index " +
                         std::to_string(col) + " (" + (name ? name : "?") + "), expected " +
                         std::string(wanted));
}

Error column_range_error(sqlite3_stmt* st, int col) {
  const char* name = sqlite3_column_name(st, col);
  return Error::database("integral value out of range at index " + std::to_string(col) + " (" +
                         (name ? name : "?") +
                         "): " + std::to_string(sqlite3_column_int64(st, col)));
}

bool valid_utf8(std::string_view s) { return text::valid_utf8(s); }

}  // namespace detail

Statement::~Statement() {
  // A moved-from statement has a null st_, so each handle goes back once. conn_ is a plain
  // pointer, so the Connection object must outlive its statements.
  if (st_) conn_->give_back(std::move(sql_), st_);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(detail::sqlite_error(sqlite3_db_handle(st_), rc));
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  // SQLite picks the VFS when a database is opened, so this has to come before the open.
  if (int rc = wal_vfs::install(); rc != SQLITE_OK)
    return std::unexpected(detail::sqlite_error(nullptr, rc));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = detail::sqlite_error(db, rc);
    // SQLite can return a handle even when opening fails, and it must still be closed, after its
    // message has been read. Closing null does nothing.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  // SQL functions belong to one connection, so they are registered again at every open.
  rc = sort_keys::register_functions(db);
  if (rc != SQLITE_OK) {
    Error e = detail::sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  return Connection(db);
}

// Moving a std::list keeps its nodes in place, so the iterators and string views in index_ stay
// valid in the new object.
Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), lru_(std::move(o.lru_)), index_(std::move(o.index_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // The old statements and handle are released first; overwriting the members would leak them.
    close();
    db_ = std::exchange(o.db_, nullptr);
    lru_ = std::move(o.lru_);
    index_ = std::move(o.index_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // The index goes first because its keys are views of the strings in lru_.
  index_.clear();
  for (auto& [sql, st] : lru_) sqlite3_finalize(st);
  lru_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminating null, which a string_view doesn't promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e = Error::database(err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // A borrowed statement leaves the cache entirely, so a nested use of the same SQL prepares a
  // second one instead of disturbing the first. Both may come back later, hence the multimap.
  if (auto it = index_.find(sql); it != index_.end()) {
    auto node = it->second;
    // The index entry is removed before its text is moved out of the node, since its key views
    // that text.
    index_.erase(it);
    std::string key = std::move(node->first);
    sqlite3_stmt* st = node->second;
    lru_.erase(node);
    return Statement(this, std::move(key), st);
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(detail::sqlite_error(db_, rc));
  // SQL that is empty or only a comment prepares without an error but yields no statement.
  if (!st) return std::unexpected(Error::database("empty statement"));
  return Statement(this, std::string(sql), st);
}

void Connection::give_back(std::string sql, sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  // The connection was closed or moved from while the statement was out, so there is no cache to
  // return it to.
  if (!db_) {
    sqlite3_finalize(st);
    return;
  }
  lru_.emplace_front(std::move(sql), st);
  // The key must view the string inside the list node, which lives as long as the entry.
  index_.emplace(std::string_view(lru_.front().first), lru_.begin());
  while (lru_.size() > kCacheCapacity) {
    auto last = std::prev(lru_.end());
    // Several entries can share one SQL text, so the one pointing at the evicted node is picked
    // out and the others stay. With 128 cached, the 129th return evicts the oldest.
    auto range = index_.equal_range(std::string_view(last->first));
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == last) {
        index_.erase(it);
        break;
      }
    }
    sqlite3_finalize(last->second);
    lru_.erase(last);
  }
}

}  // namespace vorel::store
