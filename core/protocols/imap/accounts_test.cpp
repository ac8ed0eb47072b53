/*
 * Exercises IMAP account set-up as far as it goes without a server answering. The planning
 * functions are called directly on tables of inputs, while the add and update coroutines are
 * driven by run_sync against the fixture's database and in-memory secrets. Refused calls stop at a
 * check that comes before the login, and the service-account update succeeds because that path
 * never logs in. The store tests put rows in directly, run the coroutine, then reread the row and
 * the secrets to see what was written.
 */
#include "core/protocols/imap/accounts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/data/store/accounts/accounts.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/context.h"
#include "tests/support/run.h"
#include "tests/support/store_fixture.h"

namespace vorel::imap {
namespace {

using testing::run_sync;

TEST(ImapAccounts, KnownServersByExactDomain) {
  // The values are positional: both hosts, then the IMAP port, then the SMTP port. SignInPlan
  // below orders them differently, with each port right after its host.
  const KnownServers icloud{"imap.mail.me.com", "smtp.mail.me.com", 993, 587};
  const KnownServers fastmail{"imap.fastmail.com", "smtp.fastmail.com", 993, 465};
  struct Case {
    std::string_view address;
    std::optional<KnownServers> want;
  };
  const Case cases[] = {
      {"me@icloud.com", icloud},
      {"Me@iCloud.COM", icloud},
      {"me@me.com", icloud},
      {"me@mac.com", icloud},
      {"me@fastmail.com", fastmail},
      {"me@FastMail.fm", fastmail},
      {"me@fastmail.to", fastmail},
      {"me@messagingengine.com", fastmail},
      // Only the text after the last "@" counts, and all of it when there is none.
      {"icloud.com", icloud},
      {"odd@name@fastmail.com", fastmail},
      {"me@icloud.com@example.com", std::nullopt},
      // Exact domains only: no subdomains, no look-alikes, no trimming.
      {"me@mail.icloud.com", std::nullopt},
      {"me@icloud.com.example", std::nullopt},
      {"me@notme.com", std::nullopt},
      {"me@icloud.com ", std::nullopt},
      {"me@", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(known_servers(c.address), c.want) << c.address;
    EXPECT_EQ(knows_servers(c.address), c.want.has_value()) << c.address;
  }
}

// Leaves the user name, SMTP host and both ports unset, so a plan made from this falls back to the
// address for the name and to preset or default servers. Without a host argument the address's
// domain has to be a known one.
ImapSetup setup(std::string address, std::optional<std::string> imap_host = std::nullopt) {
  return ImapSetup{.address = std::move(address),
                   .password = "secret",
                   .display_name = "Me",
                   .imap_host = std::move(imap_host)};
}

TEST(ImapAccounts, PlanChoosesServersAndUserNames) {
  struct Case {
    const char* name;
    ImapSetup in;
    SignInPlan want;
  };
  // Takes the setup by value and returns the changed copy, so a table row can set fields that
  // setup() has no parameter for.
  auto with = [](ImapSetup s, auto change) {
    change(s);
    return s;
  };
  // A typed IMAP host switches off the whole preset: the SMTP host is then derived by replacing
  // "imap" with "smtp", and the ports default to 993 and 465. So "mail.example.net", which has no
  // "imap" in it, serves for both. The known_provider flag depends on the address's domain alone
  // and stays true there. The first row ends in a no-break space, which trimming must remove along
  // with the ASCII blanks.
  const Case cases[] = {
      {"known provider, address trimmed",
       setup(" \tMe@iCloud.com\u00a0"),
       {"Me@iCloud.com",
        "imap.mail.me.com",
        993,
        "smtp.mail.me.com",
        587,
        {"Me@iCloud.com", "Me"},
        true}},
      {"known provider, blank host",
       setup("me@fastmail.com", "  "),
       {"me@fastmail.com",
        "imap.fastmail.com",
        993,
        "smtp.fastmail.com",
        465,
        {"me@fastmail.com"},
        true}},
      {"known provider, own host wins",
       setup("me@fastmail.com", "mail.example.net"),
       {"me@fastmail.com",
        "mail.example.net",
        993,
        "mail.example.net",
        465,
        {"me@fastmail.com"},
        true}},
      {"SMTP host derived from the IMAP host",
       setup("me@example.com", " imap.example.com "),
       {"me@example.com",
        "imap.example.com",
        993,
        "smtp.example.com",
        465,
        {"me@example.com"},
        false}},
      {"every imap replaced, case-sensitive",
       setup("me@example.com", "imap.imapx.IMAP.com"),
       {"me@example.com",
        "imap.imapx.IMAP.com",
        993,
        "smtp.smtpx.IMAP.com",
        465,
        {"me@example.com"},
        false}},
      {"SMTP host and ports given",
       with(setup("me@example.com", "in.example.com"),
            [](ImapSetup& s) {
              s.smtp_host = " out.example.com ";
              s.imap_port = 143;
              s.smtp_port = 587;
            }),
       {"me@example.com",
        "in.example.com",
        143,
        "out.example.com",
        587,
        {"me@example.com"},
        false}},
      {"blank SMTP host is derived",
       with(setup("me@example.com", "imap.example.com"), [](ImapSetup& s) { s.smtp_host = " "; }),
       {"me@example.com",
        "imap.example.com",
        993,
        "smtp.example.com",
        465,
        {"me@example.com"},
        false}},
      {"user name kept as given",
       with(setup("me@example.com", "imap.example.com"), [](ImapSetup& s) { s.username = " me "; }),
       {"me@example.com", "imap.example.com", 993, "smtp.example.com", 465, {" me "}, false}},
      {"blank user name means the address",
       with(setup("me@example.com", "imap.example.com"), [](ImapSetup& s) { s.username = "\t"; }),
       {"me@example.com",
        "imap.example.com",
        993,
        "smtp.example.com",
        465,
        {"me@example.com"},
        false}},
      {"iCloud host named for another domain also tries the local part",
       setup("me@example.com", "imap.mail.me.com"),
       {"me@example.com",
        "imap.mail.me.com",
        993,
        "smtp.mail.me.com",
        465,
        {"me@example.com", "me"},
        false}},
      {"iCloud with the local part given tries it once",
       with(setup("me@icloud.com"), [](ImapSetup& s) { s.username = "me"; }),
       {"me@icloud.com", "imap.mail.me.com", 993, "smtp.mail.me.com", 587, {"me"}, true}},
  };
  for (const auto& c : cases) {
    auto plan = plan_sign_in(c.in);
    // Stops the test on a refusal, because the next line dereferences the plan. The error text is
    // evaluated only when the assertion fails, when an error does exist.
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().text();
    EXPECT_EQ(*plan, c.want) << c.name;
  }
}

TEST(ImapAccounts, PlanRefusals) {
  struct Case {
    ImapSetup in;
    std::string text;
  };
  // The address is checked before the host, so an empty address is refused even with a server
  // given. The messages quote the trimmed address, and a host of only blanks counts as none.
  const Case cases[] = {
      {setup("  someone  "), "sign-in failed: \u201csomeone\u201d is not an email address"},
      {setup("", "imap.example.com"), "sign-in failed: \u201c\u201d is not an email address"},
      {setup(" me@example.com "),
       "sign-in failed: Vorel doesn't know the mail server for me@example.com; enter the IMAP "
       "server"},
      {setup("me@example.com", " \t"),
       "sign-in failed: Vorel doesn't know the mail server for me@example.com; enter the IMAP "
       "server"},
  };
  for (const auto& c : cases) {
    auto plan = plan_sign_in(c.in);
    ASSERT_FALSE(plan.has_value()) << c.text;
    EXPECT_EQ(plan.error().kind(), Error::Kind::SignInFailed);
    EXPECT_EQ(plan.error().text(), c.text);
  }
}

// A stored account is the same login when it signs in where the plan does, as any name the plan
// tries, whatever the letter case.
TEST(ImapAccounts, SameLoginTakesAnyPlannedUserNameInAnyCase) {
  const SignInPlan icloud = plan_sign_in(setup("Me@iCloud.com")).value();
  // The rows below rely on this second name: "me" and "ME" match only through the local part "Me".
  ASSERT_EQ(icloud.usernames, (std::vector<std::string>{"Me@iCloud.com", "Me"}));
  // Port 993 with Tls has to equal what default_security gives for the plan's host and port, or
  // the rows expecting true would fail whatever their names.
  const auto account = [](std::string user, std::string host) {
    model::Account a;
    a.username = std::move(user);
    a.imap_host = std::move(host);
    a.imap_port = 993;
    a.imap_security = model::Security::Tls;
    return a;
  };
  // Each row expecting false differs from the plan in one respect only, first the user name and
  // then the host, so neither can hide behind the other.
  const struct {
    std::string username, host;
    bool same;
  } cases[] = {
      {"me@icloud.com", "imap.mail.me.com", true},
      {"me", "IMAP.mail.me.com", true},
      {"ME", "imap.mail.me.com", true},
      {"someone", "imap.mail.me.com", false},
      {"me@icloud.com", "imap.example.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_login(account(c.username, c.host), icloud), c.same)
        << c.username << " " << c.host;
  // Only the port differs here. The expected security is worked out from the plan's port, not the
  // account's, so it still matches and the port comparison alone decides.
  model::Account other_port = account("me", "imap.mail.me.com");
  other_port.imap_port = 143;
  EXPECT_FALSE(same_login(other_port, icloud));
}

// Checks that fail before any server is asked; the secrets live in an in-memory store of the
// test's own.
class ImapAccountsStore : public testing::StoreFixture {
 protected:
  std::shared_ptr<context::Context> context_ = testing::test_context();

  // Writes the row straight to the database, with no login and no keychain entry. A test that
  // needs a stored password must set it itself.
  model::Account insert(model::AccountKind kind) {
    store::accounts::NewAccount n{.kind = kind,
                                  .address = "me@example.com",
                                  .display_name = "Me",
                                  .username = "me",
                                  .imap_host = "imap.example.com",
                                  .smtp_host = "smtp.example.com"};
    return store_.write([&](store::Connection& c) { return store::accounts::insert_account(c, n); })
        .value();
  }
  // Rereads the row from the database, so a comparison sees what was really written and not what a
  // coroutine returned. A missing row makes value() throw, which fails the test.
  model::Account stored(model::AccountId id) {
    return read([&](store::Connection& c) { return store::accounts::account(c, id); }).value();
  }
};

TEST_F(ImapAccountsStore, AddRefusedBeforeSignInWritesNothing) {
  // One input for each way the plan can fail: no "@", an unknown domain with no host, and an
  // unknown domain with a blank host. add_account makes its plan before it builds an endpoint, so
  // no connection is tried.
  for (const auto& s : {setup("nobody"), setup("me@example.com"), setup("me@x.org", " ")}) {
    auto added = run_sync(add_account(store_, *context_->secrets, s));
    ASSERT_FALSE(added.has_value()) << s.address;
    EXPECT_EQ(added.error().kind(), Error::Kind::SignInFailed);
  }
  EXPECT_EQ(count("account"), 0);
}

TEST_F(ImapAccountsStore, UpdateRefusedBeforeSignInChangesNothing) {
  const model::Account account = insert(model::AccountKind::Imap);
  ASSERT_TRUE(secrets::set_password(*context_->secrets, account.secret_ref, "old").has_value());
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(model::AccountSettings&);
    std::optional<std::string> smtp_password;
    std::string text;
  };
  const Case cases[] = {
      {"no @", [](model::AccountSettings& s) { s.address = " me.example.com "; }, std::nullopt,
       "sign-in failed: \u201cme.example.com\u201d is not an email address"},
      {"blank IMAP host", [](model::AccountSettings& s) { s.imap_host = " "; }, std::nullopt,
       "sign-in failed: Enter the IMAP server and port"},
      {"port 0", [](model::AccountSettings& s) { s.imap_port = 0; }, std::nullopt,
       "sign-in failed: Enter the IMAP server and port"},
      {"separate SMTP login without a stored password",
       [](model::AccountSettings& s) {
         s.smtp_auth = model::SmtpAuth::Separate;
         s.smtp_username = "smtp-me";
       },
       " ", "sign-in failed: Enter the SMTP password"},
  };
  for (const auto& c : cases) {
    // Starts from the stored settings each time, so one case's change does not carry over into the
    // next.
    model::AccountSettings s = account.settings();
    c.change(s);
    // The new IMAP password is given in every case, so the keychain is not asked for the old one.
    // In the last case the SMTP password " " trims to nothing, the lookup under smtp_ref finds no
    // entry, and the update asks for the password.
    auto updated =
        run_sync(update_account(store_, *context_->secrets, account.id, s, "new", c.smtp_password));
    ASSERT_FALSE(updated.has_value()) << c.name;
    EXPECT_EQ(updated.error().text(), c.text) << c.name;
    EXPECT_EQ(stored(account.id), account) << c.name;
    // "new" was passed in, so still reading "old" shows that the keychain is not written before
    // the checks pass. A failed read would not compare equal either.
    EXPECT_EQ(secrets::password(*context_->secrets, account.secret_ref), "old") << c.name;
    EXPECT_EQ(secrets::exists(*context_->secrets, secrets::smtp_ref(account.secret_ref)), false)
        << c.name;
  }
}

TEST_F(ImapAccountsStore, UpdateOfAMissingAccountOrPassword) {
  // The account is read first, so the empty settings are never examined: the error is NotFound and
  // not a complaint about the address.
  auto missing = run_sync(
      update_account(store_, *context_->secrets, model::AccountId{42}, {}, "pw", std::nullopt));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::NotFound);

  // Without a new password the stored one is needed, and its absence is the keychain's to tell.
  const model::Account account = insert(model::AccountKind::Imap);
  // The settings are the stored, valid ones, so the address and server checks pass and the blank
  // password leads to the keychain lookup.
  auto no_password = run_sync(update_account(store_, *context_->secrets, account.id,
                                             account.settings(), "  ", std::nullopt));
  ASSERT_FALSE(no_password.has_value());
  // The lookup's own error comes through unchanged, unlike a missing SMTP password, which is
  // reported as a failed sign-in.
  EXPECT_EQ(no_password.error().kind(), Error::Kind::Keychain);
  EXPECT_EQ(stored(account.id), account);
}

TEST_F(ImapAccountsStore, UpdateOfAServiceAccountChangesOnlyItsName) {
  for (auto kind : {model::AccountKind::Gmail, model::AccountKind::Graph}) {
    const model::Account account = insert(kind);
    // These settings would be refused for an IMAP account, with no "@" and port 0. For the other
    // kinds update_account copies just the trimmed display name onto the stored settings and
    // returns before those checks.
    model::AccountSettings s;
    s.display_name = "  New Name\n";
    s.address = "no address";
    s.imap_port = 0;
    auto updated =
        run_sync(update_account(store_, *context_->secrets, account.id, s, "pw", "smtp"));
    ASSERT_TRUE(updated.has_value()) << updated.error().text();
    model::Account want = account;
    want.display_name = "New Name";
    EXPECT_EQ(*updated, want);
    EXPECT_EQ(stored(account.id), want);
    // insert() stores no password, so an entry here could only come from the "pw" passed to the
    // update, which this path ignores.
    EXPECT_EQ(secrets::exists(*context_->secrets, account.secret_ref), false);
  }
}

}  // namespace
}  // namespace vorel::imap
