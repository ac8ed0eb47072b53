// The secret operations against a real Secret Service (gnome-keyring), checked with secret-tool
// as an independent reader and writer. tests/peers/servers/keyring provides the service; elsewhere
// the suite skips, or fails under VOREL_PEERS=1, and under that script an unreachable service is a
// failure.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/model/secret_ref.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/peers.h"

namespace vorel::secrets {
namespace {

bool under_peer_script() { return std::getenv("VOREL_KEYRING_PEER") != nullptr; }

// Runs a shell command; returns its output when it exits 0.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// What secret-tool finds under our service for `account`; nullopt when nothing. The names the
// tests make hold no quote, so single quotes are enough for the shell.
std::optional<std::string> secret_tool_lookup(const std::string& account,
                                              std::string_view service = kService) {
  return run("secret-tool lookup service " + std::string(service) + " account '" + account +
             "' 2>/dev/null");
}

bool secret_tool_store(const std::string& account, const std::string& secret,
                       std::string_view service = kService) {
  return run("printf %s '" + secret + "' | secret-tool store --label=other service " +
             std::string(service) + " account '" + account + "' 2>/dev/null")
      .has_value();
}

class KeyringSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the private keyring of tests/peers/servers/keyring: a desktop session's own keyring may
    // ask the user to unlock it, and test items do not belong there.
    if (!under_peer_script())
      VOREL_PEER_MISSING("no private Secret Service: run through tests/peers/servers/keyring");
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      FAIL() << "tests/peers/servers/keyring started no session bus";
    store_ = platform::secrets::libsecret_store();
    const auto probe = lookup(*store_, secrets::new_ref("probe@example.com"));
    if (!probe.has_value() && !probe.error().missing)
      FAIL() << "Secret Service unreachable: " << probe.error().message;
  }

  std::unique_ptr<Store> store_;
};

TEST_F(KeyringSecrets, StoresReadsReplacesAndDeletes) {
  const std::string account = secrets::new_ref("keyring@example.com");
  ASSERT_EQ(secret_tool_lookup(account), std::nullopt);

  ASSERT_TRUE(set_password(*store_, account, "first secret").has_value());
  EXPECT_EQ(secret_tool_lookup(account), "first secret");
  EXPECT_EQ(password(*store_, account), "first secret");
  EXPECT_EQ(exists(*store_, account), true);

  // A second write replaces the item rather than adding one beside it.
  ASSERT_TRUE(set_password(*store_, account, "second").has_value());
  EXPECT_EQ(secret_tool_lookup(account), "second");
  EXPECT_EQ(password(*store_, account), "second");
  EXPECT_EQ(run("secret-tool search --all service vorel account '" + account +
                "' 2>&1 | grep -c '^secret = '"),
            "1\n");

  ASSERT_TRUE(delete_password(*store_, account).has_value());
  EXPECT_EQ(secret_tool_lookup(account), std::nullopt);
  EXPECT_EQ(exists(*store_, account), false);
  EXPECT_EQ(password(*store_, account).error().text(), "keyring: No matching credential found");
  EXPECT_TRUE(lookup(*store_, account).error().missing);
  EXPECT_TRUE(delete_password(*store_, account).has_value());
}

TEST_F(KeyringSecrets, AccountAndSmtpEntriesAreApart) {
  const std::string account = secrets::new_ref("two@example.com");
  ASSERT_TRUE(set_password(*store_, account, "imap").has_value());
  ASSERT_TRUE(set_password(*store_, smtp_ref(account), "smtp").has_value());
  EXPECT_EQ(secret_tool_lookup(smtp_ref(account)), "smtp");

  ASSERT_TRUE(delete_password(*store_, account).has_value());
  EXPECT_EQ(secret_tool_lookup(account), std::nullopt);
  EXPECT_EQ(password(*store_, smtp_ref(account)), "smtp");
  ASSERT_TRUE(delete_password(*store_, smtp_ref(account)).has_value());
  EXPECT_EQ(secret_tool_lookup(smtp_ref(account)), std::nullopt);
}

TEST_F(KeyringSecrets, SecretsComeBackUnchanged) {
  const std::string secrets[] = {
      "with spaces and \"quotes\"",
      "ünïcödé 🔑 пароль",
      "trailing newline\n",
      std::string(4000, 'x'),
  };
  const std::string account = secrets::new_ref("bytes@example.com");
  for (const auto& secret : secrets) {
    ASSERT_TRUE(set_password(*store_, account, secret).has_value());
    EXPECT_EQ(password(*store_, account), secret);
  }
  ASSERT_TRUE(delete_password(*store_, account).has_value());
}

TEST_F(KeyringSecrets, ReadsAnItemAnotherToolStored) {
  // An item made by secret-tool has no schema name of ours; it is still this account's entry.
  const std::string account = secrets::new_ref("other@example.com");
  ASSERT_TRUE(secret_tool_store(account, "from elsewhere"));
  EXPECT_EQ(password(*store_, account), "from elsewhere");
  ASSERT_TRUE(delete_password(*store_, account).has_value());
  EXPECT_EQ(secret_tool_lookup(account), std::nullopt);
}

TEST_F(KeyringSecrets, EntriesUnderTheEarlierServiceStayReadableAndMoveOver) {
  const std::string read_first = secrets::new_ref("earlier@example.com");
  ASSERT_TRUE(secret_tool_store(read_first, "kept from before", kOldService));
  EXPECT_EQ(exists(*store_, read_first), true);
  EXPECT_EQ(password(*store_, read_first), "kept from before");
  EXPECT_EQ(secret_tool_lookup(read_first), "kept from before");
  EXPECT_EQ(secret_tool_lookup(read_first, kOldService), std::nullopt);

  // Writing or deleting leaves nothing behind under the earlier service to come back later.
  const std::string written = secrets::new_ref("earlier@example.com");
  ASSERT_TRUE(secret_tool_store(written, "stale", kOldService));
  ASSERT_TRUE(set_password(*store_, written, "fresh").has_value());
  EXPECT_EQ(secret_tool_lookup(written, kOldService), std::nullopt);
  EXPECT_EQ(password(*store_, written), "fresh");
  const std::string deleted = secrets::new_ref("earlier@example.com");
  ASSERT_TRUE(secret_tool_store(deleted, "gone", kOldService));
  ASSERT_TRUE(delete_password(*store_, deleted).has_value());
  EXPECT_EQ(exists(*store_, deleted), false);
  EXPECT_EQ(secret_tool_lookup(deleted, kOldService), std::nullopt);

  for (const auto& account : {read_first, written})
    ASSERT_TRUE(delete_password(*store_, account).has_value());
}

TEST_F(KeyringSecrets, ConcurrentCallersKeepTheirOwnEntries) {
  // Each thread owns one account; every one must read back its own secret, whatever the others
  // do at the same moment on the shared connection.
  constexpr int kThreads = 4;
  std::vector<std::string> accounts;
  for (int i = 0; i < kThreads; ++i) accounts.push_back(secrets::new_ref("thread@example.com"));
  std::vector<std::string> read(kThreads);
  std::vector<bool> deleted(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string secret = "secret " + std::to_string(i);
      if (!set_password(*store_, accounts[i], secret)) return;
      read[i] = password(*store_, accounts[i]).value_or("");
      deleted[i] = delete_password(*store_, accounts[i]).has_value();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(read[i], "secret " + std::to_string(i));
    EXPECT_TRUE(deleted[i]);
    EXPECT_EQ(secret_tool_lookup(accounts[i]), std::nullopt);
  }
}

}  // namespace
}  // namespace vorel::secrets
