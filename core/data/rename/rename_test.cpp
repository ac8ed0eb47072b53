// Tests of the Osty adoption on real folders and databases, including a second process that
// holds the old database open as a running Osty would.
#include "core/data/rename/rename.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/data/store/db/connection.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vorel::rename {
namespace {

namespace fs = std::filesystem;
using store::Connection;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Lays out Osty and Vorel folders in temporary directories, runs adopt_osty_data or leave_wal on
// them, and checks which names, contents and rows are left. make_db_with_log supplies databases
// with rows that exist only in the log, so the counts from rows_in show whether the log was
// merged. OtherProcessHolding keeps a database open from a forked child until release(), which
// lets one test see both the refusal and the later success.
const Error kStillInUse =
    Error::other("Osty is still using its data. Quit Osty, then open Vorel again.");

// Osty's database as a crash leaves it: one row in the file and two more only in its log.
void make_db_with_log(const fs::path& db) {
  TempDir staging;
  const fs::path src = staging / "osty.sqlite";
  auto conn = Connection::open(src, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  // The truncating checkpoint puts the table and row 1 into the file and empties the log; with
  // automatic checkpoints off, rows 2 and 3 then stay in the log.
  ASSERT_TRUE(
      conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                         "CREATE TABLE t (x); INSERT INTO t VALUES (1);"
                         "PRAGMA wal_checkpoint(TRUNCATE);"
                         "INSERT INTO t VALUES (2); INSERT INTO t VALUES (3);"));
  fs::create_directories(db.parent_path());
  // Copied while conn is still open, because closing the last connection would merge the log and
  // delete it.
  fs::copy_file(src, db);
  fs::copy_file(src.string() + "-wal", db.string() + "-wal");
}

int64_t rows_in(const fs::path& db) {
  auto conn = Connection::open(db, SQLITE_OPEN_READONLY).value();
  return conn.query_one<int64_t>("SELECT count(*) FROM t").value();
}

// Another process with the database open in WAL mode, as Osty has it while it runs.
class OtherProcessHolding {
 public:
  explicit OtherProcessHolding(const fs::path& db) {
    int ready[2], release[2];
    // On failure pid_ stays -1, so holding() is false and release() does nothing.
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // The child opens its own connection after the fork, since an SQLite connection must not be
      // carried across one.
      sqlite3* conn = nullptr;
      int rc =
          sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
      if (rc == SQLITE_OK)
        rc = sqlite3_exec(conn, "PRAGMA journal_mode = WAL; INSERT INTO t VALUES (9);", nullptr,
                          nullptr, nullptr);
      // After reporting, the child blocks reading the other pipe, which keeps the connection open
      // until the parent closes its end.
      char c = rc == SQLITE_OK ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      // The _exit that follows keeps the child from returning into the test body and running the
      // rest of it a second time.
      sqlite3_close(conn);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    // An 'n', or end of file from a child that died early, leaves this false; end of file can
    // arrive only because the parent closed its own write end first.
    holding_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~OtherProcessHolding() { release(); }

  bool holding() const { return holding_; }
  // Closing the pipe ends the child's blocking read, and waiting for its exit ensures the database
  // is closed on return. Resetting pid_ makes the destructor's later call harmless.
  void release() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

TEST(AdoptOstyData, WithoutOstyDatabaseNothingChanges) {
  struct Case {
    const char* what;
    bool osty_folder;
  };
  for (const auto& c : {Case{"no Osty folder", false}, Case{"Osty without database", true}}) {
    TempDir parent;
    if (c.osty_folder) write_file(parent / "Osty" / "blobs" / "ab" / "x", "x");

    ASSERT_TRUE(adopt_osty_data(parent / "Vorel")) << c.what;

    // The data folder is created only after the check for osty.sqlite, so a run with nothing to
    // adopt leaves no empty folder.
    EXPECT_FALSE(fs::exists(parent / "Vorel")) << c.what;
    EXPECT_EQ(fs::exists(parent / "Osty" / "blobs" / "ab" / "x"), c.osty_folder) << c.what;
  }
}

TEST(AdoptOstyData, MovesOstyIntoANewDataFolderAndMergesItsLog) {
  // "Vorel/" has an empty last component; unless it is reduced to its parent path, the folder name
  // test fails and nothing moves.
  for (const char* spelling : {"Vorel", "Vorel/"}) {
    TempDir parent;
    make_db_with_log(parent / "Osty" / "osty.sqlite");
    write_file(parent / "Osty" / "blobs" / "ab" / "abcd", "raw message");

    auto done = adopt_osty_data(parent / spelling);

    ASSERT_TRUE(done) << spelling << ": " << done.error().text();
    const fs::path vorel = parent / "Vorel";
    EXPECT_EQ(names_in(vorel), (std::vector<std::string>{"blobs", "vorel.sqlite"})) << spelling;
    // One row from the file plus two from the log.
    EXPECT_EQ(rows_in(vorel / "vorel.sqlite"), 3) << spelling;
    EXPECT_EQ(read_file(vorel / "blobs" / "ab" / "abcd"), "raw message") << spelling;
    EXPECT_FALSE(fs::exists(parent / "Osty")) << spelling;
  }
}

TEST(AdoptOstyData, NamesakeInTheDataFolderStopsBeforeAnythingMoves) {
  TempDir parent;
  make_db_with_log(parent / "Osty" / "osty.sqlite");
  write_file(parent / "Osty" / "blobs" / "ab" / "old", "osty's");
  // The files inside differ, but the clash is judged on the top-level name "blobs"; folders are
  // not merged.
  write_file(parent / "Vorel" / "blobs" / "cd" / "new", "vorel's");

  auto done = adopt_osty_data(parent / "Vorel");

  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            Error::other("Both " + (parent / "Osty").string() + " and " +
                         (parent / "Vorel").string() + " hold blobs; move Osty's data by hand.")
                .text());
  // The log is still there because the names are compared before leave_wal runs.
  EXPECT_EQ(names_in(parent / "Osty"),
            (std::vector<std::string>{"blobs", "osty.sqlite", "osty.sqlite-wal"}));
  EXPECT_EQ(names_in(parent / "Vorel"), std::vector<std::string>{"blobs"});
  EXPECT_EQ(names_in(parent / "Vorel" / "blobs"), std::vector<std::string>{"cd"});
}

TEST(AdoptOstyData, BothDatabasesInTheDataFolderAreLeftAlone) {
  TempDir parent;
  write_file(parent / "Vorel" / "osty.sqlite", "old");
  // This file alone stops both steps: the folder move and the rename each need vorel.sqlite to be
  // absent.
  write_file(parent / "Vorel" / "vorel.sqlite", "new");
  write_file(parent / "Osty" / "osty.sqlite", "older");

  ASSERT_TRUE(adopt_osty_data(parent / "Vorel"));

  EXPECT_EQ(read_file(parent / "Vorel" / "osty.sqlite"), "old");
  EXPECT_EQ(read_file(parent / "Vorel" / "vorel.sqlite"), "new");
  EXPECT_EQ(read_file(parent / "Osty" / "osty.sqlite"), "older");
}

TEST(AdoptOstyData, FolderNotNamedVorelOnlyRenamesItsDatabase) {
  TempDir parent;
  make_db_with_log(parent / "data" / "osty.sqlite");
  make_db_with_log(parent / "Osty" / "osty.sqlite");

  ASSERT_TRUE(adopt_osty_data(parent / "data"));

  EXPECT_EQ(names_in(parent / "data"), std::vector<std::string>{"vorel.sqlite"});
  EXPECT_EQ(rows_in(parent / "data" / "vorel.sqlite"), 3);
  // The folder move depends on the name "Vorel", so this sibling is not even opened and keeps its
  // log.
  EXPECT_EQ(names_in(parent / "Osty"),
            (std::vector<std::string>{"osty.sqlite", "osty.sqlite-wal"}));
}

TEST(AdoptOstyData, RefusesWhileAnotherProcessHasTheDatabaseOpen) {
  TempDir parent;
  const fs::path db = parent / "Osty" / "osty.sqlite";
  make_db_with_log(db);
  write_file(parent / "Osty" / "blobs" / "ab" / "abcd", "raw message");
  // Declared after parent, so the child is gone before the temporary folder is destroyed, even
  // when an assertion returns early.
  OtherProcessHolding osty(db);
  ASSERT_TRUE(osty.holding());

  EXPECT_EQ(adopt_osty_data(parent / "Vorel").error().text(), kStillInUse.text());
  EXPECT_EQ(leave_wal(db).error().text(), kStillInUse.text());

  // leave_wal fails before the data folder is created, so a refusal leaves no trace there.
  EXPECT_FALSE(fs::exists(parent / "Vorel"));
  EXPECT_TRUE(fs::exists(db));
  EXPECT_TRUE(fs::exists(parent / "Osty" / "blobs" / "ab" / "abcd"));
  osty.release();
  // Once Osty has quit, the adoption goes through with its last write.
  ASSERT_TRUE(adopt_osty_data(parent / "Vorel"));
  // Three rows from make_db_with_log plus the 9 inserted by the child.
  EXPECT_EQ(rows_in(parent / "Vorel" / "vorel.sqlite"), 4);
}

TEST(LeaveWal, MergesTheLogAndSwitchesModes) {
  TempDir dir;
  make_db_with_log(dir / "osty.sqlite");

  auto done = leave_wal(dir / "osty.sqlite");
  ASSERT_TRUE(done) << done.error().text();

  // Neither a -wal nor a -shm file may remain beside the database.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"osty.sqlite"});
  EXPECT_EQ(rows_in(dir / "osty.sqlite"), 3);
}

}  // namespace
}  // namespace vorel::rename
