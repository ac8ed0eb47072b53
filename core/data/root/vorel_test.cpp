// Tests of the core root: opening the data folder, the focus cell and the blobs rows keep.
#include "core/data/root/vorel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/data/store/db/schema.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vorel::root {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using testing::TempDir;
using testing::write_file;

// Only id and name are set, which is enough because next_mailbox matches by id alone. mailbox(2)
// is named "box 2".
model::Mailbox mailbox(int64_t id) {
  model::Mailbox m;
  m.id = model::MailboxId{id};
  m.name = "box " + std::to_string(id);
  return m;
}

// Keeps the list order, so one comparison checks both which mailboxes are left and that they were
// not reordered.
std::vector<int64_t> ids_of(const std::vector<model::Mailbox>& boxes) {
  std::vector<int64_t> out;
  for (const auto& m : boxes) out.push_back(m.id.value);
  return out;
}

TEST(Vorel, OpenCreatesTheFolderAndDatabaseButNoBlobFolder) {
  TempDir tmp;
  // The parents do not exist yet either, so a single-level create would fail here.
  const fs::path dir = tmp / "a" / "b" / "data";

  auto vorel = Vorel::open(dir);

  ASSERT_TRUE(vorel) << vorel.error().text();
  EXPECT_EQ(vorel->dir(), dir);
  EXPECT_TRUE(fs::is_regular_file(dir / "vorel.sqlite"));
  EXPECT_FALSE(fs::exists(dir / "blobs"));
  // An equal version shows that open ran the migrations to the end and did not merely create the
  // file.
  auto version = vorel->store().read(
      [](store::Connection& c) { return c.query_one<int64_t>("PRAGMA user_version"); });
  EXPECT_EQ(version.value(), store::kSchemaVersion);
  EXPECT_EQ(vorel->blobs().dir(), dir / "blobs");
  EXPECT_FALSE(vorel->focus()->get());

  // Storing is what creates the folder, so this put must come after the check that it is absent.
  ASSERT_TRUE(vorel->blobs().put("first blob"));
  EXPECT_TRUE(fs::is_directory(dir / "blobs"));
}

TEST(Vorel, OpenAdoptsOstyDataFirst) {
  TempDir tmp;
  // Osty's folder sits beside the one being opened, and adoption finds it there.
  write_file(tmp / "Osty" / "blobs" / "ab" / "x", "osty's");
  {
    // The inner scope ends this connection before open runs, so the database is not held open
    // while its folder is adopted.
    auto osty = store::Connection::open(tmp / "Osty" / "osty.sqlite",
                                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                    .value();
    // The value 7 can come only from Osty's file, so reading it back tells an adopted database
    // from a fresh one.
    ASSERT_TRUE(osty.execute_batch("CREATE TABLE kept (x); INSERT INTO kept VALUES (7);"));
  }

  auto vorel = Vorel::open(tmp / "Vorel");

  ASSERT_TRUE(vorel) << vorel.error().text();
  auto kept = vorel->store().read(
      [](store::Connection& c) { return c.query_one<int64_t>("SELECT x FROM kept"); });
  EXPECT_EQ(kept.value(), 7);
  EXPECT_TRUE(fs::exists(tmp / "Vorel" / "blobs" / "ab" / "x"));
  // Adoption leaves no second copy behind under the old name.
  EXPECT_FALSE(fs::exists(tmp / "Osty"));
}

// Osty's database is this schema at an older version; adopted, it migrates with all its rows,
// those still only in its log included.
TEST(Vorel, OpenMigratesAnAdoptedOstyDatabase) {
  // Each number is how many migrations the old database has had. 5 and 19 lie below the limit of
  // 20 used for the scan queue further down, 27 above it.
  for (std::size_t version : {5, 19, 27}) {
    SCOPED_TRACE(version);
    // The old database is built in staging and only its files are copied to tmp, so the copy still
    // has its log beside it.
    TempDir tmp, staging;
    {
      auto osty = store::Connection::open(staging / "osty.sqlite",
                                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                      .value();
      // With automatic checkpoints off, rows stay in the write-ahead log until the explicit
      // checkpoint below moves them.
      ASSERT_TRUE(osty.execute_batch("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"));
      ASSERT_TRUE(store::migrate(osty, store::schema::migrations().first(version)));
      // The checkpoint puts message 1 in the main file. Message 2 comes after it and exists only
      // in the log, so an adoption that lost the log would count one message and not two. Both are
      // dated now, so that they count as recent mail.
      ASSERT_TRUE(osty.execute_batch(R"sql(
        INSERT INTO account (id, kind, address, username, secret_ref, created)
          VALUES (1, 'imap', 'me@x', 'me', 'osty-ref', 0);
        INSERT INTO message (id, account_id, remote_id, thread_id, date, blob)
          VALUES (1, 1, 'r1', 1, CAST(strftime('%s', 'now') AS INTEGER), 'b');
        PRAGMA wal_checkpoint(TRUNCATE);
        INSERT INTO message (id, account_id, remote_id, thread_id, date, blob)
          VALUES (2, 1, 'r2', 1, CAST(strftime('%s', 'now') AS INTEGER), 'b');
      )sql"));
      fs::create_directories(tmp / "Osty");
      // Copied while the connection is still open: SQLite checkpoints and deletes the log when the
      // last connection closes, and then there would be no separate log to adopt.
      fs::copy_file(staging / "osty.sqlite", tmp / "Osty" / "osty.sqlite");
      fs::copy_file(staging / "osty.sqlite-wal", tmp / "Osty" / "osty.sqlite-wal");
    }

    auto vorel = Vorel::open(tmp / "Vorel");

    ASSERT_TRUE(vorel) << vorel.error().text();
    auto rows = vorel->store().read([](store::Connection& c) {
      return c.query_one<std::tuple<int64_t, std::string, int64_t, int64_t>>(
          "SELECT (SELECT user_version FROM pragma_user_version), (SELECT secret_ref FROM "
          "account), (SELECT count(*) FROM message), (SELECT count(*) FROM invitation_scan)");
    });
    ASSERT_TRUE(rows) << rows.error().text();
    // Recent stored mail from before invitations were read is queued for the invitation scan.
    const int64_t queued = version < 20 ? 2 : 0;
    // From version 5 or 19 both messages are queued, from 27 none. The account's secret_ref must
    // survive unchanged in each case.
    EXPECT_EQ(*rows,
              std::make_tuple(store::kSchemaVersion, std::string("osty-ref"), int64_t{2}, queued));
  }
}

TEST(Vorel, OpenFailsWithTheFirstFailingStep) {
  TempDir tmp;
  // The adoption's own error comes back unchanged, and nothing after it runs.
  write_file(tmp / "Osty" / "osty.sqlite", "");
  // Both folders now hold blobs, and open gives up rather than merging them.
  write_file(tmp / "Osty" / "blobs" / "ab" / "x", "osty's");
  write_file(tmp / "Vorel" / "blobs" / "cd" / "y", "vorel's");
  auto conflict = Vorel::open(tmp / "Vorel");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind(), Error::Kind::Other);
  // Opening the store would have created this file, so its absence shows that open stopped at the
  // adoption step.
  EXPECT_FALSE(fs::exists(tmp / "Vorel" / "vorel.sqlite"));

  // A regular file stands where a parent folder is needed, so the data folder cannot be created.
  write_file(tmp / "file", "in the way");
  auto blocked = Vorel::open(tmp / "file" / "data");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), Error::Kind::Io);
}

TEST(Vorel, NextMailboxPrefersTheFocusedOne) {
  // An empty focus means that none is set, an empty want means that no mailbox is returned, and
  // rest is what must stay in the list, in order.
  struct Case {
    const char* what;
    std::vector<int64_t> list;
    std::optional<int64_t> focus;
    std::optional<int64_t> want;
    std::vector<int64_t> rest;
  };
  // Focus 9 is not in {1, 2, 3}, so the pick stays at the first entry and 1 is returned, just as
  // with no focus. Focus 2 leaves {1, 3}, which shows that the others close up without changing
  // order.
  const Case cases[] = {
      {"no focus", {1, 2, 3}, std::nullopt, 1, {2, 3}},
      {"focus on the third", {1, 2, 3}, 3, 3, {1, 2}},
      {"focus on the second", {1, 2, 3}, 2, 2, {1, 3}},
      {"focus elsewhere", {1, 2, 3}, 9, 1, {2, 3}},
      {"empty list", {}, 3, std::nullopt, {}},
  };
  TempDir tmp;
  const auto vorel = Vorel::open(tmp / "data").value();
  for (const auto& c : cases) {
    std::vector<model::Mailbox> boxes;
    for (int64_t id : c.list) boxes.push_back(mailbox(id));
    // All cases share one root, so the focus is written each time, also when empty. Otherwise the
    // value from the case before would carry over.
    vorel.focus()->set(c.focus ? std::optional(model::MailboxId{*c.focus}) : std::nullopt);

    auto next = vorel.next_mailbox(boxes);

    EXPECT_EQ(next ? std::optional(next->id.value) : std::nullopt, c.want) << c.what;
    EXPECT_EQ(ids_of(boxes), c.rest) << c.what;
  }
}

TEST(Vorel, ClonesShareTheFocus) {
  TempDir tmp;
  const auto vorel = Vorel::open(tmp / "data").value();
  // The copy shares the same parts, and with them the same focus cell.
  const Vorel clone = vorel;
  auto engine_cell = clone.focus();

  engine_cell->set(model::MailboxId{2});

  std::vector<model::Mailbox> boxes = {mailbox(1), mailbox(2)};
  // The focus was set through the clone's cell and is read through the original. With separate
  // cells this would return mailbox 1, the first in the list.
  EXPECT_EQ(vorel.next_mailbox(boxes)->id, model::MailboxId{2});
}

TEST(Vorel, ClonesShareOneCopyOfTheFolderStoreAndBlobs) {
  // Every asynchronous call copies the root, often on one thread and drops it on another: a
  // copy must not allocate.
  TempDir tmp;
  const auto vorel = Vorel::open(tmp / "data").value();
  const Vorel clone = vorel;
  // The move takes from a second copy, so vorel and clone stay usable for the comparison.
  Vorel second = clone;
  const Vorel moved = std::move(second);
  // Addresses are compared, not values: a duplicated path would still be equal in value.
  for (const Vorel* v : {&clone, &moved}) {
    EXPECT_EQ(&v->dir(), &vorel.dir());
    EXPECT_EQ(&v->store(), &vorel.store());
    EXPECT_EQ(&v->blobs(), &vorel.blobs());
  }
}

class CollectBlobsTest : public ::testing::Test {
 protected:
  // The rows inserted by the tests name account 1 and calendar 1, so both have to exist first.
  void SetUp() override {
    ASSERT_TRUE(vorel_.store().write([](store::Connection& c) {
      return c.execute_batch(
          "INSERT INTO account (id, kind, address, username, secret_ref, created)"
          "  VALUES (1, 'imap', 'a@example.com', 'a', 'ref', 0);"
          "INSERT INTO calendar (id, account_id, source, remote_id, name)"
          "  VALUES (1, 1, 'caldav', 'cal', 'Calendar');");
    }));
  }

  // Stores bytes and ages the file past any collection's minimum age.
  std::string old_blob(std::string_view bytes) {
    // The returned name is what a row's blob column must hold for the file to be kept.
    std::string name = vorel_.blobs().put(bytes).value();
    // Two hours is 7200 seconds, more than the 3600 the tests pass. A file just written would be
    // spared for its age, whether or not a row names it.
    fs::last_write_time(vorel_.blobs().path(name).value(),
                        fs::file_time_type::clock::now() - hours(2));
    return name;
  }

  // Takes several statements in one string and hands back the error, so callers have to assert on
  // the result.
  Result<void> run(const std::string& sql) {
    return vorel_.store().write([&](store::Connection& c) { return c.execute_batch(sql); });
  }

  // Declared before vorel_ because members are destroyed in reverse order: the root goes first,
  // while its folder still exists.
  TempDir tmp_;
  Vorel vorel_ = Vorel::open(tmp_ / "data").value();
};

TEST_F(CollectBlobsTest, KeepsWhatRowsNameAndRemovesTheRest) {
  // One blob for each kind of row that can keep a file, and a last one that nothing names. The
  // sent one is named by an outbox row whose state is already 'sent', which still keeps it. The
  // rows with a NULL blob check that a missing name does not upset the collection.
  const std::string message = old_blob("message");
  const std::string sent = old_blob("sent message");
  const std::string event = old_blob("event");
  const std::string unused = old_blob("no row names me");
  ASSERT_TRUE(
      run("INSERT INTO message (account_id, remote_id, thread_id, date, blob) VALUES"
          "  (1, 'r1', 1, 0, '" +
          message +
          "'), (1, 'r2', 1, 0, NULL);"
          "INSERT INTO outbox (account_id, blob, message_id, sender, recipients, send_after, state,"
          "  created) VALUES (1, '" +
          sent +
          "', 'm@x', 'a@example.com', 'b@example.com', 0,"
          "  'sent', 0);"
          "INSERT INTO event (calendar_id, remote_id, uid, data, title, status, blob) VALUES"
          "  (1, 'e1', 'u1', '', 'Meeting', 'confirmed', '" +
          event +
          "'),"
          "  (1, 'e2', 'u2', '', 'Lunch', 'confirmed', NULL);"));

  auto removed = vorel_.collect_blobs(seconds(3600));

  ASSERT_TRUE(removed) << removed.error().text();
  // "no row names me" is 15 bytes long, and it is the one file removed.
  EXPECT_EQ(*removed, (blobs::Collected{.files = 1, .bytes = 15}));
  for (const auto& name : {message, sent, event}) EXPECT_TRUE(vorel_.blobs().get(name)) << name;
  EXPECT_FALSE(vorel_.blobs().get(unused));
}

TEST_F(CollectBlobsTest, UnreadableKeepSetRemovesNothing) {
  // Old and named by no row, so a collection that went ahead would remove it.
  const std::string unused = old_blob("no row names me");
  ASSERT_TRUE(
      run("INSERT INTO message (account_id, remote_id, thread_id, date, blob) VALUES"
          "  (1, 'r1', 1, 0, x'00');"));

  // The message's blob column holds a binary value where text is expected, so reading the names
  // fails and collect_blobs returns before it touches a file. Going on with a partial set would
  // delete blobs that are still in use.
  auto removed = vorel_.collect_blobs(seconds(3600));

  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), Error::Kind::Database);
  EXPECT_TRUE(vorel_.blobs().get(unused));
}

TEST(Greeting, NamesTheVersion) { EXPECT_EQ(greeting(), "Vorel core 0.1.0 is running"); }

TEST(DefaultDataDir, FollowsTheDesktopsDataFolder) {
  // An empty optional means that the variable is unset, which is a different case from one set to
  // "".
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    fs::path want;
  };
  const Case cases[] = {
      {"/data", "/home/ann", "/data/Vorel"},
      {std::nullopt, "/home/ann", "/home/ann/.local/share/Vorel"},
      // A relative XDG_DATA_HOME is ignored, as the base directory rules say.
      {"data", "/home/ann", "/home/ann/.local/share/Vorel"},
      {"", "/home/ann", "/home/ann/.local/share/Vorel"},
      {std::nullopt, std::nullopt, ".local/share/Vorel"},
  };
  // The order must match the values array in the loop below, since both are indexed by the same i.
  const char* names[] = {"XDG_DATA_HOME", "HOME"};
  // The environment belongs to the whole process, so the real values are put back at the end. They
  // are held as strings because a pointer from getenv may go stale after setenv.
  std::optional<std::string> saved[2];
  for (int i = 0; i < 2; ++i)
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  for (const auto& c : cases) {
    const std::optional<std::string>* values[] = {&c.xdg_data_home, &c.home};
    for (int i = 0; i < 2; ++i) {
      if (*values[i])
        ::setenv(names[i], (*values[i])->c_str(), 1);
      else
        ::unsetenv(names[i]);
    }
    EXPECT_EQ(default_data_dir(), c.want) << c.want;
  }
  // A variable that was unset at the start is removed again, not left as an empty string.
  for (int i = 0; i < 2; ++i) {
    if (saved[i])
      ::setenv(names[i], saved[i]->c_str(), 1);
    else
      ::unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace vorel::root
