// Tests of the re-scans of stored mail over a real data folder: batching, what each scan reads
// from the files, and that a failed write leaves its batch on the list.
#include "core/engine/engine/rescan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/content/calendar/invitation/find.h"
#include "core/data/store/mail/messages.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vorel::engine {
namespace {

using Optional = std::optional<std::string>;

// A blob name no file stands behind.
const std::string kMissing(64, 'a');

std::string smime_fixture(const std::string& name) {
  return testing::read_file(std::filesystem::path(__FILE__).parent_path() /
                            "../../../tests/fixtures/smime" / name);
}

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::string kPlainWithAttachment = crlf(
    "From: ann@example.com\nSubject: Figures\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\n"
    "see the sheet\n--m\nContent-Type: application/pdf\nContent-Disposition: attachment; "
    "filename=a.pdf\n\n%PDF\n--m--\n");

const std::string kInvite = crlf(
    "From: org@example.com\nSubject: Meet\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nsee you\n"
    "--m\nContent-Type: text/calendar; method=REQUEST\n\nBEGIN:VCALENDAR\nMETHOD:REQUEST\n"
    "BEGIN:VEVENT\nUID:meet-1\nEND:VEVENT\nEND:VCALENDAR\n--m--\n");

// Stands in for the calendar's finder: one invitation in every file with a calendar part.
std::vector<model::Invitation> one_per_calendar_part(std::string_view raw) {
  if (raw.find("text/calendar") == std::string_view::npos) return {};
  return {{.uid = "meet-1", .method = "REQUEST"}};
}

Result<std::size_t> scan_with_finder(const root::Vorel& vorel) {
  return scan_invitations_with(vorel, one_per_calendar_part);
}

// Counts, for every committed write on the store's writer, how many work-list entries it took
// off, through temporary triggers that exist on that connection only.
struct Commits {
  std::size_t pending = 0;
  std::vector<std::size_t> sizes;
};

class EngineRescan : public ::testing::Test {
 protected:
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@example.com', 'me', 'r1', 0);");
    auto hooked = vorel_.store().write([this](store::Connection& c) -> Result<void> {
      sqlite3* db = c.raw();
      auto note = [](sqlite3_context* ctx, int, sqlite3_value**) {
        ++static_cast<Commits*>(sqlite3_user_data(ctx))->pending;
        sqlite3_result_null(ctx);
      };
      if (sqlite3_create_function_v2(db, "rescan_finished", 0, SQLITE_UTF8, &commits_, note,
                                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(Error::database(sqlite3_errmsg(db)));
      for (const char* list : {"header_scan", "smime_scan", "invitation_scan"})
        VOREL_TRY(c.execute_batch(std::string("CREATE TEMP TRIGGER ") + list +
                                  "_done AFTER DELETE ON " + list +
                                  " BEGIN SELECT rescan_finished(); END;"));
      sqlite3_commit_hook(
          db,
          [](void* p) {
            auto* commits = static_cast<Commits*>(p);
            commits->sizes.push_back(commits->pending);
            commits->pending = 0;
            return 0;
          },
          &commits_);
      sqlite3_rollback_hook(
          db, [](void* p) { static_cast<Commits*>(p)->pending = 0; }, &commits_);
      return {};
    });
    ASSERT_TRUE(hooked) << hooked.error().text();
    commits_.sizes.clear();
  }

  void sql(const std::string& statements) {
    auto r =
        vorel_.store().write([&](store::Connection& c) { return c.execute_batch(statements); });
    ASSERT_TRUE(r) << r.error().text();
    commits_.sizes.clear();
  }

  template <class T = int64_t>
  T one(const std::string& query) {
    auto r = vorel_.store().read([&](store::Connection& c) { return c.query_one<T>(query); });
    EXPECT_TRUE(r) << query << ": " << r.error().text();
    return r.value_or(T{});
  }

  std::string put(std::string_view bytes) { return vorel_.blobs().put(bytes).value(); }

  // A stored message with the given blob (SQL text: a quoted name or NULL) and extra columns.
  void message(int64_t id, const std::string& blob, const std::string& columns = "",
               const std::string& values = "") {
    sql("INSERT INTO message (id, account_id, remote_id, thread_id, date, blob" + columns +
        ") VALUES (" + std::to_string(id) + ", 1, 'r" + std::to_string(id) + "', 1, 0, " + blob +
        values + ");");
  }

  static std::string quoted(const std::string& name) { return "'" + name + "'"; }

  Commits commits_;  // outlives the store, whose writer calls back into it
  testing::TempDir tmp_;
  root::Vorel vorel_ = root::Vorel::open(tmp_ / "data").value();
};

TEST_F(EngineRescan, EmptyListsReturnZeroWithoutWriting) {
  for (auto scan : {scan_list_headers, scan_smime, scan_invitations}) {
    auto count = scan(vorel_);
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, 0u);
  }
  EXPECT_TRUE(commits_.sizes.empty());
}

TEST_F(EngineRescan, ListHeadersGoInBatchesOf200) {
  const std::string blob = put(crlf("List-Id: <news.example.com>\nSubject: x\n\nbody\n"));
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450) "
      "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob) "
      "SELECT i, 1, 'r' || i, 1, 0, '" +
      blob +
      "' FROM n;"
      "INSERT INTO header_scan SELECT id FROM message WHERE blob IS NOT NULL AND list_id IS NULL;");

  auto count = scan_list_headers(vorel_);

  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*count, 450u);
  EXPECT_EQ(commits_.sizes, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(one("SELECT count(*) FROM header_scan"), 0);
  EXPECT_EQ(one("SELECT count(*) FROM message WHERE list_id = 'news.example.com'"), 450);
}

TEST_F(EngineRescan, ListHeadersFinishEveryEntryAndKeepWhatTheFileLacks) {
  struct Case {
    int64_t id;
    std::string file;  // "" for no file behind the blob name
    bool stored = true;
    bool has_blob = true;
    Optional list_id;
    Optional unsubscribe;
  };
  const std::vector<Case> cases = {
      {1, crlf("List-Id: <a.example.com>\nList-Unsubscribe: <mailto:u@a.example.com>\n\nx\n"), true,
       true, "a.example.com", "<mailto:u@a.example.com>"},
      // Only List-Unsubscribe in the file: the stored List-Id stays.
      {2, crlf("List-Unsubscribe: <https://b.example.com/u>\n\nx\n"), true, true, "<old.list>",
       "<https://b.example.com/u>"},
      {3, crlf("Subject: none\n\nx\n"), true, true, "<old.list>", "<old.unsub>"},
      {4, "", true, true, "<old.list>", "<old.unsub>"},     // the file is gone
      {5, "", true, false, "<old.list>", "<old.unsub>"},    // no body stored
      {6, crlf("List-Id: <f.example.com>\n\nx\n"), false},  // the message was deleted
  };
  for (const auto& c : cases) {
    sql("INSERT INTO header_scan (message_id) VALUES (" + std::to_string(c.id) + ");");
    if (!c.stored) continue;
    std::string blob = "NULL";
    if (c.has_blob) blob = quoted(c.file.empty() ? kMissing : put(c.file));
    message(c.id, blob, ", list_id, list_unsubscribe", ", '<old.list>', '<old.unsub>'");
  }

  auto count = scan_list_headers(vorel_);

  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*count, cases.size());
  EXPECT_EQ(one("SELECT count(*) FROM header_scan"), 0);
  for (const auto& c : cases) {
    if (!c.stored) continue;
    const std::string where = " FROM message WHERE id = " + std::to_string(c.id);
    EXPECT_EQ(one<Optional>("SELECT list_id" + where), c.list_id) << c.id;
    EXPECT_EQ(one<Optional>("SELECT list_unsubscribe" + where), c.unsubscribe) << c.id;
  }
  EXPECT_EQ(one("SELECT count(*) FROM message WHERE id = 6"), 0);
  EXPECT_EQ(scan_list_headers(vorel_).value_or(99), 0u);
}

TEST_F(EngineRescan, SmimeStoresOnlySmimeBodiesAgain) {
  struct Case {
    int64_t id;
    std::string file;  // "" for no file behind the blob name
    bool again;        // the body is stored again
  };
  const std::vector<Case> cases = {
      {1, kPlainWithAttachment, false},
      {2, smime_fixture("detached-signed.eml"), true},
      {3, smime_fixture("opaque-signed.eml"), true},
      {4, smime_fixture("enveloped.eml"), true},
      {5, "", false},
  };
  for (const auto& c : cases) {
    const std::string blob = quoted(c.file.empty() ? kMissing : put(c.file));
    message(c.id, blob, ", snippet, has_attachments", ", 'old', 1");
  }
  sql("INSERT INTO invitation (message_id, uid, method) VALUES (2, 'kept', 'REQUEST');"
      "INSERT INTO smime_scan VALUES (6);"  // a message deleted since
      "INSERT INTO smime_scan SELECT id FROM message WHERE blob IS NOT NULL AND blob NOT LIKE "
      "'synth:%' AND has_attachments = 1;");

  auto count = scan_smime(vorel_);

  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(commits_.sizes, (std::vector<std::size_t>{6}));
  EXPECT_EQ(one("SELECT count(*) FROM smime_scan"), 0);
  for (const auto& c : cases) {
    const std::string where = " FROM message WHERE id = " + std::to_string(c.id);
    EXPECT_EQ(one<std::string>("SELECT snippet" + where) != "old", c.again) << c.id;
  }
  // The signature no longer counts as an attachment, and the signed text is searchable.
  EXPECT_EQ(one("SELECT has_attachments FROM message WHERE id = 2"), 0);
  EXPECT_EQ(one("SELECT has_attachments FROM message WHERE id = 1"), 1);
  EXPECT_EQ(one<std::string>("SELECT group_concat(rowid) FROM (SELECT rowid FROM message_fts "
                             "WHERE message_fts MATCH 'quarterly' ORDER BY rowid)"),
            "2,3");
  // The body stored again is looked through for invitations as any stored body is: a row it
  // does not hold goes.
  EXPECT_EQ(one("SELECT count(*) FROM invitation WHERE message_id = 2"), 0);
}

TEST_F(EngineRescan, InvitationsFinishEveryEntryAndDropStaleRows) {
  message(1, quoted(put(kPlainWithAttachment)));
  message(2, quoted(kMissing));
  message(3, "NULL");
  message(5, quoted(put(kInvite)));
  sql("INSERT INTO invitation (message_id, uid, method) VALUES (1, 'stale', 'REQUEST'), "
      "(2, 'kept', 'REQUEST'), (5, 'old', 'REQUEST');"
      "INSERT INTO invitation_scan VALUES (1), (2), (3), (4), (5);");

  auto count = scan_with_finder(vorel_);

  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(commits_.sizes, (std::vector<std::size_t>{5}));
  EXPECT_EQ(one("SELECT count(*) FROM invitation_scan"), 0);
  // A file that cannot be read has no invitations either, so its rows go as well.
  EXPECT_EQ(one<std::string>("SELECT group_concat(message_id || ':' || uid) FROM invitation"),
            "5:meet-1");
}

// The real finder reads the calendar part: the row gets the event's method, sequence, organizer
// and end, and rows of a message without a calendar part go.
TEST_F(EngineRescan, InvitationsAreReadFromStoredBodies) {
  const std::string timed = crlf(
      "From: org@example.com\nSubject: Meet\nMIME-Version: 1.0\n"
      "Content-Type: text/calendar; method=REQUEST\n\nBEGIN:VCALENDAR\nMETHOD:REQUEST\n"
      "BEGIN:VEVENT\nUID:meet-2\nSEQUENCE:3\nORGANIZER:mailto:org@example.com\n"
      "DTSTART:20300101T100000Z\nDTEND:20300101T110000Z\nEND:VEVENT\nEND:VCALENDAR\n");
  message(1, quoted(put(timed)));
  message(2, quoted(put(kPlainWithAttachment)));
  sql("INSERT INTO invitation (message_id, uid, method) VALUES (2, 'stale', 'REQUEST');"
      "INSERT INTO invitation_scan VALUES (1), (2);");

  auto count = scan_invitations(vorel_);

  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(one("SELECT count(*) FROM invitation_scan"), 0);
  EXPECT_EQ(one<std::string>("SELECT group_concat(message_id || ':' || uid || ':' || method || ':' "
                             "|| sequence || ':' || organizer || ':' || ends) FROM invitation"),
            "1:meet-2:REQUEST:3:org@example.com:1893495600");
  EXPECT_NE(one<std::string>("SELECT timing FROM invitation"), "");
}

TEST_F(EngineRescan, FailedWriteEndsTheScanAndKeepsTheBatch) {
  struct Case {
    const char* list;
    std::function<Result<std::size_t>(const root::Vorel&)> scan;
  };
  const std::string smime = put(smime_fixture("detached-signed.eml"));
  message(1, quoted(smime), ", snippet, list_id", ", 'old', '<old.list>'");
  const std::vector<Case> cases = {
      {"header_scan", scan_list_headers},
      {"smime_scan", scan_smime},
      {"invitation_scan", scan_with_finder},
  };
  for (const auto& c : cases) {
    const std::string list = c.list;
    sql("UPDATE message SET snippet = 'old'; INSERT INTO " + list +
        " VALUES (1); CREATE TEMP TRIGGER refuse BEFORE DELETE ON " + list +
        " BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");

    auto count = c.scan(vorel_);

    ASSERT_FALSE(count) << list;
    EXPECT_NE(count.error().text().find("disk says no"), std::string::npos) << list;
    EXPECT_TRUE(commits_.sizes.empty()) << list;
    EXPECT_EQ(one("SELECT count(*) FROM " + list), 1) << list;
    EXPECT_EQ(one<std::string>("SELECT snippet FROM message WHERE id = 1"), "old") << list;
    EXPECT_EQ(one<Optional>("SELECT list_id FROM message WHERE id = 1"), "<old.list>") << list;

    // The entry is still there for the next start.
    sql("DROP TRIGGER refuse;");
    EXPECT_TRUE(c.scan(vorel_)) << list;
    EXPECT_EQ(one("SELECT count(*) FROM " + list), 0) << list;
  }
}

TEST_F(EngineRescan, TextIndexerTakesOneBatchAStepAndComesBackForMailListedBelowItsWalk) {
  // Messages 1 to 450, each with a word of its own kept from its download; the download has
  // listed 101 to 450 so far and lists its older mail, 1 to 100, once the walk has passed them.
  const std::string blob = put(crlf("Subject: x\n\nbody\n"));
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450) "
      "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob) "
      "SELECT i, 1, 'r' || i, 1, 0, '" +
      blob +
      "' FROM n;"
      "INSERT INTO text_pending (message_id, body_text) SELECT id, 'pear' || id FROM message "
      "WHERE id > 100;");
  auto matches = [&](const std::string& word) {
    return one("SELECT count(*) FROM message_fts WHERE message_fts MATCH '" + word + "'");
  };

  TextIndexer indexer(vorel_);
  std::vector<std::size_t> steps;
  auto step = [&] {
    auto taken = indexer.step();
    EXPECT_TRUE(taken) << taken.error().text();
    steps.push_back(taken.value_or(0));
  };
  step();
  sql("INSERT INTO text_pending (message_id, body_text) SELECT id, 'pear' || id FROM message "
      "WHERE id <= 100;");
  // Message 320 is stored anew, with its words, while its batch may already be loaded: the words
  // that batch holds for it are stale and must not go in.
  auto again = vorel_.store().write([](store::Connection& c) {
    return store::messages::attach_body(c, model::MessageId{320}, {.blob = "", .text = "plum"});
  });
  ASSERT_TRUE(again) << again.error().text();
  for (int i = 0; i < 3; ++i) step();

  // The second step counts message 320 when its batch was loaded before the new body came.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], 200u);
  EXPECT_TRUE(steps[1] == 149 || steps[1] == 150) << steps[1];
  EXPECT_EQ(steps[2], 100u);
  EXPECT_EQ(steps[3], 0u);
  EXPECT_EQ(one("SELECT count(*) FROM text_pending"), 0);
  EXPECT_EQ(one("SELECT count(*) FROM message_fts_docsize"), 450);
  for (int id : {1, 100, 101, 300, 321, 450})
    EXPECT_EQ(matches("pear" + std::to_string(id)), 1) << id;
  EXPECT_EQ(matches("pear320"), 0);
  EXPECT_EQ(matches("plum"), 1);
}

TEST_F(EngineRescan, IndexingPendingTextByTheBatchTakesEachBatchOnceAndStopsWhenNoneIsLeft) {
  struct Case {
    std::size_t batches;
    std::size_t taken;
    int64_t left;
  };
  const std::vector<Case> cases = {{1, 200, 250}, {2, 400, 50}, {5, 450, 0}};
  for (const auto& c : cases) {
    sql("DELETE FROM text_pending; DELETE FROM message;"
        "INSERT INTO message_fts (message_fts) VALUES ('delete-all');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450) "
        "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob) "
        "SELECT i, 1, 'r' || i, 1, 0, 'b' || i FROM n;"
        "INSERT INTO text_pending (message_id, body_text) SELECT id, 'fig' || id FROM message;");

    auto taken = index_pending_text(vorel_, c.batches);

    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(*taken, c.taken) << c.batches;
    EXPECT_EQ(one("SELECT count(*) FROM text_pending"), c.left) << c.batches;
    EXPECT_EQ(one("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'fig1'"), 1);
  }
}

}  // namespace
}  // namespace vorel::engine
