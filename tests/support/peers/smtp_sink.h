// The SMTP sink of tests/peers/servers/smtp-sink on loopback, started by a test suite: plain,
// STARTTLS and implicit-TLS listeners, a self-signed certificate for "localhost", and each accepted
// message kept in its folder. Logins: alice/wonderland, smtp-alice/looking-glass.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace vorel::testing {

class SmtpSink {
 public:
  // Starts a sink in a fresh folder once all three listeners accept connections. Returns nullptr
  // when it cannot (python3-aiosmtpd missing, the sink failed) and leaves the reason in failure().
  static std::unique_ptr<SmtpSink> start();
  static const std::string& failure();

  // Stops the sink and removes its folder. The sink also ends when the test program does.
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  uint16_t plain_port() const { return plain_; }        // no STARTTLS offered
  uint16_t starttls_port() const { return starttls_; }  // STARTTLS required
  uint16_t tls_port() const { return tls_; }            // implicit TLS
  // The sink's self-signed certificate, which names "localhost" only.
  std::string cert_file() const { return (dir_ / "cert.pem").string(); }
  // The folder: mail/N.eml and mail/N.json for the N-th accepted message.
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  SmtpSink() = default;

  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t plain_ = 0, starttls_ = 0, tls_ = 0;
};

}  // namespace vorel::testing
