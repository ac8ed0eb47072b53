// Display texts of the core error kinds.
#include "core/base/error/error.h"

#include <cstring>

namespace vorel {

namespace {

std::string_view prefix(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Database:
      return "database: ";
    case Error::Kind::Imap:
      return "IMAP: ";
    case Error::Kind::Io:
      return "I/O: ";
    case Error::Kind::Tls:
      return "TLS: ";
    case Error::Kind::Keychain:
      // The desktop's credential store is the Secret Service keyring; users know it by that name.
      return "keyring: ";
    case Error::Kind::SignInFailed:
      return "sign-in failed: ";
    case Error::Kind::NotFound:
      return "not found: ";
    case Error::Kind::InvalidQuery:
      return "invalid query: ";
    case Error::Kind::Other:
      return "";
  }
  return "";
}

}  // namespace

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return io(std::string(msg) + " (os error " + std::to_string(err) + ")");
}

Error Error::background_task(std::string_view what) {
  return other("background task failed: " + std::string(what));
}

Error::Case Error::case_of() const {
  switch (kind_) {
    case Kind::InvalidQuery:
      return Case::Query;
    case Kind::NotFound:
      return Case::NotFound;
    case Kind::SignInFailed:
      return Case::SignIn;
    case Kind::Database:
    case Kind::Imap:
    case Kind::Io:
    case Kind::Tls:
    case Kind::Keychain:
    case Kind::Other:
      return Case::Failed;
  }
  return Case::Failed;
}

std::string Error::text() const {
  std::string out(prefix(kind_));
  out += detail_;
  return out;
}

}  // namespace vorel
