// A real Dovecot IMAP server on loopback for tests (tests/peers/servers/dovecot), with doveadm
// helpers to seed mail and read back what the server holds. Logins: alice/wonderland, bob/builder,
// carol@example.com/looking-glass.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "tests/support/peers.h"

namespace vorel::testing {

class Dovecot {
 public:
  // Starts a server in a fresh folder: IMAP with STARTTLS on imap_port(), implicit TLS on
  // imaps_port(). plain_caps hides MOVE, UIDPLUS, CONDSTORE and QRESYNC from its CAPABILITY.
  // A non-empty oauth2_url adds AUTHENTICATE XOAUTH2, with tokens checked by introspection at
  // that URL (see tests/peers/servers/dovecot). The server listens on free ports, chosen again when
  // another process takes one first; first_ports, when not 0, are the ones it tries first.
  // Returns nullptr when it cannot (not installed, failed to start) and leaves the
  // reason in failure().
  static std::unique_ptr<Dovecot> start(bool plain_caps = false, const std::string& oauth2_url = {},
                                        std::pair<uint16_t, uint16_t> first_ports = {});
  // Why the last start() returned nullptr.
  static const std::string& failure();
  // True when VOREL_PEERS=1; tests report a failed start() with VOREL_PEER_MISSING (peers.h).
  static bool required() { return peers_required(); }

  // Stops the server and removes its folder. A watcher process does the same if the test
  // program dies first, so a crashed run leaves no server behind.
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  uint16_t imap_port() const { return imap_port_; }
  uint16_t imaps_port() const { return imaps_port_; }
  // The CA that signed the server's certificate, which names "localhost" only.
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // A CA that signed nothing the server presents.
  std::string other_ca_file() const { return (dir_ / "other-ca.pem").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Runs `doveadm -c <config> args...` without a shell; its stdout, or an error with everything
  // it printed when it exits non-zero.
  Result<std::string> doveadm(const std::vector<std::string>& args) const;

  // Appends raw_message to the user's mailbox, as delivered mail.
  Result<void> save(std::string_view user, std::string_view mailbox,
                    std::string_view raw_message) const;
  Result<void> create_mailbox(std::string_view user, std::string_view name) const;
  // The UIDs in the mailbox, ascending.
  Result<std::vector<uint32_t>> uids(std::string_view user, std::string_view mailbox) const;
  // The message's flags and keywords as Dovecot lists them, space-separated, without \Recent
  // (which depends on who looked first). not_found when there is no such UID.
  Result<std::string> flags(std::string_view user, std::string_view mailbox, uint32_t uid) const;
  // flags is space-separated, e.g. "\\Flagged $Label1".
  Result<void> add_flags(std::string_view user, std::string_view mailbox, uint32_t uid,
                         std::string_view flags) const;
  // Gives the mailbox a new UIDVALIDITY; sessions that have it selected are disconnected.
  Result<void> set_uidvalidity(std::string_view user, std::string_view mailbox, uint32_t n) const;
  // Every mailbox of the user, "/"-separated, in Dovecot's order.
  Result<std::vector<std::string>> mailboxes(std::string_view user) const;
  Result<uint32_t> count(std::string_view user, std::string_view mailbox) const;
  // Drops the messages straight into the user's INBOX Maildir: far quicker than one doveadm
  // save each, for tests that need hundreds.
  Result<void> deliver_inbox(std::string_view user, const std::vector<std::string>& messages) const;

 private:
  Dovecot(std::filesystem::path dir, uint16_t imap_port, uint16_t imaps_port, int watcher_fd,
          pid_t watcher);
  Result<std::string> doveadm_with_input(const std::vector<std::string>& args,
                                         const std::filesystem::path& input) const;

  std::filesystem::path dir_;
  uint16_t imap_port_;
  uint16_t imaps_port_;
  int watcher_fd_;  // closing it tells the watcher to stop the server
  pid_t watcher_;
};

}  // namespace vorel::testing
