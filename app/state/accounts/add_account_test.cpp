/*
 * Tests the browser sign-in and the IMAP form against a fake core that keeps each callback and
 * answers nothing by itself. A test starts an action, checks the state in between, then calls the
 * kept callback with a success or a failure. The answers are posted to the main thread, so they
 * change nothing until time.runUntilIdle() has run. A success makes the model read the accounts
 * again, which is why a test fills `stored` before it answers.
 */
#include "app/state/accounts/add_account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/palette/palette.h"
#include "app/state/shell/app_model.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

// The tests expect this message back word for word, in failure() or behind the "Sign-in failed: "
// prefix in status.
client::Failure coreFailure(std::string message) {
  return client::Failure(client::CoreError(client::CoreError::Failed{std::move(message)}));
}

// The kind is imap whatever provider is named; the checks look only at the id and the address.
client::AccountInfo account(int64_t id, std::string address, std::string provider) {
  client::AccountInfo info;
  info.id = id;
  info.kind = client::AccountKind::imap;
  info.providerName = std::move(provider);
  info.address = std::move(address);
  return info;
}

// A sign-in whose finish waits until the test answers it.
class FakeSignIn : public client::SignInStub {
 public:
  std::string url() override { return address; }
  // Counts the call and keeps the callback, so a test can see that finish() was reached and choose
  // the moment of the answer.
  void finish(std::function<void(client::Outcome<client::AccountInfo>)> done) override {
    ++finishes;
    pending = std::move(done);
  }
  std::string address = "https://accounts.example.com/o/oauth2/auth?state=1";
  // Empty until finish() has run, and calling an empty std::function throws. A test has to let the
  // posted begin answer run first.
  std::function<void(client::Outcome<client::AccountInfo>)> pending;
  int finishes = 0;
};

// Knows the servers of icloud.com; adds and sign-ins wait until the test answers them, as the
// core answers later on a thread of its own.
class AccountsCore : public testing::QuietCore {
 public:
  std::vector<client::AccountInfo> accounts() override { return stored; }
  std::vector<client::MailboxInfo> mailboxes(int64_t) override { return {}; }
  bool knowsServers(std::string address) override {
    // The "@" is part of the match, so a longer domain that merely ends in icloud.com is not
    // known.
    return address.ends_with("@icloud.com") || address.ends_with("@fastmail.com");
  }
  void addImapAccount(std::string address, std::string password, std::string imapHost,
                      std::string smtpHost,
                      std::function<void(client::Outcome<client::AccountInfo>)> done) override {
    // Kept in the order address, password, IMAP host, SMTP host; the tests index into it, so
    // sent[0][2] is the IMAP host.
    sent.push_back({address, password, imapHost, smtpHost});
    // There is one slot, so a second add replaces a callback that was not answered.
    pendingAdd = std::move(done);
  }
  void beginSignIn(
      client::OAuthProvider provider,
      std::function<void(client::Outcome<std::shared_ptr<client::SignInApi>>)> done) override {
    // Each call that reaches the core leaves an entry, so a start that was turned away shows by
    // its absence.
    providers.push_back(provider);
    pendingBegin = std::move(done);
  }

  std::vector<client::AccountInfo> stored;
  std::vector<std::vector<std::string>> sent;
  std::function<void(client::Outcome<client::AccountInfo>)> pendingAdd;
  std::vector<client::OAuthProvider> providers;
  std::function<void(client::Outcome<std::shared_ptr<client::SignInApi>>)> pendingBegin;
};

class AddAccount : public testing::AppFixture {
 protected:
  void SetUp() override { core = &start(std::make_shared<AccountsCore>()); }
  AppEnvironment environment() override {
    auto env = AppFixture::environment();
    // Records the address in place of opening a browser. This hook returns nothing, so
    // openSignInPage() reports a started browser whenever it goes through it.
    env.openURL = [this](const std::string& url) { opened.push_back(url); };
    return env;
  }
  std::vector<std::string> accountAddresses() {
    std::vector<std::string> out;
    for (const auto& section : model().list().accounts.get())
      out.push_back(section.account.address);
    return out;
  }

  AccountsCore* core = nullptr;
  std::vector<std::string> opened;
};

TEST_F(AddAccount, FormRules) {
  struct Case {
    const char* address;
    const char* password;
    const char* imapHost;
    bool needsServers;
    bool ready;
    bool knownHint;
  };
  const Case cases[] = {
      {"", "", "", false, false, false},
      {"me", "secret", "imap.me.org", false, false, false},  // no "@": never ready
      {"me@icloud.com", "", "", false, false, true},
      {"me@icloud.com", "secret", "", false, true, true},
      {"me@icloud.com", " ", "", false, true, true},  // blanks count: the core trims
      {"me@example.org", "secret", "", true, false, false},
      {"me@example.org", "secret", "imap.example.org", true, true, false},
      {"me@example.org", "", "imap.example.org", true, false, false},
  };
  for (const auto& c : cases) {
    ImapAccountForm form(&model());
    form.address = c.address;
    form.password = c.password;
    form.imapHost = c.imapHost;
    // A failed check prints the address with it. Several rows share one, so it narrows the search
    // to a group of rows.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(form.needsServers(), c.needsServers);
    EXPECT_EQ(form.ready(), c.ready);
    EXPECT_EQ(form.hint().starts_with("iCloud and Fastmail need an app-specific password"),
              c.knownHint);
  }
  // Without a model the server fields show as soon as there is an "@", and adding does nothing.
  ImapAccountForm alone(nullptr);
  alone.address = "me@icloud.com";
  alone.password = "secret";
  // With a model the same address needs no servers; without one there is no core to ask, so the
  // form wants the host.
  EXPECT_TRUE(alone.needsServers());
  alone.imapHost = "imap.mail.me.com";
  EXPECT_TRUE(alone.ready());
  alone.add([](const client::AccountInfo&) { FAIL() << "added without a model"; });
  // add() tests for the model before it sets working, so nothing has started here.
  EXPECT_FALSE(alone.working());
  EXPECT_EQ(alone.hint(),
            "Vorel checks the password with the server before saving it in your keyring.");
}

// The login is refused, and the form must keep what was typed, show the core's message unchanged
// and add no account.
TEST_F(AddAccount, RefusedLoginKeepsTheFormWithTheCoresWords) {
  ImapAccountForm form(&model());
  form.address = "me@icloud.com";
  form.password = "wrong";
  form.imapHost = "imap.typed.before";  // typed for another address: not sent
  int added = 0;
  form.add([&](const client::AccountInfo&) { ++added; });
  EXPECT_TRUE(form.working());
  // The fields are still complete, but ready() also asks that no add is running.
  EXPECT_FALSE(form.ready());
  ASSERT_EQ(core->sent.size(), 1u);
  // needsServers() is false for this address, so both hosts go out as empty strings whatever the
  // fields hold.
  EXPECT_EQ(core->sent[0], (std::vector<std::string>{"me@icloud.com", "wrong", "", ""}));

  const std::string words = "LOGIN failed. Use an app-specific password, not the account password.";
  core->pendingAdd(std::unexpected(coreFailure(words)));
  time.runUntilIdle();
  EXPECT_FALSE(form.working());
  EXPECT_EQ(form.failure(), words);
  EXPECT_EQ(form.password, "wrong");
  EXPECT_EQ(added, 0);
  EXPECT_TRUE(accountAddresses().empty());

  // The next attempt clears the failure before it starts.
  form.add([&](const client::AccountInfo&) { ++added; });
  EXPECT_FALSE(form.failure());
}

// The inner block destroys the form while its add is unanswered. The shared state and the captured
// model let the answer still reload the accounts and call the callback.
TEST_F(AddAccount, SuccessReloadsAccountsEvenAfterTheFormIsGone) {
  std::optional<client::AccountInfo> added;
  {
    ImapAccountForm form(&model());
    form.address = "me@example.org";
    form.password = "pw";
    form.imapHost = "imap.example.org";
    form.add([&](const client::AccountInfo& a) { added = a; });
    ASSERT_EQ(core->sent.size(), 1u);
    EXPECT_EQ(core->sent[0][2], "imap.example.org");
    // The SMTP host was never typed and is sent empty, as it is not required.
    EXPECT_EQ(core->sent[0][3], "");
  }
  // Filled before the answer, because the reload that the answer sets off reads it.
  core->stored = {account(4, "me@example.org", "IMAP")};
  core->pendingAdd(core->stored[0]);
  time.runUntilIdle();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->id, 4);
  EXPECT_EQ(accountAddresses(), std::vector<std::string>{"me@example.org"});
}

TEST_F(AddAccount, BrowserSignInOpensTheAddressAndReloadsOnSuccess) {
  AccountSignIn signIn(model());
  std::optional<int64_t> shown;
  signIn.signedIn = [&](const client::AccountInfo& a) { shown = a.id; };
  signIn.start(client::OAuthProvider::microsoft);
  EXPECT_TRUE(signIn.signingIn.get());
  EXPECT_EQ(signIn.status.get(), "Continue in your browser…");
  // One sign-in at a time.
  signIn.start(client::OAuthProvider::google);
  // Only the first provider arrived: start() returns at once while signingIn is on.
  EXPECT_EQ(core->providers, std::vector<client::OAuthProvider>{client::OAuthProvider::microsoft});

  auto fake = std::make_shared<FakeSignIn>();
  core->pendingBegin(std::shared_ptr<client::SignInApi>(fake));
  time.runUntilIdle();
  EXPECT_EQ(opened, std::vector<std::string>{fake->address});
  EXPECT_EQ(fake->finishes, 1);
  // Opening the page does not end the sign-in; signingIn stays on until finish() is answered.
  EXPECT_TRUE(signIn.signingIn.get());

  core->stored = {account(9, "me@contoso.com", "Microsoft 365")};
  fake->pending(core->stored[0]);
  time.runUntilIdle();
  EXPECT_FALSE(signIn.signingIn.get());
  EXPECT_EQ(signIn.status.get(), "Signed in as me@contoso.com.");
  EXPECT_EQ(shown, 9);
  EXPECT_EQ(accountAddresses(), std::vector<std::string>{"me@contoso.com"});
  ASSERT_TRUE(model().toast.get());
  // toasts is on by default, so the last status line is also the toast.
  EXPECT_EQ(model().toast.get()->text, "Signed in as me@contoso.com.");
}

TEST_F(AddAccount, BrowserSignInFailuresEndWithTheCoresWords) {
  const std::string words =
      "you didn't give Vorel access to your mail. Sign in again and tick the box that lets Vorel "
      "read, compose and send your email.";
  // The core can refuse at two stages, before there is an address or after the browser has been
  // opened. Both have to end in the same state, and each pass uses a new AccountSignIn.
  for (bool atBegin : {true, false}) {
    SCOPED_TRACE(atBegin ? "begin" : "finish");
    AccountSignIn signIn(model());
    signIn.start(client::OAuthProvider::google);
    if (atBegin) {
      core->pendingBegin(std::unexpected(coreFailure(words)));
    } else {
      auto fake = std::make_shared<FakeSignIn>();
      core->pendingBegin(std::shared_ptr<client::SignInApi>(fake));
      // finish() is called from the posted begin answer, so fake->pending holds nothing until this
      // has run.
      time.runUntilIdle();
      fake->pending(std::unexpected(coreFailure(words)));
    }
    time.runUntilIdle();
    EXPECT_FALSE(signIn.signingIn.get());
    EXPECT_EQ(signIn.status.get(), "Sign-in failed: " + words);
    EXPECT_TRUE(accountAddresses().empty());
  }
}

// The begin answer comes after the destructor has cleared the shared flag. The posted step returns
// before it asks for the address, so no page is opened.
TEST_F(AddAccount, ASignInEndingAfterItsOwnerIsGoneTouchesNothing) {
  {
    AccountSignIn signIn(model());
    signIn.start(client::OAuthProvider::google);
  }
  core->pendingBegin(std::shared_ptr<client::SignInApi>(std::make_shared<FakeSignIn>()));
  time.runUntilIdle();
  EXPECT_TRUE(opened.empty());
}

// Accounts are added from Settings and the sidebar: the palette offers no row for it.
TEST_F(AddAccount, ThePaletteOffersNoAddAccountRows) {
  // "Account…" ends all three menuTitle() texts, so one search covers every choice.
  for (const auto& row : commandItems(model(), {})) {
    EXPECT_EQ(row.title.find("Account…"), std::string::npos) << row.title;
  }
}

}  // namespace
}  // namespace vorel::app
