// One SQLite connection with its prepared-statement cache, and the typed binding and column
// reading that every store module uses. Reading is strict: a column of the wrong storage type
// fails the row with a database error instead of being coerced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "deps/sqlite3/sqlite3.h"

namespace vorel::store {

class Connection;

// Customisation point: Sql<T>::bind(stmt, index, value) and Sql<T>::read(stmt, column).
template <class T, class Enable = void>
struct Sql;

namespace detail {
Error sqlite_error(sqlite3* db, int rc);
Error column_type_error(sqlite3_stmt* st, int col, std::string_view wanted);
Error column_range_error(sqlite3_stmt* st, int col);
bool valid_utf8(std::string_view s);
}  // namespace detail

// A result row positioned on the current step of a statement.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  template <class T>
  Result<T> get(int col) const {
    return Sql<T>::read(st_, col);
  }
  bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  sqlite3_stmt* raw() const { return st_; }

 private:
  sqlite3_stmt* st_;
};

// Reads a whole row into T: a single value from column 0, or a std::tuple from columns 0..n-1.
template <class T>
struct RowReader {
  static Result<T> read(const Row& row) { return row.get<T>(0); }
};
template <class... Ts>
struct RowReader<std::tuple<Ts...>> {
  static Result<std::tuple<Ts...>> read(const Row& row) {
    return read_at(row, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static Result<std::tuple<Ts...>> read_at(const Row& row, std::index_sequence<I...>) {
    std::tuple<std::optional<Ts>...> parts;
    std::optional<Error> failure;
    auto one = [&](auto& slot, int col) {
      if (failure) return;
      using V = typename std::remove_reference_t<decltype(slot)>::value_type;
      auto v = row.get<V>(col);
      if (!v) {
        failure = std::move(v).error();
        return;
      }
      slot.emplace(std::move(*v));
    };
    (one(std::get<I>(parts), static_cast<int>(I)), ...);
    if (failure) return std::unexpected(std::move(*failure));
    return std::tuple<Ts...>(std::move(*std::get<I>(parts))...);
  }
};

// A prepared statement borrowed from its connection's cache; reset, unbound and handed back
// when it goes out of scope, so a failure part way never leaves a statement mid-step.
class Statement {
 public:
  Statement(Connection* conn, std::string sql, sqlite3_stmt* st)
      : conn_(conn), sql_(std::move(sql)), st_(st) {}
  Statement(Statement&& o) noexcept
      : conn_(o.conn_), sql_(std::move(o.sql_)), st_(std::exchange(o.st_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds the arguments to ?1, ?2, ... in order, after clearing earlier bindings.
  template <class... A>
  Result<void> bind(const A&... args) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    int index = 0;
    int rc = SQLITE_OK;
    ((rc == SQLITE_OK ? (rc = Sql<std::decay_t<A>>::bind(st_, ++index, args)) : rc), ...);
    if (rc != SQLITE_OK) return std::unexpected(detail::sqlite_error(sqlite3_db_handle(st_), rc));
    return {};
  }
  // Advances one step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  Row row() const { return Row(st_); }
  sqlite3_stmt* raw() const { return st_; }

 private:
  Connection* conn_;
  std::string sql_;
  sqlite3_stmt* st_;
};

class Connection {
 public:
  // Opens path with the given sqlite3_open_v2 flags.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  sqlite3* raw() const { return db_; }

  // Runs a batch of statements with no parameters.
  Result<void> execute_batch(std::string_view sql);
  // A statement from the cache, prepared on first use.
  Result<Statement> prepare(std::string_view sql);

  // Runs one statement to completion and returns the number of rows it changed.
  template <class... A>
  Result<int> execute(std::string_view sql, const A&... args) {
    VOREL_ASSIGN(auto st, prepare(sql));
    VOREL_TRY(st.bind(args...));
    for (;;) {
      VOREL_ASSIGN(bool more, st.step());
      if (!more) break;
    }
    return sqlite3_changes(db_);
  }

  // The first row read as T, or none when the statement yields no row.
  template <class T, class... A>
  Result<std::optional<T>> query_row(std::string_view sql, const A&... args) {
    VOREL_ASSIGN(auto st, prepare(sql));
    VOREL_TRY(st.bind(args...));
    VOREL_ASSIGN(bool has, st.step());
    if (!has) return std::optional<T>();
    VOREL_ASSIGN(T v, RowReader<T>::read(st.row()));
    return std::optional<T>(std::move(v));
  }

  // The first row read as T; no row is the database failure "query returned no rows".
  template <class T, class... A>
  Result<T> query_one(std::string_view sql, const A&... args) {
    VOREL_ASSIGN(auto v, (query_row<T>(sql, args...)));
    if (!v) return std::unexpected(Error::database("query returned no rows"));
    return std::move(*v);
  }

  // Every row read as T; the first row that cannot be read fails the whole query.
  template <class T, class... A>
  Result<std::vector<T>> query_all(std::string_view sql, const A&... args) {
    return query_map(
        sql, [](const Row& r) { return RowReader<T>::read(r); }, args...);
  }

  // Every row mapped through f (Row -> Result<T>).
  template <class F, class... A>
  auto query_map(std::string_view sql, F&& f, const A&... args)
      -> Result<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Row&>::value_type;
    VOREL_ASSIGN(auto st, prepare(sql));
    VOREL_TRY(st.bind(args...));
    std::vector<T> out;
    for (;;) {
      VOREL_ASSIGN(bool has, st.step());
      if (!has) break;
      VOREL_ASSIGN(T v, f(st.row()));
      out.push_back(std::move(v));
    }
    return out;
  }

  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  // True while a transaction is open on this connection.
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(std::string sql, sqlite3_stmt* st);
  void close();

  // Least recently used statements are finalised once the cache is full.
  static constexpr std::size_t kCacheCapacity = 128;
  sqlite3* db_ = nullptr;
  std::list<std::pair<std::string, sqlite3_stmt*>> lru_;  // most recent first
  std::unordered_multimap<std::string_view, decltype(lru_)::iterator> index_;
};

// --- Binding and reading of plain values -------------------------------------------------

template <class T>
struct Sql<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static int bind(sqlite3_stmt* st, int i, T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= 8) {
      return sqlite3_bind_int64(st, i, static_cast<sqlite3_int64>(v));
    } else {
      return sqlite3_bind_int64(st, i, static_cast<sqlite3_int64>(v));
    }
  }
  static Result<T> read(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) != SQLITE_INTEGER)
      return std::unexpected(detail::column_type_error(st, col, "integer"));
    sqlite3_int64 v = sqlite3_column_int64(st, col);
    if constexpr (!std::is_same_v<T, int64_t>) {
      if (!std::in_range<T>(v)) return std::unexpected(detail::column_range_error(st, col));
    }
    return static_cast<T>(v);
  }
};

template <>
struct Sql<bool> {
  static int bind(sqlite3_stmt* st, int i, bool v) { return sqlite3_bind_int(st, i, v ? 1 : 0); }
  static Result<bool> read(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) != SQLITE_INTEGER)
      return std::unexpected(detail::column_type_error(st, col, "integer"));
    return sqlite3_column_int64(st, col) != 0;
  }
};

template <>
struct Sql<double> {
  static int bind(sqlite3_stmt* st, int i, double v) { return sqlite3_bind_double(st, i, v); }
  static Result<double> read(sqlite3_stmt* st, int col) {
    int t = sqlite3_column_type(st, col);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER)
      return std::unexpected(detail::column_type_error(st, col, "real"));
    return sqlite3_column_double(st, col);
  }
};

template <>
struct Sql<std::string_view> {
  static int bind(sqlite3_stmt* st, int i, std::string_view v) {
    // SQLite reads a null pointer as NULL; an empty view is the empty text.
    const char* p = v.data() ? v.data() : "";
    return sqlite3_bind_text64(st, i, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
};

template <>
struct Sql<std::string> {
  static int bind(sqlite3_stmt* st, int i, const std::string& v) {
    return Sql<std::string_view>::bind(st, i, v);
  }
  static Result<std::string> read(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) != SQLITE_TEXT)
      return std::unexpected(detail::column_type_error(st, col, "text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    std::string s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
    if (!detail::valid_utf8(s))
      return std::unexpected(
          Error::database("invalid UTF-8 text in column " + std::to_string(col)));
    return s;
  }
};

template <>
struct Sql<const char*> {
  static int bind(sqlite3_stmt* st, int i, const char* v) {
    return v ? Sql<std::string_view>::bind(st, i, v) : sqlite3_bind_null(st, i);
  }
};
template <>
struct Sql<char*> : Sql<const char*> {};
template <std::size_t N>
struct Sql<char[N]> {
  static int bind(sqlite3_stmt* st, int i, const char (&v)[N]) {
    return Sql<std::string_view>::bind(st, i, std::string_view(v));
  }
};

template <>
struct Sql<std::nullopt_t> {
  static int bind(sqlite3_stmt* st, int i, std::nullopt_t) { return sqlite3_bind_null(st, i); }
};
template <>
struct Sql<std::nullptr_t> {
  static int bind(sqlite3_stmt* st, int i, std::nullptr_t) { return sqlite3_bind_null(st, i); }
};

template <class T>
struct Sql<std::optional<T>> {
  static int bind(sqlite3_stmt* st, int i, const std::optional<T>& v) {
    return v ? Sql<T>::bind(st, i, *v) : sqlite3_bind_null(st, i);
  }
  static Result<std::optional<T>> read(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::optional<T>();
    VOREL_ASSIGN(T v, Sql<T>::read(st, col));
    return std::optional<T>(std::move(v));
  }
};

}  // namespace vorel::store
