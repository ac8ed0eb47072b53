// The account methods of the Core against a real Dovecot (implicit TLS, trusted through its test
// CA) and the SMTP sink, on a data folder and an in-memory keychain of each test's own.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/accounts/accounts.h"
#include "bridge/core.h"
#include "bridge/testing/test_core.h"
#include "bridge/wire/runtime.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/context.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/smtp_sink.h"
#include "tests/support/temp_dir.h"

namespace vorel::bridge {
namespace {

// Drives the Core's account methods as the front end would and checks the outcome from two sides:
// the records the Core returns, and what the data folder and the keychain hold afterwards. The
// fixture starts the mail servers once for the suite, but opens a new folder, context and Core for
// each test. A second store handle on the same folder lets tests plant or inspect rows without
// going through the Core. Coroutines run on the Core's executor while the test thread waits. The
// last test needs no server and stands outside the fixture.
constexpr std::string_view kCarol = "carol@example.com";
constexpr std::string_view kPassword = "looking-glass";

// Keeps the events the Core sends, in order of arrival. The mutex is there because they may come
// from a thread other than the test's, and events() returns a copy so that a test can loop over it
// without the lock.
class Recorder final : public CoreListener {
 public:
  void on_event(const CoreEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<CoreEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<CoreEvent> events_;
};

using fixture::message_of;

class BridgeAccountsPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Released into raw static pointers so that TearDownTestSuite decides when the servers end,
    // not static destruction. A null pointer means that the server did not start.
    dovecot_ = testing::Dovecot::start().release();
    sink_ = testing::SmtpSink::start().release();
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    delete sink_;
    dovecot_ = nullptr;
    sink_ = nullptr;
  }
  void SetUp() override {
    // Has to come before the options below, which dereference both pointers.
    if (!dovecot_) VOREL_PEER_MISSING(testing::Dovecot::failure());
    if (!sink_) VOREL_PEER_MISSING(testing::SmtpSink::failure());
    // The account checks trust the peers' CAs and reach Dovecot's port for 993.
    auto opened = Core::open_in(dir_.path().string(), recorder_,
                                OpenOptions{.context = context_,
                                            .imap_ca_file = dovecot_->ca_file(),
                                            .smtp_ca_file = sink_->cert_file(),
                                            .imaps_port = dovecot_->imaps_port()});
    ASSERT_TRUE(opened) << message_of(opened.error());
    core_ = std::move(*opened);
    // A handle of the test's own on the folder the Core has just opened, so that stored() and
    // insert() bypass the Core.
    auto root = root::Vorel::open(dir_.path());
    ASSERT_TRUE(root) << root.error().text();
    root_.emplace(std::move(*root));
  }

  // Blocks the test thread until the coroutine ends, and get() rethrows anything it threw. Calling
  // it from the executor's own thread could wait forever. It works before start(), which most
  // tests here never call.
  template <class T>
  T wait(asio::awaitable<T> task) {
    return asio::co_spawn(core_->executor(), std::move(task), asio::use_future).get();
  }
  std::expected<AccountInfo, CoreError> add(std::string address, std::string password,
                                            std::string imap_host = "localhost",
                                            std::string smtp_host = "") {
    return wait(core_->add_imap_account(std::move(address), std::move(password),
                                        std::move(imap_host), std::move(smtp_host)));
  }
  // value() throws when the account is missing, so this is for ids known to exist.
  model::Account stored(int64_t id) {
    return root_->store()
        .read(
            [&](store::Connection& c) { return store::accounts::account(c, model::AccountId{id}); })
        .value();
  }
  // Writes the row directly, with no sign-in and no password stored, so the hosts may be ones that
  // nothing answers on.
  model::Account insert(store::accounts::NewAccount account) {
    return root_->store()
        .write([&](store::Connection& c) { return store::accounts::insert_account(c, account); })
        .value();
  }
  // A missing entry and a failed read both give "(none)".
  std::string keychain(std::string_view name) {
    return secrets::password(*context_->secrets, name).value_or("(none)");
  }
  size_t account_count() { return core_->accounts().value().size(); }

  static inline testing::Dovecot* dovecot_ = nullptr;
  static inline testing::SmtpSink* sink_ = nullptr;
  testing::TempDir dir_;
  std::shared_ptr<context::Context> context_ = testing::test_context();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Core> core_;
  std::optional<root::Vorel> root_;
};

TEST_F(BridgeAccountsPeer, AddImapAccountSignsInOnTheFixedTlsPort) {
  // The line break and the spaces stand for what gets pasted along; password and host have to be
  // trimmed before they are used and stored.
  auto added = add(std::string(kCarol), " looking-glass\n", " localhost ");
  ASSERT_TRUE(added) << message_of(added.error());
  EXPECT_EQ(*added, (AccountInfo{added->id, AccountKind::Imap, AccountProvider::Local, "Local",
                                 std::string(kCarol), "", false}));
  // The settings below show port 993 although the check connected to Dovecot's own port: the
  // override steers the connection and is not saved.
  EXPECT_EQ(core_->accounts().value(), std::vector<AccountInfo>{*added});
  // The servers typed are taken on 993 with TLS; the SMTP server is the IMAP one.
  EXPECT_EQ(core_->account_settings(added->id).value(),
            (AccountSettingsInfo{"", std::string(kCarol), std::string(kCarol), "localhost", 993,
                                 ConnectionSecurity::Tls, "localhost", 465, ConnectionSecurity::Tls,
                                 SmtpLogin::SameAsIncoming, "", true, true}));
  // Compared with the trimmed password, since the typed one had a space before it and a line break
  // after it.
  EXPECT_EQ(keychain(stored(added->id).secret_ref), kPassword);
}

TEST_F(BridgeAccountsPeer, AddImapAccountRefusalsStoreNothing) {
  struct Case {
    std::string address, password, imap_host;
    std::string message;  // empty: only the one prefix is checked
  };
  // The first two fail before any sign-in: one has no valid address, the other a host that is
  // blank once trimmed and a domain with no known server. Only the third gets as far as Dovecot,
  // whose wording is its own.
  const Case cases[] = {
      {"carol", "looking-glass", "localhost",
       "sign-in failed: \u201ccarol\u201d is not an email address"},
      {"carol@example.com", "looking-glass", " ",
       "sign-in failed: Vorel doesn't know the mail server for carol@example.com; enter the IMAP "
       "server"},
      {"carol@example.com", "wrong", "localhost", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.password);
    auto added = add(c.address, c.password, c.imap_host);
    ASSERT_FALSE(added);
    ASSERT_TRUE(std::holds_alternative<CoreError::SignIn>(added.error().value));
    const std::string message = message_of(added.error());
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    // The second half is true for the cases with a full message, so the prefix counts only for the
    // wrong password.
    EXPECT_TRUE(message.starts_with("sign-in failed: localhost refused the password (") ||
                !c.message.empty())
        << message;
    // The error passes through several layers, and only one of them may add the prefix.
    EXPECT_EQ(message.find("sign-in failed: sign-in failed"), std::string::npos) << message;
    // The password that was tried must not show up in a message the user sees. Only the last case,
    // whose password is "wrong", can fail here.
    EXPECT_EQ(message.find("wrong"), std::string::npos) << message;
    EXPECT_EQ(account_count(), 0u);
  }
}

// A password proven on one server is no proof for an account that signs in on another.
TEST_F(BridgeAccountsPeer, ReAddingAnAddressKeepsItsServers) {
  struct Case {
    std::string imap_host;  // of the account already stored
    bool replaced;          // whether the new password is stored
  };
  // add() types localhost in both rounds. The first stored account has the same server, so its
  // password is replaced; the second has another one, so the attempt is refused.
  const Case cases[] = {{"localhost", true}, {"mail.example.net", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.imap_host);
    // Stored in other letters than those typed later, so the match must ignore case. The refusal
    // quotes this stored spelling.
    const model::Account existing = insert({.address = "Carol@Example.com",
                                            .username = std::string(kCarol),
                                            .imap_host = c.imap_host,
                                            .smtp_host = "localhost"});
    // A value that differs from the typed password, so the keychain shows whether it was replaced.
    ASSERT_TRUE(secrets::set_password(*context_->secrets, existing.secret_ref, "old").has_value());

    auto again = add(std::string(kCarol), std::string(kPassword));
    if (c.replaced) {
      ASSERT_TRUE(again) << message_of(again.error());
      EXPECT_EQ(again->id, existing.id.value);
      EXPECT_EQ(keychain(existing.secret_ref), kPassword);
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), (CoreError{CoreError::SignIn{
                                   "sign-in failed: Carol@Example.com is already added with other "
                                   "server settings; change them in its account settings"}}));
      EXPECT_EQ(keychain(existing.secret_ref), "old");
    }
    // The row is unchanged in both rounds, down to the spelling of its address; at most the
    // password changes.
    EXPECT_EQ(stored(existing.id.value), existing);
    EXPECT_EQ(account_count(), 1u);
    // Clears the row for the next round, which would otherwise find two accounts for the same
    // address.
    ASSERT_TRUE(root_->store()
                    .write([&](store::Connection& conn) {
                      return store::accounts::delete_account(conn, existing.id);
                    })
                    .has_value());
  }
}

// The server takes the address in any letter case, and so is it the same account.
TEST_F(BridgeAccountsPeer, ReAddingAnAddressInOtherLettersReturnsTheAccount) {
  auto first = add(std::string(kCarol), std::string(kPassword));
  ASSERT_TRUE(first) << message_of(first.error());
  const model::Account before = stored(first->id);
  // The first add stored the right password, so it is overwritten here; otherwise the last check
  // would pass even if the second add wrote nothing.
  ASSERT_TRUE(secrets::set_password(*context_->secrets, before.secret_ref, "old").has_value());

  auto again = add("Carol@EXAMPLE.com", std::string(kPassword));
  ASSERT_TRUE(again) << message_of(again.error());
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(account_count(), 1u);
  EXPECT_EQ(stored(first->id), before);
  EXPECT_EQ(keychain(before.secret_ref), kPassword);
}

TEST_F(BridgeAccountsPeer, SavedSettingsAreProvenAgainstTheServers) {
  auto added = add(std::string(kCarol), std::string(kPassword));
  ASSERT_TRUE(added) << message_of(added.error());
  const int64_t id = added->id;
  const std::string secret_ref = stored(id).secret_ref;
  const AccountSettingsInfo before = core_->account_settings(id).value();

  AccountSettingsInfo wanted = before;
  wanted.display_name = "Carol";
  wanted.imap_port = dovecot_->imaps_port();
  wanted.smtp_port = sink_->tls_port();
  wanted.smtp_login = SmtpLogin::Separate;
  wanted.smtp_username = "smtp-alice";
  // What the user types, with stray spaces; wanted is what should be stored, so comparing with it
  // also proves the trimming.
  AccountSettingsInfo typed = wanted;
  typed.display_name = " Carol ";
  typed.smtp_username = "smtp-alice ";

  struct Case {
    std::optional<std::string> password, smtp_password;
    std::string message;  // empty: saved
  };
  // The order matters: the three refusals must leave nothing behind, and each is checked against
  // the state before the first. The successful save comes last because it stores an SMTP password,
  // after which the "(none)" check would fail. Its blank IMAP password means that the stored one
  // is kept.
  const Case cases[] = {
      {"wrong", "looking-glass", ""},  // the refusal's words are the server's
      {std::nullopt, std::nullopt, "sign-in failed: Enter the SMTP password"},
      {std::nullopt, "wrong", "sign-in failed: localhost (SMTP): "},
      {"  ", " looking-glass ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.value_or("-") + " " + c.smtp_password.value_or("-"));
    auto saved = wait(core_->save_account_settings(id, typed, c.password, c.smtp_password));
    // The first case has no message of its own but is refused too, so an empty message alone does
    // not mean saved.
    const bool refused = !c.message.empty() || c.password == "wrong";
    if (!refused) {
      ASSERT_TRUE(saved) << message_of(saved.error());
      EXPECT_EQ(saved->display_name, "Carol");
      EXPECT_EQ(core_->account_settings(id).value(), wanted);
      // The typed password was only spaces, so this is still the one stored when the account was
      // added.
      EXPECT_EQ(keychain(secret_ref), kPassword);
      EXPECT_EQ(keychain(secrets::smtp_ref(secret_ref)), kPassword);
      continue;
    }
    ASSERT_FALSE(saved);
    ASSERT_TRUE(std::holds_alternative<CoreError::SignIn>(saved.error().value));
    const std::string message = message_of(saved.error());
    EXPECT_TRUE(
        message.starts_with(c.message.empty() ? "sign-in failed: localhost refused" : c.message))
        << message;
    EXPECT_EQ(message.find("sign-in failed: sign-in failed"), std::string::npos) << message;
    EXPECT_EQ(message.find("wrong"), std::string::npos) << message;
    // A refusal saves nothing, not even the half that was right: the first case came with a good
    // SMTP password, and it must not reach the keychain.
    EXPECT_EQ(core_->account_settings(id).value(), before);
    EXPECT_EQ(keychain(secret_ref), kPassword);
    EXPECT_EQ(keychain(secrets::smtp_ref(secret_ref)), "(none)");
  }
}

TEST_F(BridgeAccountsPeer, AccountsListInIdOrderWithTheirProviders) {
  EXPECT_EQ(core_->accounts().value(), std::vector<AccountInfo>{});
  struct Case {
    model::AccountKind kind;
    std::string imap_host;
    AccountKind kind_sent;
    AccountProvider provider;
    std::string provider_name;
  };
  // For IMAP accounts the host decides the provider: none gives Synthetic, loopback gives Local,
  // and an unknown host plain IMAP. The Graph account has no host either and is still Microsoft
  // 365, so the kind counts as well.
  const Case cases[] = {
      {model::AccountKind::Imap, "", AccountKind::Imap, AccountProvider::Synthetic, "Synthetic"},
      {model::AccountKind::Gmail, "imap.gmail.com", AccountKind::Gmail, AccountProvider::Google,
       "Google"},
      {model::AccountKind::Graph, "", AccountKind::Graph, AccountProvider::Microsoft365,
       "Microsoft 365"},
      {model::AccountKind::Imap, "127.0.0.1", AccountKind::Imap, AccountProvider::Local, "Local"},
      {model::AccountKind::Imap, "imap.fastmail.com", AccountKind::Imap, AccountProvider::Fastmail,
       "Fastmail"},
      {model::AccountKind::Imap, "imap.mail.me.com", AccountKind::Imap, AccountProvider::ICloud,
       "iCloud"},
      {model::AccountKind::Imap, "imap.example.com", AccountKind::Imap, AccountProvider::Imap,
       "IMAP"},
  };
  std::vector<AccountInfo> want;
  for (const Case& c : cases) {
    // want grows by one each round, which gives u0, u1 and so on: a distinct address for each
    // account.
    const std::string address = "u" + std::to_string(want.size()) + "@example.com";
    const model::Account a =
        insert({.kind = c.kind, .address = address, .display_name = "U", .imap_host = c.imap_host});
    want.push_back({a.id.value, c.kind_sent, c.provider, c.provider_name, address, "U",
                    c.kind == model::AccountKind::Gmail});
  }
  EXPECT_EQ(core_->accounts().value(), want);
}

TEST_F(BridgeAccountsPeer, SignaturesAndRemoval) {
  const model::Account a = insert({.address = "s@example.com"});
  ASSERT_TRUE(secrets::set_password(*context_->secrets, a.secret_ref, "pw").has_value());
  // Only the end is trimmed: the two leading spaces stay, while the blank lines, the tab and the
  // space after the dashes go.
  ASSERT_TRUE(core_->set_signature(a.id.value, "  Carol\n-- \n\n \t\n").has_value());
  EXPECT_EQ(core_->signature(a.id.value).value(), "  Carol\n--");
  EXPECT_TRUE(core_->set_signature(999, "nobody").has_value());  // changes nothing
  EXPECT_EQ(core_->signature(999).error(),
            (CoreError{CoreError::NotFound{"not found: account 999"}}));
  EXPECT_EQ(core_->account_settings(999).error(),
            (CoreError{CoreError::NotFound{"not found: account 999"}}));

  // Removal runs through the engine.
  EXPECT_EQ(core_->remove_account(a.id.value).error(),
            (CoreError{CoreError::Failed{"the core has not been started"}}));
  ASSERT_TRUE(root_->store()
                  .write([&](store::Connection& c) -> Result<void> {
                    // "b" is inserted first and gets id 1, "a" gets id 2. The event expected below
                    // lists {1, 2}, so a list sorted by remote id would fail.
                    for (const char* remote : {"b", "a"})
                      VOREL_TRY(
                          c.execute("INSERT INTO calendar (account_id, source, remote_id, "
                                    "name) VALUES (?1, 'caldav', ?2, 'Cal')",
                                    a.id.value, std::string(remote)));
                    return {};
                  })
                  .has_value());
  ASSERT_TRUE(core_->start().has_value());
  ASSERT_TRUE(core_->remove_account(a.id.value).has_value());
  EXPECT_EQ(account_count(), 0u);
  // Removing the account takes its password out of the keychain too.
  EXPECT_EQ(keychain(a.secret_ref), "(none)");
  std::vector<CoreEvent> calendars;
  // Starting the engine may send events of other kinds, so only the calendar ones are kept.
  for (const CoreEvent& e : recorder_->events())
    if (std::holds_alternative<CoreEvent::CalendarChanged>(e.value)) calendars.push_back(e);
  // One event for both calendars, not one each.
  const std::vector<CoreEvent> want = {CoreEvent{CoreEvent::CalendarChanged{{1, 2}}}};
  EXPECT_EQ(calendars, want);
  // This was the first account in a new folder, hence id 1. Having no calendars left is no error
  // in itself; the not-found error comes from the engine.
  EXPECT_EQ(core_->remove_account(a.id.value).error(),
            (CoreError{CoreError::NotFound{"not found: account 1"}}));
}

TEST(BridgeAccounts, KnowsServersOfItsProvidersInAnyCase) {
  // A bare domain is accepted and letter case is ignored, but the spaces in the last address make
  // it unknown.
  const std::pair<std::string, bool> cases[] = {{"me@ICLOUD.com", true},
                                                {"fastmail.com", true},
                                                {"me@example.com", false},
                                                {" me@icloud.com ", false}};
  const testing::TempDir dir;
  // Opened without a listener, which the Core allows: it checks for one before sending an event.
  auto core = Core::open_in(dir.path().string(), nullptr, testing::test_context());
  ASSERT_TRUE(core);
  for (const auto& [address, known] : cases)
    EXPECT_EQ((*core)->knows_servers(address), known) << address;
}

}  // namespace
}  // namespace vorel::bridge
