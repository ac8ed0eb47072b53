// The core's one error type. Every fallible core operation returns std::expected<T, Error>;
// the front end shows an error's text unchanged, so each kind's prefix is part of the interface.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vorel {

class Error {
 public:
  enum class Kind {
    Database,      // "database: {}"
    Imap,          // "IMAP: {}"
    Io,            // "I/O: {}"
    Tls,           // "TLS: {}"
    Keychain,      // "keychain: {}"
    SignInFailed,  // "sign-in failed: {}"
    NotFound,      // "not found: {}"
    InvalidQuery,  // "invalid query: {}"
    Other,         // "{}"
  };

  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static Error database(std::string detail) { return {Kind::Database, std::move(detail)}; }
  static Error imap(std::string detail) { return {Kind::Imap, std::move(detail)}; }
  static Error io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static Error tls(std::string detail) { return {Kind::Tls, std::move(detail)}; }
  static Error keychain(std::string detail) { return {Kind::Keychain, std::move(detail)}; }
  static Error sign_in_failed(std::string msg) { return {Kind::SignInFailed, std::move(msg)}; }
  static Error not_found(std::string msg) { return {Kind::NotFound, std::move(msg)}; }
  static Error invalid_query(std::string msg) { return {Kind::InvalidQuery, std::move(msg)}; }
  static Error other(std::string msg) { return {Kind::Other, std::move(msg)}; }
  // An I/O failure from errno, worded by the operating system.
  static Error from_errno(int err);
  // A blocking job that threw or was cancelled before it produced a value.
  static Error background_task(std::string_view what);

  Kind kind() const { return kind_; }
  // The payload without the kind's prefix: the library's own words or the message.
  const std::string& detail() const { return detail_; }
  // The text the user sees: the kind's prefix followed by the detail.
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, Error>;

// Early return of a failed Result from the enclosing function.
#define VOREL_TRY(expr)                                                 \
  do {                                                                  \
    auto&& vorel_try_result_ = (expr);                                  \
    if (!vorel_try_result_) return std::unexpected(std::move(vorel_try_result_).error()); \
  } while (0)

#define VOREL_CONCAT_INNER(a, b) a##b
#define VOREL_CONCAT(a, b) VOREL_CONCAT_INNER(a, b)
#define VOREL_ASSIGN_IMPL(tmp, lhs, expr)                           \
  auto tmp = (expr);                                                \
  if (!tmp) return std::unexpected(std::move(tmp).error());         \
  lhs = std::move(*tmp)
// Declares or assigns lhs from a Result, returning its error early: VOREL_ASSIGN(auto x, f());
#define VOREL_ASSIGN(lhs, expr) VOREL_ASSIGN_IMPL(VOREL_CONCAT(vorel_assign_, __LINE__), lhs, expr)

// The same two for coroutines, which must co_return: VOREL_CO_ASSIGN(auto x, co_await f());
#define VOREL_CO_TRY(expr)                                                 \
  do {                                                                     \
    auto&& vorel_co_try_result_ = (expr);                                  \
    if (!vorel_co_try_result_) co_return std::unexpected(std::move(vorel_co_try_result_).error()); \
  } while (0)
#define VOREL_CO_ASSIGN_IMPL(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                \
  if (!tmp) co_return std::unexpected(std::move(tmp).error());      \
  lhs = std::move(*tmp)
#define VOREL_CO_ASSIGN(lhs, expr) VOREL_CO_ASSIGN_IMPL(VOREL_CONCAT(vorel_assign_, __LINE__), lhs, expr)

}  // namespace vorel
