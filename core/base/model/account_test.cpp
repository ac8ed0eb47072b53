/*
 * Checks how an account's provider is derived, how its settings are swapped, and how the
 * enumerations are read from text. The provider cases run from a table of kind and host, and the
 * settings case goes there and back between two accounts. The parsing cases compare whole errors,
 * so the wording of the message is fixed here too.
 */
#include "core/base/model/account.h"

#include <gtest/gtest.h>

namespace vorel::model {
namespace {

TEST(Account, ProviderAndItsLabel) {
  struct Case {
    AccountKind kind;
    const char* host;
    std::string_view label;
    Provider provider;
  };
  // Rows come in pairs around each rule's edge. An empty host is Google for the Gmail kind but
  // Synthetic for Imap, "mail.me.com" is iCloud while "me.com" is not, and mixed-case hosts show
  // that case is ignored.
  const Case cases[] = {
      {AccountKind::Gmail, "imap.example.com", "Google", Provider::Google},
      {AccountKind::Gmail, "", "Google", Provider::Google},
      {AccountKind::Graph, "outlook.office365.com", "Microsoft 365", Provider::Microsoft365},
      {AccountKind::Imap, "", "Synthetic", Provider::Synthetic},
      {AccountKind::Imap, "imap.mail.me.com", "iCloud", Provider::ICloud},
      {AccountKind::Imap, "IMAP.MAIL.ME.COM", "iCloud", Provider::ICloud},
      {AccountKind::Imap, "mail.me.com", "iCloud", Provider::ICloud},
      {AccountKind::Imap, "me.com", "IMAP", Provider::Imap},
      {AccountKind::Imap, "imap.fastmail.com", "Fastmail", Provider::Fastmail},
      {AccountKind::Imap, "mail.FastMail.example", "Fastmail", Provider::Fastmail},
      {AccountKind::Imap, "imap.gmail.com", "Google", Provider::Google},
      {AccountKind::Imap, "Imap.GMail.com", "Google", Provider::Google},
      {AccountKind::Imap, "localhost", "Local", Provider::Local},
      {AccountKind::Imap, "LocalHost", "Local", Provider::Local},
      {AccountKind::Imap, "127.0.0.1", "Local", Provider::Local},
      {AccountKind::Imap, "127.0.0.2", "IMAP", Provider::Imap},
      {AccountKind::Imap, "::1", "IMAP", Provider::Imap},
      {AccountKind::Imap, "imap.example.com", "IMAP", Provider::Imap},
  };
  for (const auto& c : cases) {
    // Names the host in a failure, since all rows share the same two checks and a failed EXPECT
    // lets the loop go on.
    SCOPED_TRACE(c.host);
    Account a;
    a.kind = c.kind;
    a.imap_host = c.host;
    EXPECT_EQ(a.provider_label(), c.label);
    EXPECT_EQ(a.provider(), c.provider);
  }
}

TEST(Account, WithSettingsReplacesOnlyTheSettings) {
  Account a;
  a.id = AccountId{3};
  a.kind = AccountKind::Gmail;
  a.address = "old@x";
  a.secret_ref = "old@x:0123456789ab";
  a.signature = "Sig";
  a.calendar = true;
  // Each value differs from what the account holds, defaults included (port 143 against 993,
  // verify_certs false against true), so a field that with_settings forgets to copy makes the
  // comparison below fail.
  const AccountSettings s{.display_name = "D",
                          .address = "new@x",
                          .username = "u",
                          .imap_host = "h",
                          .imap_port = 143,
                          .imap_security = Security::None,
                          .smtp_host = "s",
                          .smtp_port = 25,
                          .smtp_security = Security::Tls,
                          .smtp_auth = SmtpAuth::None,
                          .smtp_username = "su",
                          .verify_certs = false};
  const Account b = a.with_settings(s);
  EXPECT_EQ(b.settings(), s);
  EXPECT_EQ(b.id, a.id);
  EXPECT_EQ(b.kind, a.kind);
  EXPECT_EQ(b.secret_ref, a.secret_ref);
  EXPECT_EQ(b.signature, a.signature);
  EXPECT_EQ(b.calendar, a.calendar);
  // Putting the old settings back must restore the whole account, which holds only if nothing
  // outside the settings changed on the way.
  EXPECT_EQ(b.with_settings(a.settings()), a);
}

TEST(Account, EnumsParseOnlyTheirExactTextForms) {
  EXPECT_EQ(parse<MailboxRole>("inbox").value(), MailboxRole::Inbox);
  EXPECT_EQ(parse<MailboxRole>("system").value(), MailboxRole::System);
  EXPECT_EQ(parse<AccountKind>("graph").value(), AccountKind::Graph);
  EXPECT_EQ(parse<Security>("starttls").value(), Security::Starttls);
  EXPECT_EQ(parse<SmtpAuth>("separate").value(), SmtpAuth::Separate);
  // Case matters: the same word that parses above as "inbox" is refused here, and the error quotes
  // the input as given.
  EXPECT_EQ(parse<MailboxRole>("INBOX").error(), Error::other("unknown MailboxRole: INBOX"));
  EXPECT_EQ(parse<MailboxRole>("Inbox").error(), Error::other("unknown MailboxRole: Inbox"));
  EXPECT_EQ(parse<Security>("STARTTLS").error(), Error::other("unknown Security: STARTTLS"));
  EXPECT_EQ(parse<AccountKind>("pop3").error(), Error::other("unknown AccountKind: pop3"));
  // Input is not trimmed. The message has two spaces after the colon, one from its own format and
  // one from the text.
  EXPECT_EQ(parse<SmtpAuth>(" same").error(), Error::other("unknown SmtpAuth:  same"));
  EXPECT_EQ(parse<AccountKind>("").error(), Error::other("unknown AccountKind: "));
  // Each role goes to its text by position and back by search. As parse returns the first match,
  // two roles sharing a text would fail here.
  for (auto role : {MailboxRole::Inbox, MailboxRole::Sent, MailboxRole::Drafts,
                    MailboxRole::Archive, MailboxRole::Trash, MailboxRole::Spam,
                    MailboxRole::Snoozed, MailboxRole::All, MailboxRole::System}) {
    EXPECT_EQ(parse<MailboxRole>(to_text(role)).value(), role);
  }
}

}  // namespace
}  // namespace vorel::model
