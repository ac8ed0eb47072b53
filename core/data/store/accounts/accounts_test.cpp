/*
 * Runs the account and mailbox store against a real database and checks what comes back after each
 * write. A typical test inserts an account through `add`, gives it folders with
 * `sync_mailbox_list`, then compares the returned models with a separate read. The `write` helper
 * turns a failed write into a test failure, so tests that expect an error call `store_.write`
 * themselves. States the store's own functions would not produce, such as fixed ids, unknown
 * enumeration texts or out-of-range numbers, are put in place with plain SQL.
 */
#include "core/data/store/accounts/accounts.h"

#include <gtest/gtest.h>

#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "core/data/store/mail/actions.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/ops.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace vorel::store::accounts {
namespace {

using model::AccountId;
using model::MailboxId;
using model::MailboxRole;
using model::Security;

// The two ports get different default securities: 993 is an implicit-TLS port and gives Tls, while
// 587 on a remote host gives Starttls. The tests that need more than one account pass their own
// address.
NewAccount imap_account(std::string address = "me@example.com") {
  return NewAccount{.kind = model::AccountKind::Imap,
                    .address = std::move(address),
                    .display_name = "Me",
                    .username = "me",
                    .imap_host = "imap.example.com",
                    .imap_port = 993,
                    .smtp_host = "smtp.example.com",
                    .smtp_port = 587};
}

// The name equals the remote id, so `names` can be compared directly with the ids a test listed. A
// test for a rename has to change `name` afterwards and leave `remote_id`, the key for merging,
// alone.
RemoteMailbox folder(std::string remote_id, std::optional<MailboxRole> role = std::nullopt) {
  return RemoteMailbox{.remote_id = remote_id, .name = remote_id, .role = role, .delimiter = "/"};
}

class AccountsTest : public testing::StoreFixture {
 protected:
  // Hides the fixture's write: here a failed write fails the test.
  template <class F>
  auto write(F f) {
    // The result is returned even when the write failed, so a caller can still wrap it in
    // ASSERT_TRUE where going on would make no sense.
    auto r = store_.write(f);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return one.
    EXPECT_TRUE(r) << r.error().text();
    return r;
  }
  model::Account add(const NewAccount& n) {
    return write([&](Connection& c) { return insert_account(c, n); }).value();
  }
  int64_t value_of(std::string_view sql) {
    return read([&](Connection& c) { return c.query_one<int64_t>(sql); }).value();
  }
  // Keeps the order in which `mailboxes` returns the rows, so comparing the result checks the
  // sorting as well as the set of folders.
  std::vector<std::string> names(AccountId id) {
    std::vector<std::string> out;
    const auto boxes = read([&](Connection& c) { return mailboxes(c, id); }).value();
    for (const auto& m : boxes) out.push_back(m.name);
    return out;
  }
};

TEST_F(AccountsTest, InsertAccountStoresTheRowWithDefaults) {
  auto a = add(imap_account());
  EXPECT_EQ(a.kind, model::AccountKind::Imap);
  EXPECT_EQ(a.address, "me@example.com");
  EXPECT_EQ(a.display_name, "Me");
  EXPECT_EQ(a.imap_port, 993);
  EXPECT_EQ(a.smtp_port, 587);
  EXPECT_EQ(a.smtp_auth, model::SmtpAuth::Same);
  EXPECT_EQ(a.smtp_username, "");
  EXPECT_TRUE(a.verify_certs);
  EXPECT_EQ(a.signature, "");
  EXPECT_FALSE(a.calendar);
  // The keychain name is the address, a colon and 12 further characters: 15 + 12 = 27 for this
  // address.
  ASSERT_EQ(a.secret_ref.size(), std::string_view("me@example.com:").size() + 12);
  EXPECT_TRUE(a.secret_ref.starts_with("me@example.com:")) << a.secret_ref;
  // The insert returns the account as stored, so it has to equal what a second query reads. A
  // value set just in the returned object would show up here.
  EXPECT_EQ(read([&](Connection& c) { return account(c, a.id); }).value(), a);
  // The time comes from the clock, so a lower bound is checked instead of an exact value; a column
  // left at 0 would fail.
  EXPECT_GT(value_of("SELECT created FROM account"), 1'600'000'000);

  // The same address again gets its own keychain name.
  auto b = add(imap_account());
  // The address part is equal for both, so the difference must lie in the 12 trailing characters.
  // Without it the two accounts would share one keychain item. That the second insert succeeds
  // also shows that an address need not be unique.
  EXPECT_NE(a.secret_ref, b.secret_ref);
}

TEST_F(AccountsTest, InsertAccountPicksDefaultSecurities) {
  struct Case {
    const char* imap_host;
    uint16_t imap_port;
    const char* smtp_host;
    uint16_t smtp_port;
    Security imap;
    Security smtp;
  };
  const Case cases[] = {
      {"localhost", 143, "localhost", 25, Security::None, Security::None},
      {"127.0.0.1", 993, "::1", 465, Security::Tls, Security::Tls},
      {"imap.example.com", 993, "smtp.example.com", 587, Security::Tls, Security::Starttls},
      {"imap.example.com", 143, "smtp.example.com", 465, Security::Tls, Security::Tls},
      {"LOCALHOST", 143, "Localhost", 25, Security::Tls, Security::Starttls},
      {"", 143, "", 25, Security::Tls, Security::Starttls},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.imap_host);
    auto account = imap_account("a" + std::to_string(n++) + "@x");
    account.imap_host = c.imap_host;
    account.imap_port = c.imap_port;
    account.smtp_host = c.smtp_host;
    account.smtp_port = c.smtp_port;
    auto a = add(account);
    EXPECT_EQ(a.imap_security, c.imap);
    EXPECT_EQ(a.smtp_security, c.smtp);
    // The same inputs go straight to the function, so a wrong rule can be told apart from an
    // insert that does not apply it. The last argument selects the fallback for remote hosts: Tls
    // for IMAP, Starttls for SMTP.
    EXPECT_EQ(default_security(c.imap_host, c.imap_port, false), c.imap);
    EXPECT_EQ(default_security(c.smtp_host, c.smtp_port, true), c.smtp);
  }
}

TEST_F(AccountsTest, FindAccountByIdOrAddress) {
  // Plain SQL fixes the ids at 7 and 8. The second address begins with digits, so a lookup that
  // stopped parsing at the first non-digit would search for id 12 and miss it.
  ASSERT_TRUE(write([](Connection& c) {
    return c.execute_batch(
        "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(7, 'imap', 'seven@example.com', 's', 'r7', 0), "
        "(8, 'gmail', '12@example.com', 't', 'r8', 0)");
  }));
  struct Case {
    std::string text;
    std::optional<int64_t> found;  // else NotFound "account {text}"
    std::string missing = "";
  };
  // Text that parses as a whole is looked up as a number, and the error then shows that number:
  // "-0" becomes "account 0". Anything else is tried as an address and echoed unchanged, which is
  // why " 7" gives two spaces. The 20-digit text does not fit in 64 bits, so it takes the address
  // path instead of wrapping to some other id.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"SEVEN@Example.COM", 7},
      {"12@example.com", 8},
      {"-0", std::nullopt, "account 0"},
      {"-7", std::nullopt, "account -7"},
      {" 7", std::nullopt, "account  7"},
      {"7a", std::nullopt, "account 7a"},
      {"+", std::nullopt, "account +"},
      {"+-7", std::nullopt, "account +-7"},
      {"", std::nullopt, "account "},
      {"99999999999999999999", std::nullopt, "account 99999999999999999999"},
      {"nobody@example.com", std::nullopt, "account nobody@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read([&](Connection& conn) { return find_account(conn, c.text); });
    if (c.found) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->id.value, *c.found);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::not_found(c.missing));
  }
}

TEST_F(AccountsTest, MissingRowsAreNotFound) {
  auto a = read([](Connection& c) { return account(c, AccountId{42}); });
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "not found: account 42");
  auto m = read([](Connection& c) { return mailbox(c, MailboxId{5}); });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "not found: mailbox 5");
  // Goes to the store directly, since the fixture's own `write` would report the expected error as
  // a test failure.
  auto u = store_.write(
      [](Connection& c) { return update_account(c, AccountId{42}, model::AccountSettings{}); });
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "not found: account 42");
  // Writers that do not check for a row.
  EXPECT_TRUE(store_.write([](Connection& c) -> Result<void> {
    // VOREL_TRY passes on the first error, so the write succeeds just when all three calls accept
    // the missing row.
    VOREL_TRY(set_signature(c, AccountId{42}, "x"));
    VOREL_TRY(set_mailbox_hidden(c, MailboxId{5}, true));
    VOREL_TRY(set_mailbox_cursor(c, MailboxId{5}, 1, 2));
    return {};
  }));
}

TEST_F(AccountsTest, UpdateAccountChangesOnlyTheSettings) {
  auto a = add(imap_account());
  // Starttls for localhost:1025 is deliberate: `default_security` would give None there, so the
  // test notices if an update derives the security again instead of storing the one given.
  model::AccountSettings s{.display_name = "New",
                           .address = "new@example.com",
                           .username = "new",
                           .imap_host = "localhost",
                           .imap_port = 1143,
                           .imap_security = Security::None,
                           .smtp_host = "localhost",
                           .smtp_port = 1025,
                           .smtp_security = Security::Starttls,
                           .smtp_auth = model::SmtpAuth::Separate,
                           .smtp_username = "smtp-user",
                           .verify_certs = false};
  auto updated = write([&](Connection& c) { return update_account(c, a.id, s); }).value();
  // The expected value is built from the account as inserted, so a change to something outside the
  // settings breaks the equality. The next check covers the other direction, that each setting
  // given comes back.
  EXPECT_EQ(updated, a.with_settings(s));
  EXPECT_EQ(updated.settings(), s);
}

TEST_F(AccountsTest, SetSignatureDropsTrailingWhiteSpaceOnly) {
  auto a = add(imap_account());
  struct Case {
    std::string_view given;
    std::string_view stored;
  };
  // Leading spaces and inner line breaks belong to the signature and stay. The no-break space
  // U+00A0 counts as white space, so trimming must look at whole code points and not just ASCII
  // bytes.
  const Case cases[] = {{"  Best,\nMe\n\n  \t", "  Best,\nMe"}, {"\n \u00a0", ""}, {"", ""}};
  for (const auto& c : cases) {
    write([&](Connection& conn) { return set_signature(conn, a.id, c.given); });
    EXPECT_EQ(read([&](Connection& conn) { return account(conn, a.id); })->signature, c.stored);
  }
  // A default string_view has a null data pointer, unlike the empty literal in the table above. It
  // still has to read back as an empty signature.
  write([&](Connection& conn) { return set_signature(conn, a.id, std::string_view()); });
  EXPECT_EQ(read([&](Connection& conn) { return account(conn, a.id); })->signature, "");
}

TEST_F(AccountsTest, MailboxesListInRoleOrderThenByName) {
  auto a = add(imap_account());
  // Given out of order on purpose, so the result cannot be right merely because rows come back as
  // they were inserted.
  const std::vector<RemoteMailbox> listed = {
      folder("b"),
      folder("Trash", MailboxRole::Trash),
      folder("Archive 2020"),
      folder("A"),
      folder("Junk", MailboxRole::Spam),
      folder("[Gmail]/All Mail", MailboxRole::All),
      folder("a"),
      folder("Snoozed", MailboxRole::Snoozed),
      folder("Flagged", MailboxRole::System),
      folder("Archive", MailboxRole::Archive),
      folder("Sent", MailboxRole::Sent),
      folder("Drafts", MailboxRole::Drafts),
      folder("INBOX", MailboxRole::Inbox),
  };
  auto result = write([&](Connection& c) { return sync_mailbox_list(c, a.id, listed); }).value();
  // Rank comes first, so Archive precedes [Gmail]/All Mail whatever their names. Snoozed, System
  // and folders without a role share the middle rank and sort there by bytes: capitals come before
  // small letters, hence Snoozed before "a". Junk and Trash close the list although "b" would sort
  // after them by name.
  const std::vector<std::string> expected = {
      "INBOX", "Drafts",       "Sent",    "Archive", "[Gmail]/All Mail",
      "A",     "Archive 2020", "Flagged", "Snoozed", "a",
      "b",     "Junk",         "Trash"};
  EXPECT_EQ(names(a.id), expected);
  ASSERT_EQ(result.size(), expected.size());
  EXPECT_EQ(result.front().name, "INBOX");
  EXPECT_EQ(result.front().role, MailboxRole::Inbox);
  EXPECT_EQ(result.front().delimiter, "/");
  // A listing alone sets no cursor, so a new mailbox starts out as not synced.
  EXPECT_FALSE(result.front().synced);
}

TEST_F(AccountsTest, SyncMailboxListMergesAndRemoves) {
  auto a = add(imap_account());
  auto other = add(imap_account("other@example.com"));
  auto first = write([&](Connection& c) {
                 return sync_mailbox_list(c, a.id,
                                          std::vector{folder("INBOX", MailboxRole::Inbox),
                                                      folder("Old"), folder("Keep")});
               }).value();
  // The second account has a folder with the same remote id. It must survive when Old disappears
  // from the first account, because a remote id is a key within one account.
  ASSERT_TRUE(write(
      [&](Connection& c) { return sync_mailbox_list(c, other.id, std::vector{folder("Old")}); }));
  // The result is in list order, not in the order given: Keep sorts before Old, so it is at index
  // 1.
  const MailboxId inbox = first[0].id, old = first[2].id, keep = first[1].id;
  ASSERT_EQ(first[2].name, "Old");

  // A message only in Old goes with it; one also in Keep stays.
  auto stored = write([&](Connection& c) -> Result<std::vector<model::MessageId>> {
                  std::vector<model::MessageId> ids;
                  for (std::string remote : {"only-old", "both"}) {
                    model::NewMessage m;
                    m.account_id = a.id;
                    m.mailbox_id = old;
                    m.remote_id = remote;
                    m.uid = 1;
                    m.date = 1'700'000'000;
                    VOREL_ASSIGN(auto r, messages::insert_message(c, m));
                    ids.push_back(r.id);
                  }
                  // `ids[1]` is the message "both". This second link is what keeps it alive when
                  // Old is removed.
                  VOREL_TRY(messages::link_mailbox(c, ids[1], keep, 2));
                  VOREL_TRY(set_mailbox_hidden(c, inbox, true));
                  // The largest 32-bit value shows that a UIDVALIDITY survives storage without
                  // turning negative or being cut. The cursor and the hidden flag are set before
                  // the next listing, which must not reset them.
                  VOREL_TRY(set_mailbox_cursor(c, inbox, 0xFFFFFFFF, 77));
                  return ids;
                }).value();

  // The remote id stays INBOX, so this must update the existing row. Name, selectable flag and
  // delimiter all change, and the delimiter goes back to none.
  auto renamed = folder("INBOX", MailboxRole::Inbox);
  renamed.name = "Inbox";
  renamed.selectable = false;
  renamed.delimiter = std::nullopt;
  auto after =
      write([&](Connection& c) {
        return sync_mailbox_list(c, a.id, std::vector{renamed, folder("Keep"), folder("New")});
      }).value();
  ASSERT_EQ(after.size(), 3u);
  const model::Mailbox& in = after[0];
  // Keeping the id matters because message links and queued moves refer to the mailbox by it; a
  // delete followed by an insert would lose them.
  EXPECT_EQ(in.id, inbox);
  EXPECT_EQ(in.name, "Inbox");
  EXPECT_FALSE(in.selectable);
  EXPECT_EQ(in.delimiter, std::nullopt);
  EXPECT_TRUE(in.hidden);
  EXPECT_EQ(in.uidvalidity, 0xFFFFFFFF);
  EXPECT_EQ(in.highest_modseq, 77);
  EXPECT_TRUE(in.synced);
  EXPECT_EQ(after[1].id, keep);
  EXPECT_EQ(after[2].name, "New");
  EXPECT_FALSE(after[2].synced);

  EXPECT_EQ(count("message"), 1);
  // A count of 1 does not tell which message is left, so the id is compared too: it must be
  // "both", not "only-old".
  EXPECT_EQ(
      read([&](Connection& c) { return c.query_one<int64_t>("SELECT id FROM message"); }).value(),
      stored[1].value);
  EXPECT_EQ(names(other.id), std::vector<std::string>{"Old"});

  // An empty listing empties the account.
  auto none = write([&](Connection& c) {
                // The element type is spelled out because it cannot be deduced from an empty list.
                return sync_mailbox_list(c, a.id, std::vector<RemoteMailbox>{});
              }).value();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(count("message"), 0);
  // Full-text rows do not follow foreign keys, so they remain behind unless the removal deletes
  // them explicitly.
  EXPECT_EQ(count("message_fts"), 0);
  EXPECT_EQ(names(other.id), std::vector<std::string>{"Old"});
}

// A Snoozed folder made locally reaches the server only with the move that fills it: a listing
// before that move has run must not take the folder, and the mail moved into it, away.
TEST_F(AccountsTest, SyncMailboxListKeepsFoldersQueuedOperationsNeed) {
  auto a = add(imap_account());
  const MailboxId inbox =
      write([&](Connection& c) {
        return sync_mailbox_list(c, a.id, std::vector{folder("INBOX", MailboxRole::Inbox)});
      })
          .value()[0]
          .id;
  // Stands in for a folder made locally, which no server has listed yet. The id is read inside the
  // same write, before another insert can change the last row id.
  const MailboxId snoozed = write([&](Connection& c) -> Result<MailboxId> {
                              VOREL_TRY(c.execute(
                                  "INSERT INTO mailbox (account_id, remote_id, name, role) "
                                  "VALUES (?1, 'Snoozed', 'Snoozed', 'snoozed')",
                                  a.id));
                              return MailboxId{c.last_insert_rowid()};
                            }).value();
  const ops::OpId op =
      write([&](Connection& c) -> Result<ops::OpId> {
        model::NewMessage m;
        m.account_id = a.id;
        m.mailbox_id = inbox;
        m.remote_id = "later";
        m.uid = 1;
        m.date = 1'700'000'000;
        VOREL_ASSIGN(auto r, messages::insert_message(c, m));
        std::vector<model::MessageId> ids{r.id};
        // The queued move names Snoozed as its target, and this is what protects the folder from
        // the listing below.
        VOREL_ASSIGN(auto queued, ops::queue(c, a.id, ops::OpKind::Move{inbox, snoozed}, ids));
        return queued.at(0);
      }).value();

  // Lists INBOX alone, so Snoozed is absent from the server's view both times; the pending
  // operation is the sole difference between the two calls.
  auto relist = [&] {
    return write([&](Connection& c) {
      return sync_mailbox_list(c, a.id, std::vector{folder("INBOX", MailboxRole::Inbox)});
    });
  };
  ASSERT_TRUE(relist());
  EXPECT_EQ(names(a.id), (std::vector<std::string>{"INBOX", "Snoozed"}));
  EXPECT_EQ(count("message"), 1);

  // Once the move has run, a folder the server does not list goes as before.
  ASSERT_TRUE(write([&](Connection& c) { return ops::finish_op(c, op); }));
  ASSERT_TRUE(relist());
  EXPECT_EQ(names(a.id), std::vector<std::string>{"INBOX"});
}

TEST_F(AccountsTest, SyncedComesFromCursorsDeltaLinksOrGmailAllMail) {
  // The kind set on the next line makes this a Gmail account, not the address.
  auto gmail = imap_account("g@gmail.com");
  gmail.kind = model::AccountKind::Gmail;
  auto g = add(gmail);
  auto i = add(imap_account());
  auto synced = [&](AccountId id) {
    std::vector<bool> out;
    const auto boxes = read([&](Connection& c) { return mailboxes(c, id); }).value();
    for (const auto& m : boxes) out.push_back(m.synced);
    return out;
  };
  ASSERT_TRUE(write([&](Connection& c) -> Result<void> {
    VOREL_TRY(sync_mailbox_list(
        c, g.id,
        std::vector{folder("INBOX", MailboxRole::Inbox), folder("All", MailboxRole::All)}));
    VOREL_TRY(sync_mailbox_list(c, i.id,
                                std::vector{folder("INBOX", MailboxRole::Inbox),
                                            folder("All", MailboxRole::All), folder("Graph")}));
    return {};
  }));
  EXPECT_EQ(synced(g.id), (std::vector<bool>{false, false}));
  ASSERT_TRUE(write([&](Connection& c) -> Result<void> {
    // No account is named, so the All folder of both accounts gets a cursor. The same change can
    // then be seen to have a different effect on each.
    VOREL_TRY(c.execute("UPDATE mailbox SET uidvalidity = 1 WHERE role = 'all'"));
    VOREL_TRY(c.execute("UPDATE mailbox SET delta_link = 'd' WHERE remote_id = 'Graph'"));
    return {};
  }));
  // INBOX has no cursor of its own here. For Gmail the cursor of the All folder stands for the
  // whole account, so both folders turn to synced.
  EXPECT_EQ(synced(g.id), (std::vector<bool>{true, true}));
  // Not a Gmail account: only the mailboxes with a cursor or delta link.
  EXPECT_EQ(synced(i.id), (std::vector<bool>{false, true, true}));
}

// The local Snoozed folder made for an account that has none holds nothing a server could send:
// it is synced from the start. Once the server lists a Snoozed folder of its own, that one waits
// for its first sync.
TEST_F(AccountsTest, TheLocalSnoozedFolderIsSyncedUntilAServerListsOne) {
  auto i = add(imap_account());
  // An empty optional means that the folder is missing, which keeps that case apart from a folder
  // that exists but is not synced.
  const auto snoozed = [&] {
    const auto boxes = read([&](Connection& c) { return mailboxes(c, i.id); }).value();
    for (const auto& m : boxes)
      if (m.remote_id == "Snoozed") return std::optional<bool>(m.synced);
    return std::optional<bool>();
  };
  ASSERT_TRUE(write([&](Connection& c) -> Result<void> {
    VOREL_TRY(sync_mailbox_list(c, i.id, std::vector{folder("INBOX", MailboxRole::Inbox)}));
    VOREL_TRY(store::actions::add_snoozed_mailbox(c, i.id));
    return {};
  }));
  EXPECT_EQ(snoozed(), std::optional<bool>(true));
  ASSERT_TRUE(write([&](Connection& c) -> Result<void> {
    // The listed folder carries the remote id of the local one, so the merge meets the existing
    // row. It must then lose its synced state, or the server's mail in it would be taken as
    // already fetched.
    VOREL_TRY(sync_mailbox_list(
        c, i.id,
        std::vector{folder("INBOX", MailboxRole::Inbox), folder("Snoozed", MailboxRole::Snoozed)}));
    return {};
  }));
  EXPECT_EQ(snoozed(), std::optional<bool>(false));
}

TEST_F(AccountsTest, DeleteAccountRemovesEverythingOfItOnly) {
  auto a = add(imap_account());
  auto b = add(imap_account("b@example.com"));
  // Both accounts get the same content, so after one is deleted each table must hold exactly the
  // other's row. A count of 0 would mean too much was removed, 2 too little.
  auto fill = [&](AccountId id) {
    return write([&](Connection& c) -> Result<void> {
      VOREL_ASSIGN(auto boxes, sync_mailbox_list(c, id, std::vector{folder("INBOX")}));
      model::NewMessage m;
      m.account_id = id;
      m.mailbox_id = boxes[0].id;
      m.remote_id = "r";
      m.uid = 1;
      // The subject feeds the full-text index, the message id gives the thread keys, and the
      // invitation fills its own table, so each of the checked tables has something to lose.
      m.envelope.subject = "Capybara";
      m.envelope.message_id = "<m@x>";
      m.body = model::BodyInfo{.blob = "b", .text = "text"};
      m.body->invitations = std::vector<model::Invitation>{{.uid = "e", .method = "REQUEST"}};
      VOREL_TRY(messages::insert_message(c, m));
      return {};
    });
  };
  ASSERT_TRUE(fill(a.id));
  ASSERT_TRUE(fill(b.id));
  ASSERT_TRUE(write([&](Connection& c) { return delete_account(c, a.id); }));

  const char* tables[] = {"account", "mailbox",    "message",    "message_mailbox",
                          "thread",  "invitation", "message_fts"};
  for (const char* table : tables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(table), 1);
  }
  // Checked per account and not in the table list, since one message may have several thread keys
  // and a total of 1 cannot be expected.
  EXPECT_EQ(value_of("SELECT count(*) FROM thread_key WHERE account_id = " + a.id.to_string()), 0);
  EXPECT_GT(value_of("SELECT count(*) FROM thread_key WHERE account_id = " + b.id.to_string()), 0);
  // Searches the index itself rather than counting rows. Both messages had the word in the
  // subject, so a leftover entry of the deleted account would give a second hit.
  auto hits = read([](Connection& c) {
    return c.query_all<int64_t>("SELECT rowid FROM message_fts WHERE message_fts MATCH 'capybara'");
  });
  EXPECT_EQ(hits->size(), 1u);
  EXPECT_EQ(read([](Connection& c) { return accounts(c); })->size(), 1u);
}

TEST_F(AccountsTest, RowsThatCannotBeReadFailTheWholeQuery) {
  struct Case {
    const char* name;
    const char* change;
    const char* error;  // the start of the error text
  };
  // Each change damages the second account and leaves the first intact. Enumeration texts must
  // match exactly, case included, and ports must fit 16 bits: 70000 is above 65535 and -1 is below
  // 0.
  const Case cases[] = {
      {"unknown kind", "UPDATE account SET kind = 'pop3' WHERE id = 2",
       "database: unknown AccountKind: pop3"},
      {"kind in capitals", "UPDATE account SET kind = 'IMAP' WHERE id = 2",
       "database: unknown AccountKind: IMAP"},
      {"unknown security", "UPDATE account SET imap_security = 'STARTTLS' WHERE id = 2",
       "database: unknown Security: STARTTLS"},
      {"unknown smtp auth", "UPDATE account SET smtp_auth = 'oauth' WHERE id = 2",
       "database: unknown SmtpAuth: oauth"},
      // A blob: the column's text affinity would turn a number into text.
      {"kind not text", "UPDATE account SET kind = x'696d6170' WHERE id = 2",
       "database: invalid column type"},
      {"port out of range", "UPDATE account SET imap_port = 70000 WHERE id = 2",
       "database: integral value out of range"},
      {"negative port", "UPDATE account SET smtp_port = -1 WHERE id = 2",
       "database: integral value out of range"},
      {"kind not UTF-8", "UPDATE account SET kind = CAST(x'ff' AS TEXT) WHERE id = 2",
       "database: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, because the damaged row stays in it and the ids must start
    // again at 1 and 2. The directory is declared before the store, so the store is destroyed
    // first.
    testing::TempDir fresh;
    Store s = Store::open(fresh / "vorel.sqlite").value();
    ASSERT_TRUE(
        s.write([](Connection& conn) { return insert_account(conn, imap_account("a@x")); }));
    ASSERT_TRUE(
        s.write([](Connection& conn) { return insert_account(conn, imap_account("b@x")); }));
    ASSERT_TRUE(s.write([&](Connection& conn) { return conn.execute(c.change); }));
    auto all = s.read([](Connection& conn) { return accounts(conn); });
    // One unreadable row fails the whole list; a shorter list would make the account seem to have
    // been removed.
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().text().starts_with(c.error)) << all.error().text();
    auto one = s.read([](Connection& conn) { return account(conn, AccountId{2}); });
    ASSERT_FALSE(one);
    // Reading the single account must give the same error as the list, so both paths are equally
    // strict.
    EXPECT_EQ(one.error(), all.error());
    // The row that reads is unaffected.
    EXPECT_TRUE(s.read([](Connection& conn) { return account(conn, AccountId{1}); }));
  }
}

TEST_F(AccountsTest, MailboxRowsAreReadStrictly) {
  auto a = add(imap_account());
  ASSERT_TRUE(write([&](Connection& c) {
    return sync_mailbox_list(c, a.id, std::vector{folder("INBOX", MailboxRole::Inbox)});
  }));
  struct Case {
    const char* change;
    const char* error;
  };
  // 4294967296 is 2^32, one more than a 32-bit UIDVALIDITY can hold; without the range check it
  // would be cut to 0. Role texts are compared with case, so 'Inbox' is unknown where 'inbox' is
  // valid.
  const Case cases[] = {
      {"UPDATE mailbox SET role = 'Inbox'", "database: unknown MailboxRole: Inbox"},
      {"UPDATE mailbox SET uidvalidity = 4294967296", "database: integral value out of range"},
      {"UPDATE mailbox SET uidvalidity = -1", "database: integral value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    ASSERT_TRUE(write([&](Connection& conn) { return conn.execute(c.change); }));
    auto all = read([&](Connection& conn) { return mailboxes(conn, a.id); });
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().text().starts_with(c.error)) << all.error().text();
    // These cases share one database, so both columns are put back before the next one; otherwise
    // it could fail with the error of the case before.
    ASSERT_TRUE(write([&](Connection& conn) {
      return conn.execute("UPDATE mailbox SET role = 'inbox', uidvalidity = NULL");
    }));
  }
  // NULL is a valid role and reads as none, unlike an unknown text, which is an error.
  ASSERT_TRUE(
      write([](Connection& conn) { return conn.execute("UPDATE mailbox SET role = NULL"); }));
  EXPECT_EQ(read([&](Connection& conn) { return mailboxes(conn, a.id); })->front().role,
            std::nullopt);
}

}  // namespace
}  // namespace vorel::store::accounts
