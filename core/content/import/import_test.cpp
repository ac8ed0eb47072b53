// Tests of the raw message import: what one import stores, the remote id, re-imports, bad input
// and failures that must leave the store untouched, batches, and imports spread over a pool.
#include "core/content/import/import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/store/db/sql_model.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vorel::import {
namespace {

namespace fs = std::filesystem;
using model::AccountId;
using model::MailboxId;
using model::MessageId;

// seeded writes these ids as literals in its SQL, so a change here needs the same change there.
// Account 1 owns mailboxes 10 and 11 and account 2 owns mailbox 20, which makes kOtherInbox under
// kAccount the cross-account case.
constexpr AccountId kAccount{1};
constexpr AccountId kOtherAccount{2};
constexpr MailboxId kInbox{10};
constexpr MailboxId kArchive{11};
constexpr MailboxId kOtherInbox{20};

// Puts a carriage return before every newline without looking at what precedes it, so the text
// must use bare newlines: one that already ends in "\r\n" would come out as "\r\r\n".
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Several tests lean on the details of this message: its Date is Unix time 1700000000, "walrusy"
// is the word the full-text checks look for, and its Message-ID is the one the hand-made local
// copy carries.
const std::string kPlain = crlf(
    "From: Alice Example <alice@example.com>\n"
    "To: bob@example.org\n"
    "Subject: Quarterly numbers\n"
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\n"
    "Message-ID: <q1@example.com>\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "\n"
    "The figures look walrusy this quarter.\n");

// One message row as Import::row reads it. The fields follow the order of that SELECT because they
// are filled by position; the optional ones are columns that may be NULL.
struct Row {
  std::string remote_id;
  int64_t date = 0;
  model::Flags flags = 0;
  int64_t size = 0;
  std::optional<std::string> blob;
  std::string subject;
  std::string from_addr;
  std::string snippet;
  std::optional<std::string> message_id;
};

// A core in dir holding the two accounts and their mailboxes.
root::Vorel seeded(const fs::path& dir) {
  auto core = root::Vorel::open(dir).value();
  core.store()
      .write([](store::Connection& c) -> Result<void> {
        // The accounts go in before the mailboxes, whose account_id names them.
        VOREL_TRY(c.execute(
            "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
            "(1, 'imap', 'me@example.org', 'me', 'me:1', 0), "
            "(2, 'imap', 'other@example.org', 'other', 'other:2', 0)"));
        // Mailboxes 10 and 20 share the remote id INBOX, so nothing but the account tells them
        // apart.
        VOREL_TRY(
            c.execute("INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
                      "(10, 1, 'INBOX', 'Inbox', 'inbox'), (11, 1, 'Archive', 'Archive', NULL), "
                      "(20, 2, 'INBOX', 'Inbox', 'inbox')"));
        return {};
      })
      .value();
  return core;
}

// Gives each test its own folder and a freshly seeded core. The helpers read the tables with plain
// SQL, so the checks see what was committed, not what the import returned.
class Import : public ::testing::Test {
 protected:
  // The tuple, the SELECT, the binding below and Row match by position alone. A new column has to
  // be added to all four at the same place.
  Row row(MessageId id) {
    auto r = core_.store().read([&](store::Connection& c) {
      return c.query_one<
          std::tuple<std::string, int64_t, model::Flags, int64_t, std::optional<std::string>,
                     std::string, std::string, std::string, std::optional<std::string>>>(
          "SELECT remote_id, date, flags, size, blob, subject, from_addr, snippet, message_id "
          "FROM message WHERE id = ?1",
          id);
    });
    // An ASSERT cannot be used here, since it returns without a value; the EXPECT gets the error's
    // text into the test log before value() is called on the result.
    EXPECT_TRUE(r) << r.error().text();
    auto [remote, date, flags, size, blob, subject, from, snippet, msgid] = r.value();
    return Row{remote, date, flags, size, blob, subject, from, snippet, msgid};
  }

  int64_t scalar(std::string_view sql) {
    return core_.store()
        .read([&](store::Connection& c) { return c.query_one<int64_t>(sql); })
        .value();
  }

  // Sorted by mailbox alone, so the order of several messages within one mailbox is not fixed.
  // Compare whole results only where a mailbox holds one message.
  std::vector<std::tuple<int64_t, int64_t, std::optional<int64_t>>> links() {
    return core_.store()
        .read([](store::Connection& c) {
          return c.query_all<std::tuple<int64_t, int64_t, std::optional<int64_t>>>(
              "SELECT mailbox_id, message_id, uid FROM message_mailbox ORDER BY mailbox_id");
        })
        .value();
  }

  // Ids of the messages whose full text holds the word.
  std::vector<int64_t> search(std::string_view word) {
    return core_.store()
        .read([&](store::Connection& c) {
          // The rowid of the full-text table is the message's id, which is why callers can compare
          // the result with imported ids.
          return c.query_all<int64_t>(
              "SELECT rowid FROM message_fts WHERE message_fts MATCH ?1 ORDER BY rowid", word);
        })
        .value();
  }

  // Must stay before core_: members are initialised in order of declaration and core_ opens inside
  // this folder. Destruction runs the other way, so the core goes before the folder object does.
  testing::TempDir tmp_;
  root::Vorel core_ = seeded(tmp_ / "data");
};

TEST(ImportRemoteId, IsImportAndTheDigestsFirstSixteenHexDigits) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"abc", "import/ba7816bf8f01cfea"},
      {"", "import/e3b0c44298fc1c14"},
      {std::string("a\0b", 3), remote_id(std::string("a\0b", 3))},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_id(c.raw), c.want) << c.raw;
  // Shows that hashing goes by length and does not stop at a zero byte: cut there, both inputs
  // would be "a" and share an id. The explicit length 3 keeps the zero in the string.
  EXPECT_NE(remote_id(std::string("a\0b", 3)), remote_id("a"));
}

TEST(ImportRemoteId, OneChangedHeaderGivesAnotherId) {
  std::string edited = kPlain;
  // The replacement is also 9 characters long, so the two messages have the same size and differ
  // in one letter; the id has to come from the content.
  edited.replace(edited.find("Quarterly"), 9, "Quarterlx");
  EXPECT_NE(remote_id(kPlain), remote_id(edited));
  EXPECT_EQ(remote_id(kPlain), remote_id(std::string(kPlain)));
}

TEST_F(Import, StoresTheBlobAndTheParsedMessageUnreadInTheMailbox) {
  auto id = import_raw(core_, kAccount, kInbox, kPlain);
  ASSERT_TRUE(id) << id.error().text();

  Row r = row(*id);
  EXPECT_EQ(r.remote_id, remote_id(kPlain));
  EXPECT_EQ(r.date, 1700000000);
  // The bits of an id above kMessageIdShift hold the message's date in seconds, which is what
  // makes ids sort by date.
  EXPECT_EQ(id->value >> model::kMessageIdShift, 1700000000);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.size, static_cast<int64_t>(kPlain.size()));
  EXPECT_EQ(r.subject, "Quarterly numbers");
  EXPECT_EQ(r.from_addr, "alice@example.com");
  EXPECT_EQ(r.snippet, "The figures look walrusy this quarter.");
  EXPECT_EQ(r.message_id, "q1@example.com");
  ASSERT_TRUE(r.blob);
  EXPECT_EQ(core_.blobs().get(*r.blob).value(), kPlain);
  // The remote id's digits and the blob's name are both taken from the SHA-256 of the raw bytes,
  // so the name starts with the same 16 digits.
  EXPECT_EQ(r.remote_id, "import/" + r.blob->substr(0, 16));

  using Link = std::tuple<int64_t, int64_t, std::optional<int64_t>>;
  // The link has no UID, because no server has assigned one to an imported message.
  EXPECT_EQ(links(), (std::vector<Link>{{kInbox.value, id->value, std::nullopt}}));
  EXPECT_EQ(search("walrusy"), std::vector<int64_t>{id->value});
}

TEST_F(Import, UnreadableOrMissingDatesAndGarbageStillImport) {
  struct Case {
    std::string name;
    std::string raw;
    int64_t date;
    std::string subject;
  };
  // The garbage bytes need an explicit length because they begin with a zero. The 18 covers the 17
  // bytes written out and the literal's closing zero, and the size check below counts them all.
  const Case cases[] = {
      {"no date", crlf("From: a@example.com\nSubject: Undated\n\nbody\n"), 0, "Undated"},
      {"bad date", crlf("Subject: Bad date\nDate: someday soon\n\nbody\n"), 0, "Bad date"},
      {"garbage", std::string("\x00\xff\xfe binary \x01 junk", 18), 0, ""},
      {"no body", crlf("Subject: Headers only\n"), 0, "Headers only"},
  };
  for (const auto& c : cases) {
    auto id = import_raw(core_, kAccount, kInbox, c.raw);
    ASSERT_TRUE(id) << c.name << ": " << id.error().text();
    Row r = row(*id);
    EXPECT_EQ(r.date, c.date) << c.name;
    EXPECT_EQ(r.subject, c.subject) << c.name;
    EXPECT_EQ(r.size, static_cast<int64_t>(c.raw.size())) << c.name;
    EXPECT_EQ(core_.blobs().get(*r.blob).value(), c.raw) << c.name;
  }
  // All cases share one store, and their bytes differ, so four imports leave four rows.
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 4);
}

TEST_F(Import, HugeHeadersAreImportedWhole) {
  // A subject of 3 << 20 = 3145728 characters and 20000 filler headers stand before From and Date,
  // so those two are found only if reading goes on through the whole header.
  std::string raw = "Subject: " + std::string(3 << 20, 'x') + "\r\n";
  for (int i = 0; i < 20000; ++i) raw += "X-Filler-" + std::to_string(i) + ": y\r\n";
  raw += "From: big@example.com\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nbody\r\n";

  auto id = import_raw(core_, kAccount, kInbox, raw);

  ASSERT_TRUE(id) << id.error().text();
  Row r = row(*id);
  EXPECT_EQ(r.size, static_cast<int64_t>(raw.size()));
  EXPECT_EQ(core_.blobs().get(*r.blob).value(), raw);
  EXPECT_EQ(r.from_addr, "big@example.com");
  EXPECT_EQ(r.date, 1700000000);
}

TEST_F(Import, ReimportingTheSameBytesKeepsOneMessageAndItsFlags) {
  auto first = import_raw(core_, kAccount, kInbox, kPlain).value();
  core_.store()
      .write([&](store::Connection& c) {
        // Sets the flags behind the import's back, as a user's reading and starring would. The
        // record built for a re-import has flags 0, so they survive only because the import reads
        // them before the insert and puts them back after it.
        return c.execute("UPDATE message SET flags = ?2 WHERE id = ?1", first,
                         model::flag::kSeen | model::flag::kFlagged);
      })
      .value();

  auto again = import_raw(core_, kAccount, kInbox, kPlain);
  auto elsewhere = import_raw(core_, kAccount, kArchive, kPlain);

  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_EQ(*again, first);
  EXPECT_EQ(*elsewhere, first);
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 1);
  EXPECT_EQ(row(first).flags, model::flag::kSeen | model::flag::kFlagged);
  // Importing into the inbox again adds no second link, while the archive import links the same
  // message once more: two links, one message.
  EXPECT_EQ(links().size(), 2u);
  EXPECT_EQ(search("walrusy"), std::vector<int64_t>{first.value});

  // Another account holds its own copy.
  auto other = import_raw(core_, kOtherAccount, kOtherInbox, kPlain);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(*other, first);
  EXPECT_EQ(row(*other).flags, 0u);
}

TEST_F(Import, AnAdoptedLocalCopyKeepsItsFlags) {
  // A copy placed locally and not yet confirmed by the server, with the same Message-ID.
  core_.store()
      .write([](store::Connection& c) -> Result<void> {
        VOREL_TRY(c.execute("INSERT INTO thread (id, account_id) VALUES (5, 1)"));
        // The remote id 'local/1' cannot match one derived from bytes, so the Message-ID is the
        // only way to recognise this row. It is stored without its angle brackets, and the NULL
        // uid in the link below marks the copy as unconfirmed.
        VOREL_TRY(c.execute(
            "INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date, flags) "
            "VALUES (42, 1, 'local/1', 5, 'q1@example.com', 1700000000, ?1)",
            model::flag::kSeen | model::flag::kAnswered));
        VOREL_TRY(c.execute(
            "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (11, 42, NULL)"));
        return {};
      })
      .value();

  auto id = import_raw(core_, kAccount, kArchive, kPlain);

  ASSERT_TRUE(id) << id.error().text();
  // The id 42 was set by hand and not built from the date, so getting it back proves that the
  // existing row was taken over.
  EXPECT_EQ(*id, MessageId{42});
  EXPECT_EQ(row(*id).flags, model::flag::kSeen | model::flag::kAnswered);
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 1);
}

TEST_F(Import, SignedMailIsReadThroughItsSignature) {
  auto path =
      fs::path(__FILE__).parent_path() / "../../../tests/fixtures/smime/detached-signed.eml";
  std::string raw = testing::read_file(path);
  // Empty bytes import without an error, so an empty fixture has to be caught here; otherwise it
  // would show up as wrong subjects further down.
  ASSERT_FALSE(raw.empty());

  auto id = import_raw(core_, kAccount, kInbox, raw);

  ASSERT_TRUE(id) << id.error().text();
  Row r = row(*id);
  EXPECT_EQ(r.subject, "Signed report");
  EXPECT_EQ(r.from_addr, "alice@example.com");
  EXPECT_EQ(r.snippet, "Hello Bob, the quarterly figures are attached in spirit.");
  EXPECT_EQ(core_.blobs().get(*r.blob).value(), raw);
}

TEST_F(Import, FailuresStoreNoMessage) {
  struct Case {
    std::string name;
    std::string raw;
    AccountId account;
    MailboxId mailbox;
    Error::Kind kind;
    std::string text;
  };
  // The first text comes from the mailbox lookup itself, the other two from comparing the
  // mailbox's owner with the given account. Account 7 is never looked up: mailbox 10 belongs to
  // account 1, and that mismatch is enough.
  const Case cases[] = {
      {"no mailbox", kPlain, kAccount, MailboxId{99}, Error::Kind::NotFound,
       "not found: mailbox 99"},
      {"other account's mailbox", kPlain, kAccount, kOtherInbox, Error::Kind::NotFound,
       "not found: mailbox 20 of account 1"},
      {"no account", kPlain, AccountId{7}, kInbox, Error::Kind::NotFound,
       "not found: mailbox 10 of account 7"},
  };
  for (const auto& c : cases) {
    auto id = import_raw(core_, c.account, c.mailbox, c.raw);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().kind(), c.kind) << c.name;
    EXPECT_EQ(id.error().text(), c.text) << c.name;
  }
  // Only rows are counted. The blob is written before the transaction starts, so it is there even
  // when the mailbox check fails.
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM thread"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM message_mailbox"), 0);
  EXPECT_TRUE(search("walrusy").empty());
}

// Bytes that read as no message at all still import, as a message with an empty envelope.
TEST_F(Import, EmptyBytesImportWithAnEmptyEnvelope) {
  auto id = import_raw(core_, kAccount, kInbox, "");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE subject = '' AND from_addr = '' AND "
                   "date = 0 AND size = 0 AND remote_id = 'import/e3b0c44298fc1c14'"),
            1);
}

TEST_F(Import, BlobFailureInsertsNothing) {
  // A file where the blob folder should be makes every put fail.
  testing::write_file(core_.blobs().dir(), "in the way");

  auto id = import_raw(core_, kAccount, kInbox, kPlain);

  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), Error::Kind::Io);
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 0);

  // The batch import is tried as well because it writes its blobs by another path, put_many in a
  // Preparer job, whose error has to travel through take.
  std::vector<std::string> batch = {kPlain};
  auto ids = import_batch(core_, kAccount, kInbox, batch);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().kind(), Error::Kind::Io);
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 0);
}

// n becomes the last digit of the minute, "22:1n", so it must be from 0 to 9, and a larger n means
// a later date. There is no Message-ID, so a repeat is recognised by its bytes.
std::string numbered(int n) {
  return crlf("From: sender" + std::to_string(n) + "@example.com\nSubject: Batch " +
              std::to_string(n) + "\nDate: Tue, 14 Nov 2023 22:1" + std::to_string(n) +
              ":00 +0000\n\nword" + std::to_string(n) + "\n");
}

TEST_F(Import, BatchLinesUpIdsWithInputAndIndexesNewMessages) {
  auto existing = import_raw(core_, kAccount, kInbox, kPlain).value();
  core_.store()
      .write([&](store::Connection& c) {
        return c.execute("UPDATE message SET flags = ?2 WHERE id = ?1", existing,
                         model::flag::kSeen);
      })
      .value();
  // Later dates first, so that ids do not follow input order.
  std::vector<std::string> raws = {numbered(3), kPlain, numbered(1), numbered(3), numbered(2)};

  // The batch mixes the three ways a message can come in: new, already stored (kPlain) and
  // repeated within the batch (positions 0 and 3).
  auto ids = import_batch(core_, kAccount, kInbox, raws);

  ASSERT_TRUE(ids) << ids.error().text();
  ASSERT_EQ(ids->size(), raws.size());
  EXPECT_EQ((*ids)[1], existing);
  EXPECT_EQ((*ids)[0], (*ids)[3]);
  // Dates decide the order of ids: position 2 is from 22:11, position 4 from 22:12 and position 0
  // from 22:13.
  EXPECT_LT((*ids)[2], (*ids)[4]);
  EXPECT_LT((*ids)[4], (*ids)[0]);
  // Five inputs give three new messages, as one is a repeat and one was stored before: 1 + 3 = 4.
  EXPECT_EQ(scalar("SELECT count(*) FROM message"), 4);
  EXPECT_EQ(row(existing).flags, model::flag::kSeen);
  for (int n : {1, 2, 3}) {
    // Maps n to its place in raws: 3 is at 0, 1 at 2 and 2 at 4.
    const MessageId id = (*ids)[n == 3 ? 0 : (n == 1 ? 2 : 4)];
    EXPECT_EQ(row(id).subject, "Batch " + std::to_string(n));
    EXPECT_EQ(row(id).remote_id, remote_id(numbered(n)));
    EXPECT_EQ(search("word" + std::to_string(n)), std::vector<int64_t>{id.value});
  }
}

TEST_F(Import, BatchFailuresImportNone) {
  struct Case {
    std::string name;
    std::vector<std::string> raws;
    MailboxId mailbox;
    std::string text;
  };
  const Case cases[] = {
      {"other account's mailbox",
       {numbered(1), numbered(2)},
       kOtherInbox,
       "not found: mailbox 20 of account 1"},
  };
  for (const auto& c : cases) {
    auto ids = import_batch(core_, kAccount, c.mailbox, c.raws);
    ASSERT_FALSE(ids) << c.name;
    EXPECT_EQ(ids.error().text(), c.text) << c.name;
    EXPECT_EQ(scalar("SELECT count(*) FROM message"), 0) << c.name;
    EXPECT_TRUE(search("word1").empty()) << c.name;
  }

  // An empty batch returns before a Preparer is asked for anything; with no sources there would be
  // no batch 0 to take.
  auto none = import_batch(core_, kAccount, kInbox, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A message of second `second` of one minute, numbered n in its subject and body words.
std::string at_second(int n, int second) {
  // The second is padded to two digits, so at_second(4, 5) is dated 22:13:05; it must stay below
  // 60. "shared" finds all of these messages, "token4" just the one.
  return crlf(fmt::format(
      "From: sender{0}@example.com\nSubject: Piece {0}\nDate: Tue, 14 Nov 2023 22:13:{1:02} "
      "+0000\nMessage-ID: <piece{0}@example.com>\n\ntoken{0} shared\n",
      n, second));
}

// Everything stored about messages, in id order, with their mailboxes.
using Dump =
    std::vector<std::tuple<int64_t, std::string, int64_t, int64_t, std::optional<std::string>,
                           std::string, std::string, std::string>>;
Dump dump(const root::Vorel& core) {
  return core.store()
      .read([](store::Connection& c) {
        // The mailboxes are folded into one sorted string, so a message in both reads "10 11"
        // whichever link was made first. Ids are part of the dump, so two stores match only if
        // they also assigned the same ids.
        return c.query_all<Dump::value_type>(
            "SELECT id, remote_id, date, size, blob, subject, snippet, "
            "(SELECT group_concat(mailbox_id, ' ') FROM (SELECT mailbox_id FROM message_mailbox "
            "WHERE message_id = message.id ORDER BY mailbox_id)) "
            "FROM message ORDER BY id");
      })
      .value();
}

// The same query as Import::search, for tests that open a core of their own.
std::vector<int64_t> full_text(const root::Vorel& core, std::string_view word) {
  return core.store()
      .read([&](store::Connection& c) {
        return c.query_all<int64_t>(
            "SELECT rowid FROM message_fts WHERE message_fts MATCH ?1 ORDER BY rowid", word);
      })
      .value();
}

TEST_F(Import, ImportAllStoresWhatImportingOneByOneStores) {
  // Dates against the input order and several in one second, so that only the order of the
  // inserts decides the ids; a repeat, unreadable bytes and two mailboxes within a batch.
  std::vector<std::string> raws;
  // 37 % 11 is 4, so the seconds run 0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7 and then start over. The 29
  // messages thus use each of 11 seconds two or three times, out of order.
  for (int n = 0; n < 29; ++n) raws.push_back(at_second(n, (37 * n) % 11));
  raws.push_back(std::string("\x00\xff\xfe binary \x01 junk", 18));
  // The repeat sits at index 30 and goes to the archive, while its first copy at index 4 goes to
  // the inbox, so this message ends up with two links.
  raws.push_back(raws[4]);
  // Sources hold views of the strings in raws, so raws must be complete by now: a later push_back
  // could move them.
  std::vector<Source> sources;
  for (std::size_t i = 0; i < raws.size(); ++i)
    sources.push_back({i % 3 == 0 ? kArchive : kInbox, raws[i]});

  root::Vorel one_by_one = seeded(tmp_ / "one-by-one");
  std::vector<MessageId> want;
  for (const auto& s : sources)
    want.push_back(import_raw(one_by_one, kAccount, s.mailbox, s.raw).value());

  struct Case {
    std::string name;
    bool pool_runs;
    Options options;
  };
  // The 31 sources split differently per case because batches start at a sixteenth, at least 1,
  // and double. A limit of 4 gives 1, 2 and seven of 4; 100 gives 6, 12 and 13; 5 gives 1, 2, 4,
  // four of 5 and a last one of 4.
  const Case cases[] = {
      {"pool", true, {.batch = 4, .ahead = 1, .threads = 3}},
      {"one batch", true, {.batch = 100, .ahead = 2, .threads = 2}},
      {"pool that runs nothing", false, {.batch = 5, .ahead = 2, .threads = 2}},
  };
  for (const auto& c : cases) {
    root::Vorel core = seeded(tmp_ / c.name);
    // Declared after the core so that it is destroyed, and its threads joined, before the core
    // they work on.
    asio::thread_pool pool(3);
    // Helpers posted to a stopped pool do not run, so the calling thread has to do every job
    // inside take.
    if (!c.pool_runs) pool.stop();

    Imported got = import_all(core, kAccount, sources, pool, c.options);

    ASSERT_FALSE(got.error) << c.name << ": " << got.error->text();
    EXPECT_EQ(got.ids, want) << c.name;
    EXPECT_EQ(dump(core), dump(one_by_one)) << c.name;
    EXPECT_EQ(full_text(core, "shared"), full_text(one_by_one, "shared")) << c.name;
    EXPECT_EQ(full_text(core, "token7"), std::vector<int64_t>{want[7].value}) << c.name;
  }
  // Ids follow dates, whatever the input order.
  EXPECT_EQ(one_by_one.store()
                .read([](store::Connection& c) {
                  return c.query_one<int64_t>(
                      "SELECT count(*) FROM message a JOIN message b "
                      "ON a.date < b.date AND a.id > b.id");
                })
                .value(),
            0);
}

TEST_F(Import, ImportAllStopsAtAFailureKeepingTheBatchesBefore) {
  std::vector<std::string> raws;
  // Dates fall as n rises, from second 59 for message 0 to 48 for message 11, so ids run against
  // the input order.
  for (int n = 0; n < 12; ++n) raws.push_back(at_second(n, 59 - n));
  // A list shorter than raws repeats its last mailbox: {kInbox} sends all twelve messages to the
  // inbox.
  auto sources_into = [&](std::vector<MailboxId> boxes) {
    std::vector<Source> out;
    for (std::size_t i = 0; i < raws.size(); ++i)
      out.push_back({boxes[std::min(i, boxes.size() - 1)], raws[i]});
    return out;
  };
  // Batches of 1, 2, 4, 4 and 1 messages: the fourth holds messages 7 to 10.
  std::vector<MailboxId> fourth_elsewhere(raws.size(), kInbox);
  // Index 9 is in the middle of the fourth batch. Messages 7 and 8 before it have a valid mailbox,
  // yet must not be stored either.
  fourth_elsewhere[9] = kOtherInbox;

  struct Case {
    std::string name;
    std::vector<Source> sources;
    bool blob_dir_blocked;
    std::size_t stored;
    std::string text;
  };
  // Seven stored messages are the first three batches, 1 + 2 + 4. An empty text means that the
  // message is not compared; the blocked folder is checked by its error kind instead.
  std::vector<Case> cases = {
      {"other account's mailbox in the fourth batch", sources_into(fourth_elsewhere), false, 7,
       "not found: mailbox 20 of account 1"},
      {"blob folder blocked", sources_into({kInbox}), true, 0, ""},
  };

  for (const auto& c : cases) {
    root::Vorel core = seeded(tmp_ / c.name);
    if (c.blob_dir_blocked) testing::write_file(core.blobs().dir(), "in the way");
    asio::thread_pool pool(2);

    Imported got =
        import_all(core, kAccount, c.sources, pool, {.batch = 4, .ahead = 2, .threads = 2});

    ASSERT_TRUE(got.error) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(got.error->text(), c.text) << c.name;
    }
    if (c.blob_dir_blocked) {
      EXPECT_EQ(got.error->kind(), Error::Kind::Io) << c.name;
    }
    ASSERT_EQ(got.ids.size(), c.stored) << c.name;
    Dump stored = dump(core);
    ASSERT_EQ(stored.size(), c.stored) << c.name;
    // The dump is in id order, which is date order, so the newest message, number 0, is its last
    // row: with 7 stored, message 0 is at row 6 and message 6 at row 0. Element 5 of a row is the
    // subject.
    for (std::size_t i = 0; i < c.stored; ++i) {
      EXPECT_EQ(std::get<5>(stored[stored.size() - 1 - i]), "Piece " + std::to_string(i)) << c.name;
      EXPECT_EQ(full_text(core, "token" + std::to_string(i)),
                std::vector<int64_t>{got.ids[i].value})
          << c.name;
    }
    // Message 7 is the first of the failing batch and valid in itself, so its absence from the
    // index shows that the batch fails as a whole.
    EXPECT_TRUE(full_text(core, "token7").empty()) << c.name;
  }
}

}  // namespace
}  // namespace vorel::import
