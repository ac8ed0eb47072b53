// Adding and updating IMAP accounts against a real Dovecot and the SMTP sink on loopback. The
// secrets go to an in-memory store of each test's own that counts its writes.
#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/data/store/accounts/accounts.h"
#include "core/protocols/imap/accounts.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/context.h"
#include "tests/support/peers.h"
#include "tests/support/peers/closed_port.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/smtp_sink.h"
#include "tests/support/run.h"
#include "tests/support/store_fixture.h"

namespace vorel::imap {
namespace {

namespace fs = std::filesystem;
using testing::run_sync;

// The in-memory store, counting the entries written to it.
class CountingStore final : public secrets::Store {
 public:
  // The count goes up before the call is passed on, so a write the inner store refuses is counted
  // too. An unchanged count therefore means no write was even tried, which is more than an
  // unchanged entry could show.
  secrets::Outcome<void> set(std::string_view service, std::string_view account,
                             std::string_view secret) override {
    ++sets;
    return inner_->set(service, account, secret);
  }
  secrets::Outcome<std::string> get(std::string_view service, std::string_view account) override {
    return inner_->get(service, account);
  }
  secrets::Outcome<bool> remove(std::string_view service, std::string_view account) override {
    return inner_->remove(service, account);
  }
  std::atomic<int> sets = 0;

 private:
  // Owned by this object, so the entries live and die with one CountingStore, and the fixture
  // below makes a new one for each test.
  std::unique_ptr<secrets::Store> inner_ = platform::secrets::memory_store();
};

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The two servers are shared by the whole suite, while the secrets and the context are members and
// so are made anew for each test. The account rows go through the base fixture's store_, and its
// dir_ is where database_bytes() looks for the files.
class ImapAccountsPeer : public testing::StoreFixture {
 protected:
  // A server that fails to start leaves a null pointer here rather than failing the suite; SetUp()
  // and the SMTP test look at the pointers and report the reason from failure().
  static void SetUpTestSuite() {
    dovecot_ = testing::Dovecot::start().release();
    sink_ = testing::SmtpSink::start().release();
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    delete sink_;
    dovecot_ = nullptr;
    sink_ = nullptr;
  }
  // Only Dovecot is required here, as each test signs in to it. The sink is needed by one test,
  // which checks for it itself, so the others run without it.
  void SetUp() override {
    if (!dovecot_) VOREL_PEER_MISSING(testing::Dovecot::failure());
  }

  // The sink may be absent, and then its CA path is left empty; Dovecot is dereferenced unchecked
  // because SetUp() has already dealt with a null one.
  Options trust() const {
    return Options{.imap_ca_file = dovecot_->ca_file(),
                   .smtp_ca_file = sink_ ? sink_->cert_file() : std::string()};
  }
  // alice on the plain port, which a loopback server gets by default.
  ImapSetup alice(std::string address = "alice@example.com",
                  std::string password = "wonderland") const {
    // Neither the security mode nor the SMTP server is given, so add_account fills them in. The
    // first test pins what comes out: no TLS for IMAP, and localhost with port 465 for SMTP.
    return ImapSetup{.address = std::move(address),
                     .password = std::move(password),
                     .display_name = "Alice",
                     .username = "alice",
                     .imap_host = "localhost",
                     .imap_port = dovecot_->imap_port()};
  }
  // EXPECT is used because ASSERT returns without a value and so can't stand in a function that
  // returns one. After a failed add the caller goes on with an empty account, and its own checks
  // then fail as well.
  model::Account add_alice() {
    auto added = run_sync(add_account(store_, *context_->secrets, alice(), trust()));
    EXPECT_TRUE(added.has_value()) << added.error().text();
    return added.value_or(model::Account{});
  }
  // Reads the row from the database again, so that comparing it with a returned account shows what
  // was saved and not just what was reported.
  model::Account stored(model::AccountId id) {
    return read([&](store::Connection& c) { return store::accounts::account(c, id); }).value();
  }
  // The database with its write-ahead log, as bytes on disk.
  std::string database_bytes() {
    std::string all;
    // SQLite in WAL mode may keep committed rows in the log until a checkpoint, so searching the
    // main file alone could miss them. The log may also be absent, hence the check.
    for (const char* name : {"vorel.sqlite", "vorel.sqlite-wal"})
      if (fs::exists(dir_ / name)) all += slurp(dir_ / name);
    return all;
  }
  int sets() const { return counting_->sets.load(); }

  static inline testing::Dovecot* dovecot_ = nullptr;
  static inline testing::SmtpSink* sink_ = nullptr;
  // Must stay above context_: members are initialized in the order they are declared, and the
  // context is built from this pointer. The tests read the count here while the code under test
  // writes through the context.
  std::shared_ptr<CountingStore> counting_ = std::make_shared<CountingStore>();
  std::shared_ptr<context::Context> context_ = std::make_shared<context::Context>(
      context::Context::make({}, runtime::system_clock(), counting_));
};

TEST_F(ImapAccountsPeer, AddStoresTheAccountAndKeepsThePasswordInTheKeychain) {
  // The stray space, tab and newline stand for a careless paste. The expectations below want them
  // gone from both the address and the password.
  ImapSetup setup = alice(" alice@example.com\n", "\twonderland ");
  auto added = run_sync(add_account(store_, *context_->secrets, setup, trust()));
  ASSERT_TRUE(added.has_value()) << added.error().text();
  const model::Account& a = *added;
  EXPECT_EQ(a.kind, model::AccountKind::Imap);
  EXPECT_EQ(a.address, "alice@example.com");
  EXPECT_EQ(a.display_name, "Alice");
  EXPECT_EQ(a.username, "alice");
  EXPECT_EQ(a.imap_host, "localhost");
  EXPECT_EQ(a.imap_port, dovecot_->imap_port());
  EXPECT_EQ(a.imap_security, model::Security::None);
  EXPECT_EQ(a.smtp_host, "localhost");
  EXPECT_EQ(a.smtp_port, 465);
  EXPECT_EQ(stored(a.id), a);
  EXPECT_EQ(secrets::password(*context_->secrets, a.secret_ref), "wonderland");

  // The password is nowhere in the database files, though the address is.
  const std::string bytes = database_bytes();
  // Finding the address proves that the search reads the account's data. Without it, an empty or
  // wrong file would pass the password check below.
  EXPECT_NE(bytes.find("alice@example.com"), std::string::npos);
  EXPECT_EQ(bytes.find("wonderland"), std::string::npos);
}

TEST_F(ImapAccountsPeer, AddWithAWrongPasswordWritesNothing) {
  struct Case {
    std::string address;
    std::string_view advice;  // after the server's refusal
  };
  // A known provider's domain gets the advice even when its server was named by hand.
  const Case cases[] = {
      {"alice@example.com", ""},
      {"alice@icloud.com", ". Use an app-specific password, not the account password."},
  };
  for (const auto& c : cases) {
    const int before = sets();
    // The host stays localhost for both addresses, so the same server refuses both and only the
    // address's domain can bring the advice.
    auto added =
        run_sync(add_account(store_, *context_->secrets, alice(c.address, "wrong"), trust()));
    ASSERT_FALSE(added.has_value()) << c.address;
    EXPECT_EQ(added.error().kind(), Error::Kind::SignInFailed);
    const std::string& detail = added.error().detail();
    EXPECT_TRUE(detail.starts_with("localhost refused the password (")) << detail;
    // The server's own words between the parentheses are left open. For the iCloud address the
    // detail must end in "). Use an app-specific password, not the account password.", for the
    // other one in a bare ")".
    EXPECT_TRUE(detail.ends_with(std::string(")") + std::string(c.advice))) << detail;
    EXPECT_EQ(count("account"), 0);
    EXPECT_EQ(sets(), before);
  }
}

TEST_F(ImapAccountsPeer, AKeychainRefusalTakesTheNewAccountBack) {
  // The keyring refuses an entry name with a NUL, and the name is made from the address.
  using namespace std::string_literals;
  // The s suffix makes a std::string of the literal's full length. A plain literal would be cut at
  // the NUL, leaving "alice". The sign-in itself uses the username "alice", so the odd address
  // doesn't get in its way.
  auto added =
      run_sync(add_account(store_, *context_->secrets, alice("alice\0@example.com"s), trust()));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().text(), "keyring: the account name contains a NUL character");
  EXPECT_EQ(count("account"), 0);
}

TEST_F(ImapAccountsPeer, AddingTheSameAddressAgainKeepsTheAccount) {
  const model::Account first = add_alice();
  // Plants a wrong password, so that "wonderland" at the end can only have come from the second
  // add.
  ASSERT_TRUE(secrets::set_password(*context_->secrets, first.secret_ref, "stale").has_value());

  ImapSetup again = alice("ALICE@Example.COM");
  again.display_name = "Someone Else";
  auto second = run_sync(add_account(store_, *context_->secrets, again, trust()));
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // The address matches despite its different case, and the first account comes back whole: its
  // spelling of the address and the name "Alice" stay, not "Someone Else".
  EXPECT_EQ(*second, first);
  EXPECT_EQ(count("account"), 1);
  EXPECT_EQ(secrets::password(*context_->secrets, first.secret_ref), "wonderland");
}

TEST_F(ImapAccountsPeer, AddingTheSameAddressWithOtherServersIsRefused) {
  const model::Account first = add_alice();
  // The same server by another name: the password passes there, but the account signs in at
  // "localhost", which has not seen it.
  ImapSetup again = alice();
  again.imap_host = "127.0.0.1";
  again.password = "wonderland";
  // Taken after the first add, whose own write is already in the count.
  const int before = sets();
  auto second = run_sync(add_account(store_, *context_->secrets, again, trust()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(),
            "sign-in failed: alice@example.com is already added with other server settings; "
            "change them in its account settings");
  EXPECT_EQ(sets(), before);
  EXPECT_EQ(stored(first.id), first);
}

TEST_F(ImapAccountsPeer, UpdateSavesOnlyWhatTheServerAccepts) {
  const model::Account account = add_alice();
  // Makes the stored password differ from both the right one and the one tried below, so any write
  // by a refused update would show.
  ASSERT_TRUE(secrets::set_password(*context_->secrets, account.secret_ref, "stale").has_value());
  model::AccountSettings tls = account.settings();
  tls.imap_port = dovecot_->imaps_port();
  tls.imap_security = model::Security::Tls;
  // An empty SMTP host is accepted and saved as it is, so this test doesn't depend on the sink.
  tls.smtp_host = "";

  struct Case {
    const char* name;
    uint16_t port;
    std::string password;
    Error::Kind kind;
  };
  // Each case has one fault: the right password at a port where nobody listens, then a live port
  // with a wrong password. The two must be told apart by the error's kind.
  const Case cases[] = {
      {"nothing listens", testing::closed_port(), "wonderland", Error::Kind::Io},
      {"wrong password", dovecot_->imaps_port(), "builder", Error::Kind::SignInFailed},
  };
  for (const auto& c : cases) {
    model::AccountSettings s = tls;
    s.imap_port = c.port;
    auto updated = run_sync(
        update_account(store_, *context_->secrets, account.id, s, c.password, "", trust()));
    ASSERT_FALSE(updated.has_value()) << c.name;
    EXPECT_EQ(updated.error().kind(), c.kind) << c.name << ": " << updated.error().text();
    EXPECT_EQ(stored(account.id), account) << c.name;
    EXPECT_EQ(secrets::password(*context_->secrets, account.secret_ref), "stale") << c.name;
  }

  // Implicit TLS with the test CA; the new password is trimmed and stored with the settings.
  tls.display_name = " Alice L. ";
  auto updated = run_sync(
      update_account(store_, *context_->secrets, account.id, tls, " wonderland ", "", trust()));
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  // Turns the input into the expected result: the settings come back as sent, except that the name
  // is trimmed.
  tls.display_name = "Alice L.";
  EXPECT_EQ(updated->settings(), tls);
  EXPECT_EQ(stored(account.id), *updated);
  EXPECT_EQ(secrets::password(*context_->secrets, account.secret_ref), "wonderland");
}

TEST_F(ImapAccountsPeer, UpdateChecksTheSmtpServer) {
  if (!sink_) VOREL_PEER_MISSING(testing::SmtpSink::failure());
  const model::Account account = add_alice();
  const std::string smtp_ref = secrets::smtp_ref(account.secret_ref);
  model::AccountSettings same = account.settings();
  same.smtp_port = sink_->starttls_port();
  same.smtp_security = model::Security::Starttls;
  // Copied after the port and security are set, so the two differ just in the SMTP login.
  model::AccountSettings separate = same;
  separate.smtp_auth = model::SmtpAuth::Separate;
  separate.smtp_username = " smtp-alice ";

  // The blocking SMTP test runs on a pool of its own, as it does in the program.
  asio::thread_pool pool(1);
  Options options = trust();
  // Options holds a plain pointer, so the pool has to outlive each update that uses it; being
  // local to the test, it does.
  options.blocking = &pool;

  // The IMAP password serves SMTP too; nothing new goes to the keychain.
  auto updated = run_sync(
      update_account(store_, *context_->secrets, account.id, same, std::nullopt, "x", options));
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  EXPECT_EQ(updated->settings(), same);
  // The "x" passed as SMTP password was neither used nor stored, because this account's SMTP login
  // isn't a separate one.
  EXPECT_EQ(secrets::exists(*context_->secrets, smtp_ref), false);

  struct Case {
    const char* name;
    std::string smtp_password;
    std::string smtp_ca_file;
  };
  // One fault per case again. The first tries the IMAP password on the separate login with a
  // trusted certificate; the second has the right password but no CA file for the sink.
  const Case cases[] = {
      {"wrong SMTP password", "wonderland", sink_->cert_file()},
      {"untrusted certificate", "looking-glass", ""},
  };
  for (const auto& c : cases) {
    Options o = options;
    o.smtp_ca_file = c.smtp_ca_file;
    auto refused = run_sync(
        update_account(store_, *context_->secrets, account.id, separate, "", c.smtp_password, o));
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().kind(), Error::Kind::SignInFailed) << c.name;
    EXPECT_TRUE(refused.error().detail().starts_with("localhost (SMTP): "))
        << c.name << ": " << refused.error().text();
    // Compared with the result of the last successful update, not with the account as first added.
    EXPECT_EQ(stored(account.id), *updated) << c.name;
    EXPECT_EQ(secrets::exists(*context_->secrets, smtp_ref), false) << c.name;
  }
  // Repeats the first case to pin the full message: the prefix for the error's kind, then the
  // detail with the server and its reason.
  auto denied = run_sync(
      update_account(store_, *context_->secrets, account.id, separate, "", "wonderland", options));
  EXPECT_EQ(denied.error().text(), "sign-in failed: localhost (SMTP): Login denied");

  // A separate login with its own password: both are kept, and later updates reuse it.
  updated = run_sync(update_account(store_, *context_->secrets, account.id, separate, "",
                                    " looking-glass ", options));
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  EXPECT_EQ(updated->smtp_username, "smtp-alice");
  EXPECT_EQ(updated->smtp_auth, model::SmtpAuth::Separate);
  EXPECT_EQ(secrets::password(*context_->secrets, smtp_ref), "looking-glass");
  // The empty IMAP password passed in the updates left the stored one alone.
  EXPECT_EQ(secrets::password(*context_->secrets, account.secret_ref), "wonderland");
  separate.display_name = "Renamed";
  // No SMTP password is given, and the sink refuses "wonderland" for this login, so success means
  // the stored "looking-glass" was used.
  updated = run_sync(
      update_account(store_, *context_->secrets, account.id, separate, "", std::nullopt, options));
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  EXPECT_EQ(updated->display_name, "Renamed");
}

}  // namespace
}  // namespace vorel::imap
