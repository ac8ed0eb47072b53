// The core's one error type. Every fallible core operation returns std::expected<T, Error>;
// the front end shows an error's text unchanged, so each kind's prefix is part of the interface.
// What a peer said beyond the text (an IMAP response code, an HTTP status, a wait it asked for)
// travels in fields of its own, so that no caller has to read the text to decide what to do.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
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
    Keychain,      // "keyring: {}"
    SignInFailed,  // "sign-in failed: {}"
    NotFound,      // "not found: {}"
    InvalidQuery,  // "invalid query: {}"
    Other,         // "{}"
  };

  // How a peer ended the exchange, when that is known.
  enum class Cause {
    None,
    Refused,   // the server answered the command NO (IMAP) or with an error reply (SMTP)
    Rejected,  // the server answered the command BAD (IMAP)
    Closed,    // the peer closed the connection
  };

  // The bridge's error cases, which it picks by kind alone: a search query that does not parse,
  // something that does not exist, a sign-in that failed, and every other failure.
  enum class Case { Query, NotFound, SignIn, Failed };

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
  // The case the bridge reports this error as; its message is always text().
  Case case_of() const;

  Cause cause() const { return cause_; }
  // The server's code for the failure, empty when it gave none: an IMAP response code's atom
  // upper-cased ("TRYCREATE"), or the "code" of an HTTP API's JSON error body as sent
  // ("SyncStateNotFound", "ErrorItemNotFound").
  const std::string& code() const { return code_; }
  // The server's own words, when the failure is its answer: the text of an IMAP NO or BAD.
  const std::string& said() const { return said_; }
  // The status of an HTTP answer outside 2xx.
  std::optional<int> http_status() const { return http_status_; }
  // The wait the server asked for before another attempt (HTTP Retry-After).
  std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }

  // Builders for the fields above: Error::imap(text).with_code("TRYCREATE").
  Error with_cause(Cause cause) && {
    cause_ = cause;
    return std::move(*this);
  }
  Error with_code(std::string code) && {
    code_ = std::move(code);
    return std::move(*this);
  }
  Error with_said(std::string said) && {
    said_ = std::move(said);
    return std::move(*this);
  }
  Error with_http_status(int status) && {
    http_status_ = status;
    return std::move(*this);
  }
  Error with_retry_after(std::chrono::seconds wait) && {
    retry_after_ = wait;
    return std::move(*this);
  }

  // Errors are equal when they read the same: the fields only describe the same failure further.
  bool operator==(const Error& o) const { return kind_ == o.kind_ && detail_ == o.detail_; }

 private:
  Kind kind_;
  std::string detail_;
  Cause cause_ = Cause::None;
  std::string code_;
  std::string said_;
  std::optional<int> http_status_;
  std::optional<std::chrono::seconds> retry_after_;
};

template <class T>
using Result = std::expected<T, Error>;

// Early return of a failed Result from the enclosing function.
#define VOREL_TRY(expr)                                                                   \
  do {                                                                                    \
    auto&& vorel_try_result_ = (expr);                                                    \
    if (!vorel_try_result_) return std::unexpected(std::move(vorel_try_result_).error()); \
  } while (0)

#define VOREL_CONCAT_INNER(a, b) a##b
#define VOREL_CONCAT(a, b) VOREL_CONCAT_INNER(a, b)
#define VOREL_ASSIGN_IMPL(tmp, lhs, expr)                   \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
// Declares or assigns lhs from a Result, returning its error early: VOREL_ASSIGN(auto x, f());
#define VOREL_ASSIGN(lhs, expr) VOREL_ASSIGN_IMPL(VOREL_CONCAT(vorel_assign_, __LINE__), lhs, expr)

// The same two for coroutines, which must co_return: VOREL_CO_ASSIGN(auto x, co_await f());
#define VOREL_CO_TRY(expr)                                                                         \
  do {                                                                                             \
    auto&& vorel_co_try_result_ = (expr);                                                          \
    if (!vorel_co_try_result_) co_return std::unexpected(std::move(vorel_co_try_result_).error()); \
  } while (0)
#define VOREL_CO_ASSIGN_IMPL(tmp, lhs, expr)                   \
  auto tmp = (expr);                                           \
  if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define VOREL_CO_ASSIGN(lhs, expr) \
  VOREL_CO_ASSIGN_IMPL(VOREL_CONCAT(vorel_assign_, __LINE__), lhs, expr)

}  // namespace vorel
