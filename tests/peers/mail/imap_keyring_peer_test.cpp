// Adding an IMAP account against Dovecot with the real Secret Service: the password lands in the
// keyring (read back with secret-tool) and nowhere in the database files. Runs only inside the
// private keyring of tests/peers/servers/keyring.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/data/store/accounts/accounts.h"
#include "core/protocols/imap/accounts.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/context.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/run.h"
#include "tests/support/store_fixture.h"

namespace vorel::imap {
namespace {

namespace fs = std::filesystem;

// Asks the keyring through a separate process, so the answer does not depend on the secrets code
// under test. A tool that cannot be run, is killed or exits non-zero gives nullopt; success with
// no output gives an empty string.
std::optional<std::string> secret_tool_lookup(const std::string& account) {
  // Secret references are an address, a colon and hex digits: nothing the shell would read.
  std::string command = "secret-tool lookup service vorel account '" + account + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // Closed only after reading to the end: closing earlier could kill a tool still writing and turn
  // its status into a failure.
  int status = ::pclose(pipe);
  // WEXITSTATUS means something only once WIFEXITED holds, so the order of these tests matters.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

class KeyringImapAccounts : public testing::StoreFixture {
 protected:
  void SetUp() override {
    if (std::getenv("VOREL_KEYRING_PEER") == nullptr)
      VOREL_PEER_MISSING("no private Secret Service: run through tests/peers/servers/keyring");
    dovecot_ = testing::Dovecot::start();
    if (!dovecot_) VOREL_PEER_MISSING(testing::Dovecot::failure());
  }

  // Reads the port from dovecot_, so it may be called only once SetUp has started the server.
  ImapSetup alice(std::string password) const {
    return ImapSetup{.address = "alice@example.com",
                     .password = std::move(password),
                     .display_name = "Alice",
                     .username = "alice",
                     .imap_host = "localhost",
                     .imap_port = dovecot_->imap_port()};
  }

  // The raw bytes of the database and its write-ahead log, joined. A recent commit may still be
  // only in the log, so searching the main file alone could miss it.
  std::string database_bytes() {
    std::string all;
    for (const char* name : {"vorel.sqlite", "vorel.sqlite-wal"}) {
      // SQLite may have no log file at this moment; a missing one adds nothing.
      if (!fs::exists(dir_ / name)) continue;
      std::ifstream in(dir_ / name, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }

  std::unique_ptr<testing::Dovecot> dovecot_;
  // The private Secret Service the peer script runs.
  std::shared_ptr<context::Context> context_ = std::make_shared<context::Context>(
      context::Context::make({}, runtime::system_clock(), platform::secrets::libsecret_store()));
};

TEST_F(KeyringImapAccounts, ThePasswordGoesToTheKeyringOnly) {
  auto refused =
      testing::run_sync(add_account(store_, *context_->secrets, alice("not-the-password")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::SignInFailed);
  // A refused sign-in must leave no account row behind.
  EXPECT_EQ(count("account"), 0);

  auto added = testing::run_sync(add_account(store_, *context_->secrets, alice("wonderland")));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(secret_tool_lookup(added->secret_ref), "wonderland");
  std::string bytes = database_bytes();
  // Finding the reference proves that the bytes read include the new account; without this, an
  // empty read would pass the password check below.
  EXPECT_NE(bytes.find(added->secret_ref), std::string::npos);
  EXPECT_EQ(bytes.find("wonderland"), std::string::npos);
  ASSERT_TRUE(secrets::delete_password(*context_->secrets, added->secret_ref));
}

}  // namespace
}  // namespace vorel::imap
