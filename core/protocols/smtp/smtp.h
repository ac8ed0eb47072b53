// Sending mail by SMTP: turns an account's SMTP settings and secrets into a transport, and runs
// a send or a connection test over libcurl. Every failure of the SMTP client becomes "SMTP: ...".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"

namespace vorel::smtp {

enum class TlsMode { Implicit, Starttls, None };
enum class Mechanism { Plain, Login, Xoauth2 };

// A login: the user name, the password or access token, and the mechanisms allowed, in order of
// preference.
struct Credentials {
  std::string user;
  std::string secret;
  std::vector<Mechanism> mechanisms;
  bool operator==(const Credentials&) const = default;
};

// Everything a connection needs. Holds a secret: never log or print it.
struct Transport {
  std::string host;
  uint16_t port = 0;
  TlsMode tls_mode = TlsMode::Starttls;
  bool verify_certs = true;
  std::optional<Credentials> credentials;  // none: never authenticates
  std::string ca_file;                     // empty: the system's root certificates
  std::chrono::seconds timeout{60};        // for connecting and for any stalled step
  bool operator==(const Transport&) const = default;
};

// Failures of the SMTP client, one kind for each stage, carrying the client's own words.
struct MessageError {
  std::string message;
};
struct AddressError {
  std::string message;
};
struct TransportError {
  std::string message;
};

// Each becomes Other "SMTP: {message}".
Error smtp_error(const MessageError& e);
Error smtp_error(const AddressError& e);
Error smtp_error(const TransportError& e);

// Builds the transport for an account. `secret` is the access token for Gmail and the IMAP
// password otherwise; `smtp_secret` is the separate SMTP password, if one is stored. Opens no
// connection; fails only when the server name cannot be used for TLS.
Result<Transport> transport(const model::Account& account, std::string_view secret,
                            std::optional<std::string_view> smtp_secret);

// The envelope form "<address>" of a bare mail address (local part, "@", domain). Anything else
// fails with "SMTP: " and the reader's complaint ("Missing domain or user", "Unbalanced angle
// bracket", "Invalid email user", "Invalid email domain", "Invalid input"), so nothing in an
// address can end the command it goes into or add to it.
Result<std::string> envelope_address(std::string_view address);

// Sends `message` (RFC 5322 bytes; bare LF line ends are sent as CRLF) from `from` to every
// recipient. Every address is read before anything is sent; no recipients at all fails with
// "SMTP: missing destination address, invalid envelope". Fails as a whole when the server
// refuses any recipient.
Result<void> send(const Transport& t, std::string_view from, std::span<const std::string> to,
                  std::string_view message);

// Connects, greets, authenticates, sends NOOP and QUIT: checks settings before they are saved.
Result<void> test_connection(const Transport& t);

}  // namespace vorel::smtp
