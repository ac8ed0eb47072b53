#include "core/data/store/db/wal_vfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/data/store/db/connection.h"
#include "tests/support/temp_dir.h"

namespace vorel::store {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// The rows a copy of the database file and its log holds, taken as a crash would leave them:
// whatever the connection still held back is not in the copy.
struct Seen {
  int64_t rows = 0;
  int64_t total = 0;
  std::string check;
};

Seen copy_and_read(const fs::path& db, const fs::path& into) {
  fs::remove_all(into);
  fs::create_directories(into);
  fs::copy_file(db, into / "copy.sqlite");
  fs::copy_file(fs::path(db.string() + "-wal"), into / "copy.sqlite-wal");
  Seen s;
  auto conn = Connection::open(into / "copy.sqlite", kReadWrite);
  if (!conn) {
    s.check = conn.error().text();
    return s;
  }
  auto rows = conn->query_one<int64_t>("SELECT count(*) FROM t");
  auto total = conn->query_one<int64_t>("SELECT coalesce(sum(n), 0) FROM t");
  auto check = conn->query_one<std::string>("PRAGMA integrity_check");
  s.rows = rows.value_or(-1);
  s.total = total.value_or(-1);
  s.check = check ? *check : check.error().text();
  return s;
}

// Every commit's frames are in the log file by the time the commit returns, whether the
// commit is one page, more pages than are gathered at once, or a transaction that already
// spilled pages to the log (and rewrites them) or rolled a spill back first.
TEST(GatheredLog, EachCommitIsInTheLogFileWhenItReturns) {
  struct Case {
    const char* name;
    int cache_kib;     // small enough to make a transaction spill pages into the log
    int rows;          // rows each committed transaction adds
    int text_bytes;    // the size of each row's text
    bool spill_first;  // a rolled-back transaction spills into the log before each commit
  };
  const Case cases[] = {
      {"one small row a commit", 2000, 1, 10, false},
      {"a few pages a commit", 2000, 40, 300, false},
      {"more than a gathered run a commit", 8000, 3000, 600, false},
      {"a transaction that spills and rewrites", 200, 2000, 500, false},
      {"a rolled-back spill before each commit", 200, 300, 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "log.sqlite";
    auto conn = Connection::open(db, kReadWrite).value();
    ASSERT_TRUE(conn.query_one<std::string>("PRAGMA journal_mode = WAL"));
    // Everything stays in the log, so the copy shows what the log file holds.
    ASSERT_TRUE(conn.execute_batch("PRAGMA wal_autocheckpoint = 0; PRAGMA synchronous = NORMAL"));
    ASSERT_TRUE(conn.execute_batch("PRAGMA cache_size = -" + std::to_string(c.cache_kib)));
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT NOT NULL);"
        "CREATE INDEX t_s ON t (s)"));
    // A second connection reads what the first publishes.
    auto reader = Connection::open(db, SQLITE_OPEN_READONLY).value();

    int64_t rows = 0, total = 0;
    for (int round = 1; round <= 3; ++round) {
      if (c.spill_first) {
        ASSERT_TRUE(conn.execute_batch("BEGIN"));
        for (int i = 0; i < 2000; ++i)
          ASSERT_TRUE(conn.execute("INSERT INTO t (n, s) VALUES (?1, hex(randomblob(?2)))", 1000,
                                   c.text_bytes / 2));
        ASSERT_TRUE(conn.execute_batch("ROLLBACK"));
      }
      ASSERT_TRUE(conn.execute_batch("BEGIN"));
      for (int i = 0; i < c.rows; ++i) {
        ASSERT_TRUE(conn.execute("INSERT INTO t (n, s) VALUES (?1, hex(randomblob(?2)))", round,
                                 c.text_bytes / 2));
      }
      ASSERT_TRUE(conn.execute_batch("COMMIT"));
      rows += c.rows;
      total += int64_t{c.rows} * round;

      const Seen seen = copy_and_read(db, dir / ("copy-" + std::to_string(round)));
      EXPECT_EQ(seen.rows, rows) << "round " << round;
      EXPECT_EQ(seen.total, total) << "round " << round;
      EXPECT_EQ(seen.check, "ok") << "round " << round;
      EXPECT_EQ(reader.query_one<int64_t>("SELECT count(*) FROM t").value(), rows);
    }
  }
}

// The log begins again after a checkpoint: the frames written over the old ones are read back
// right, by the writer itself and by a copy.
TEST(GatheredLog, ALogThatBeginsAgainIsWrittenOverRight) {
  TempDir dir;
  const fs::path db = dir / "log.sqlite";
  auto conn = Connection::open(db, kReadWrite).value();
  ASSERT_TRUE(conn.query_one<std::string>("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(conn.execute_batch("PRAGMA wal_autocheckpoint = 0"));
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT)"));
  int64_t rows = 0;
  for (int round = 1; round <= 4; ++round) {
    ASSERT_TRUE(conn.execute_batch("BEGIN"));
    for (int i = 0; i < 500 * round; ++i)
      ASSERT_TRUE(conn.execute("INSERT INTO t (n, s) VALUES (1, hex(randomblob(200)))"));
    ASSERT_TRUE(conn.execute_batch("COMMIT"));
    rows += 500 * round;
    const Seen seen = copy_and_read(db, dir / ("copy-" + std::to_string(round)));
    EXPECT_EQ(seen.rows, rows) << "round " << round;
    EXPECT_EQ(seen.check, "ok") << "round " << round;
    // Copies every frame into the database, so the next commit starts the log from its top.
    ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(RESTART)"));
  }
  EXPECT_EQ(conn.query_one<int64_t>("SELECT count(*) FROM t").value(), rows);
}

}  // namespace
}  // namespace vorel::store
