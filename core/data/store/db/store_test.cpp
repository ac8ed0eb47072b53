#include "core/data/store/db/store.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "core/data/store/db/schema.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace vorel::store {
namespace {

using testing::TempDir;

int64_t version_of(const std::filesystem::path& db) {
  auto conn = Connection::open(db, SQLITE_OPEN_READONLY);
  return conn->query_one<int64_t>("PRAGMA user_version").value();
}

// Builds a database at version k by running the first k migrations, as an older program would
// have left it.
void make_fixture(const std::filesystem::path& db, int k,
                  const std::function<void(Connection&)>& fill = {}) {
  auto conn = Connection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  ASSERT_TRUE(conn.execute_batch("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(migrate(conn, schema::migrations().first(k)));
  if (fill) fill(conn);
}

TEST(Store, NewDatabaseIsAtTheCurrentVersionInWalMode) {
  TempDir dir;
  auto store = Store::open(dir / "vorel.sqlite");
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(version_of(dir / "vorel.sqlite"), kSchemaVersion);
  auto mode =
      store->read([](Connection& c) { return c.query_one<std::string>("PRAGMA journal_mode"); });
  EXPECT_EQ(mode.value(), "wal");
  auto sections = store->read([](Connection& c) {
    return c.query_all<std::tuple<std::string, int64_t, std::string>>(
        "SELECT name, position, query FROM section ORDER BY id");
  });
  using S = std::tuple<std::string, int64_t, std::string>;
  EXPECT_EQ(sections.value(), (std::vector<S>{{"VIP", 1, "is:vip"},
                                              {"Newsletters", 2, "is:newsletter"},
                                              {"Notifications", 3, "is:notification"}}));
  auto settings = store->read(
      [](Connection& c) { return c.query_one<int64_t>("SELECT count(*) FROM setting"); });
  EXPECT_EQ(settings.value(), 0);
}

// The write-ahead log is copied into the database off the writer's thread; it must still be
// started again now and then, or it grows with every write a long sync makes.
TEST(Store, TheLogStaysBoundedWhileWritesGoOnAndEveryWriteStays) {
  TempDir dir;
  const auto db = dir / "vorel.sqlite";
  const auto wal = std::filesystem::path(db.string() + "-wal");
  constexpr int kWrites = 1300;  // about 85,000 pages of log in all
  uintmax_t largest = 0;
  {
    auto store = Store::open(db);
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store->write([](Connection& c) {
      return c.execute_batch("CREATE TABLE filler (n INTEGER PRIMARY KEY, b BLOB)");
    }));
    for (int n = 1; n <= kWrites; ++n) {
      auto written = store->write([n](Connection& c) -> Result<void> {
        VOREL_TRY(c.execute("INSERT INTO filler VALUES (?1, randomblob(262144))", n));
        VOREL_TRY(c.execute("UPDATE filler SET b = NULL WHERE n = ?1", n - 4));
        return {};
      });
      ASSERT_TRUE(written) << written.error().text();
      std::error_code ec;
      largest = std::max(largest, std::filesystem::file_size(wal, ec));
    }
  }
  // Well below the 340 MiB a log that is never started again would reach.
  EXPECT_LT(largest, 180u << 20);
  auto store = Store::open(db);
  ASSERT_TRUE(store) << store.error().text();
  auto rows = store->read([](Connection& c) {
    return c.query_one<int64_t>("SELECT count(*) FROM filler WHERE b IS NOT NULL");
  });
  EXPECT_EQ(rows.value(), 4);
  auto last =
      store->read([](Connection& c) { return c.query_one<int64_t>("SELECT max(n) FROM filler"); });
  EXPECT_EQ(last.value(), kWrites);
}

TEST(Store, ConnectionsAreConfigured) {
  TempDir dir;
  auto store = Store::open(dir / "vorel.sqlite").value();
  auto pragmas = [](Connection& c) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> out;
    for (auto p : {"PRAGMA foreign_keys", "PRAGMA synchronous", "PRAGMA busy_timeout",
                   "PRAGMA cache_size", "PRAGMA temp_store"}) {
      VOREL_ASSIGN(auto v, c.query_one<int64_t>(p));
      out.push_back(v);
    }
    return out;
  };
  // Only the writer keeps its statement journals (and temporary tables) in memory.
  EXPECT_EQ(store.write(pragmas).value(), (std::vector<int64_t>{1, 1, 5000, -8000, 2}));
  EXPECT_EQ(store.read(pragmas).value(), (std::vector<int64_t>{1, 1, 5000, -2000, 0}));
}

TEST(Store, TheFullTextIndexMergesALittleEachCommitAndALevelWholeOnlyFarAboveThat) {
  TempDir dir;
  auto store = Store::open(dir / "vorel.sqlite").value();
  struct Case {
    const char* key;
    int64_t value;
  };
  const std::vector<Case> cases = {
      {"automerge", 64}, {"crisismerge", 128}, {"usermerge", 2}, {"hashsize", 33554432}};
  for (const auto& c : cases) {
    auto value = store.read([&](Connection& conn) {
      return conn.query_one<int64_t>("SELECT v FROM message_fts_config WHERE k = ?1",
                                     std::string_view(c.key));
    });
    ASSERT_TRUE(value) << c.key << ": " << value.error().text();
    EXPECT_EQ(*value, c.value) << c.key;
  }
}

// The sort indexes' text in the schema, in order; empty text for one that is missing.
std::vector<std::string> sort_index_text(const Store& store) {
  std::vector<std::string> out;
  for (const auto& index : schema::sort_indexes()) {
    auto sql = store.read([&](Connection& c) {
      return c.query_row<std::string>("SELECT sql FROM sqlite_schema WHERE name = ?1", index.name);
    });
    out.push_back(sql && *sql ? **sql : "");
  }
  return out;
}

TEST(Store, SortIndexesHeldOffComeBackAsTheMigrationMadeThemWhenLetGoOrReopened) {
  TempDir dir;
  const auto db = dir / "vorel.sqlite";
  auto store = Store::open(db).value();
  const auto made = sort_index_text(store);
  ASSERT_EQ(made.size(), 4u);
  for (const auto& sql : made) ASSERT_TRUE(sql.starts_with("CREATE INDEX mailbox_thread_s")) << sql;
  const std::vector<std::string> none(4);

  // Two loads at once: the indexes come back when the last lets go.
  ASSERT_TRUE(store.hold_sort_indexes());
  ASSERT_TRUE(store.hold_sort_indexes());
  EXPECT_EQ(sort_index_text(store), none);
  ASSERT_TRUE(store.release_sort_indexes());
  EXPECT_EQ(sort_index_text(store), none);
  ASSERT_TRUE(store.release_sort_indexes());
  EXPECT_EQ(sort_index_text(store), made);
  ASSERT_TRUE(store.release_sort_indexes());  // one too many changes nothing
  EXPECT_EQ(sort_index_text(store), made);

  // A load that never lets go, as when the program is stopped: the next open makes them.
  ASSERT_TRUE(store.hold_sort_indexes());
  // Opened beside the handle that holds them, which then closes without letting go.
  store = Store::open(db).value();
  EXPECT_EQ(sort_index_text(store), made);
  EXPECT_EQ(
      store.read([](Connection& c) { return c.query_one<std::string>("PRAGMA integrity_check"); })
          .value(),
      "ok");
}

TEST(Store, FailedMigrationLeavesThePreviousVersionAndRunsAgain) {
  TempDir dir;
  auto db = dir / "vorel.sqlite";
  // A stray table of the same name makes migration 7 fail.
  make_fixture(db, 6, [](Connection& c) {
    ASSERT_TRUE(c.execute_batch("CREATE TABLE trusted_sender (x)"));
  });
  auto failed = Store::open(db);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("database: ")) << failed.error().text();
  EXPECT_EQ(version_of(db), 6);
  {
    auto conn = Connection::open(db, SQLITE_OPEN_READWRITE).value();
    // Nothing of migration 8 onwards ran.
    EXPECT_FALSE(conn.query_row<int64_t>("SELECT imap_security FROM account").has_value());
    ASSERT_TRUE(conn.execute_batch("DROP TABLE trusted_sender"));
  }
  auto reopened = Store::open(db);
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(version_of(db), kSchemaVersion);
}

TEST(Store, NewerDatabaseOpensUnchanged) {
  for (int64_t v : {kSchemaVersion, kSchemaVersion + 1, int64_t{-1}}) {
    SCOPED_TRACE(v);
    TempDir dir;
    auto db = dir / "vorel.sqlite";
    {
      auto conn = Connection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
      ASSERT_TRUE(conn.execute_batch("PRAGMA user_version = " + std::to_string(v)));
    }
    auto store = Store::open(db);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(version_of(db), v);
    // No migration ran: the tables are not there.
    auto tables = store->read([](Connection& c) {
      return c.query_one<int64_t>("SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
    });
    EXPECT_EQ(tables.value(), 0);
  }
}

class StoreTest : public testing::StoreFixture {};

TEST_F(StoreTest, FailedWriteLeavesNoTrace) {
  auto failing = store_.write([](Connection& c) -> Result<int> {
    VOREL_TRY(c.execute("INSERT INTO vip (address) VALUES ('a@x')"));
    return std::unexpected(Error::not_found("account 9"));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), Error::not_found("account 9"));
  EXPECT_EQ(count("vip"), 0);

  auto throwing = store_.write([](Connection& c) -> Result<int> {
    (void)c.execute("INSERT INTO vip (address) VALUES ('a@x')");
    throw std::runtime_error("oops");
  });
  ASSERT_FALSE(throwing);
  EXPECT_EQ(throwing.error().kind(), Error::Kind::Other);
  EXPECT_EQ(count("vip"), 0);

  // The writer is usable afterwards, and a committed write is seen by every later read.
  ASSERT_TRUE(store_.write(
      [](Connection& c) { return c.execute("INSERT INTO vip (address) VALUES ('b@x')"); }));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(count("vip"), 1);
}

TEST_F(StoreTest, ReadersAreReadOnly) {
  auto r = store_.read(
      [](Connection& c) { return c.execute("INSERT INTO vip (address) VALUES ('a@x')"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("database: ")) << r.error().text();
}

TEST_F(StoreTest, StrictColumnReading) {
  auto r = store_.read(
      [](Connection& c) { return c.query_one<std::tuple<int64_t, std::string>>("SELECT 'x', 1"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("database: invalid column type text"))
      << r.error().text();
  auto range = store_.read([](Connection& c) { return c.query_one<uint16_t>("SELECT 70000"); });
  ASSERT_FALSE(range);
  auto bad_utf8 = store_.read(
      [](Connection& c) { return c.query_one<std::string>("SELECT CAST(x'ff' AS TEXT)"); });
  ASSERT_FALSE(bad_utf8);
  auto none = store_.read([](Connection& c) { return c.query_one<int64_t>("SELECT 1 WHERE 0"); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "database: query returned no rows");
}

TEST_F(StoreTest, FourReadsRunSideBySideAndMoreQueue) {
  std::atomic<int> inside = 0, most = 0;
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto long_read = [&] {
    return store_.read([&](Connection& c) -> Result<int64_t> {
      int now = ++inside;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      gate.wait();
      --inside;
      return c.query_one<int64_t>("SELECT 1");
    });
  };
  std::vector<std::future<Result<int64_t>>> reads;
  for (int i = 0; i < 6; ++i) reads.push_back(std::async(std::launch::async, long_read));
  while (inside < 4) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(inside.load(), 4);  // the fifth and sixth wait for a reader
  release.set_value();
  for (auto& r : reads) EXPECT_EQ(r.get().value(), 1);
  EXPECT_EQ(most.load(), 4);
}

// A read that finds every reader busy takes whichever is let go first: two reads held for long
// (as an agent's could be) never hold up a read that the other two readers can serve.
TEST_F(StoreTest, AWaitingReadTakesTheFirstReaderLetGo) {
  std::promise<void> long_release, short_release;
  auto long_gate = long_release.get_future().share();
  auto short_gate = short_release.get_future().share();
  std::atomic<int> inside = 0;
  auto held = [&](std::shared_future<void> gate) {
    return std::async(std::launch::async, [this, gate, &inside] {
      return store_.read([&](Connection& c) -> Result<int64_t> {
        ++inside;
        gate.wait();
        return c.query_one<int64_t>("SELECT 1");
      });
    });
  };
  std::vector<std::future<Result<int64_t>>> reads;
  // The long ones first, so that they hold the first readers.
  for (int i = 0; i < 2; ++i) reads.push_back(held(long_gate));
  while (inside < 2) std::this_thread::yield();
  for (int i = 0; i < 2; ++i) reads.push_back(held(short_gate));
  while (inside < 4) std::this_thread::yield();
  auto waiting = std::async(std::launch::async, [this] {
    return store_.read([](Connection& c) { return c.query_one<int64_t>("SELECT 2"); });
  });
  short_release.set_value();
  const bool served = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  long_release.set_value();
  ASSERT_TRUE(served) << "the read waited behind a reader held for long";
  EXPECT_EQ(waiting.get().value(), 2);
  for (auto& r : reads) EXPECT_EQ(r.get().value(), 1);
}

// A read given up before it begins never runs its closure; one given up while it runs is
// interrupted, and the reader serves the next read as before.
TEST_F(StoreTest, AStoppedReadNeverBeginsOrIsInterrupted) {
  asio::io_context io;
  asio::thread_pool pool(2);
  auto before = std::make_shared<std::atomic<bool>>(true);
  auto during = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ran = false, running = false;
  std::optional<Result<int64_t>> skipped, interrupted, after;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        skipped = co_await store_.read_async(
            pool,
            [&](Connection& c) {
              ran = true;
              return c.query_one<int64_t>("SELECT 1");
            },
            before);
        interrupted = co_await store_.read_async(
            pool,
            [&](Connection& c) {
              running = true;
              // Counts for minutes unless interrupted.
              return c.query_one<int64_t>(
                  "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n LIMIT "
                  "1000000000000) "
                  "SELECT count(*) FROM n");
            },
            during);
        after = co_await store_.read_async(
            pool, [](Connection& c) { return c.query_one<int64_t>("SELECT 3"); }, during);
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  while (!running) std::this_thread::yield();
  during->store(true);
  runner.join();
  pool.join();
  ASSERT_TRUE(skipped && interrupted && after);
  EXPECT_FALSE(ran);
  ASSERT_FALSE(*skipped);
  EXPECT_EQ(skipped->error().text(), "the read was stopped");
  ASSERT_FALSE(*interrupted);
  EXPECT_NE(interrupted->error().text().find("interrupt"), std::string::npos)
      << interrupted->error().text();
  ASSERT_FALSE(*after);
  // Without the stop the same readers read.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(store_.read([](Connection& c) { return c.query_one<int64_t>("SELECT 4"); }).value(),
              4);
}

TEST_F(StoreTest, AWriteSeesWhetherAnotherIsWaitingForTheWriter) {
  // Alone, and for reads, the writer is not wanted.
  EXPECT_FALSE(
      store_.write([&](Connection&) -> Result<bool> { return store_.writer_wanted(); }).value());
  std::promise<void> inside;
  auto first = std::async(std::launch::async, [&] {
    return store_.write([&](Connection&) -> Result<bool> {
      inside.set_value();
      // Until the second write is queued behind this one.
      for (int i = 0; i < 10000 && !store_.writer_wanted(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return store_.writer_wanted();
    });
  });
  inside.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    return store_.write([&](Connection&) -> Result<bool> { return store_.writer_wanted(); });
  });
  EXPECT_TRUE(first.get().value());
  // The second took the writer and stopped waiting; nobody else wants it.
  EXPECT_FALSE(second.get().value());
  EXPECT_FALSE(store_.writer_wanted());
}

// Writes from any thread, the blocking pool's too, run on the one thread the writer keeps.
TEST_F(StoreTest, EveryWriteRunsOnTheWritersOwnThread) {
  auto where = [](Connection&) -> Result<std::thread::id> { return std::this_thread::get_id(); };
  const std::thread::id writer = store_.write(where).value();
  EXPECT_NE(writer, std::this_thread::get_id());
  auto other = std::async(std::launch::async, [&] { return store_.write(where).value(); });
  EXPECT_EQ(other.get(), writer);
  asio::io_context io;
  asio::thread_pool pool(1);
  std::optional<Result<std::thread::id>> async;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { async = co_await store_.write_async(pool, where); },
      asio::detached);
  io.run();
  EXPECT_EQ(async->value(), writer);
  pool.join();
}

TEST_F(StoreTest, AsyncFormsRunOnTheBlockingPool) {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::optional<Result<int64_t>> written, read, crashed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        written = co_await store_.write_async(pool, [](Connection& c) -> Result<int64_t> {
          VOREL_TRY(c.execute("INSERT INTO vip (address) VALUES ('a@x')"));
          return c.last_insert_rowid();
        });
        read = co_await store_.read_async(
            pool, [](Connection& c) { return c.query_one<int64_t>("SELECT count(*) FROM vip"); });
        crashed = co_await runtime::run_blocking(
            pool, []() -> Result<int64_t> { throw std::runtime_error("crash"); });
      },
      asio::detached);
  io.run();
  pool.join();
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(read->value(), 1);
  ASSERT_FALSE(*crashed);
  EXPECT_TRUE(crashed->error().text().starts_with("background task failed: "))
      << crashed->error().text();
}

// A closure that throws on the blocking pool fails its task with the exception's text; the write
// leaves nothing behind and the store goes on working.
TEST_F(StoreTest, AThrowingClosureFailsItsBackgroundTask) {
  auto boom = [](Connection& c) -> Result<int64_t> {
    VOREL_TRY(c.execute("INSERT INTO vip (address) VALUES ('a@x')"));
    throw std::runtime_error("boom");
  };
  auto reads = [](Connection&) -> Result<int64_t> { throw std::runtime_error("boom"); };
  asio::io_context io;
  asio::thread_pool pool(1);
  std::optional<Result<int64_t>> written, read;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        written = co_await store_.write_async(pool, boom);
        read = co_await store_.read_async(pool, reads);
      },
      asio::detached);
  io.run();
  for (const auto* r : {&written, &read}) {
    ASSERT_TRUE(r->has_value());
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().kind(), Error::Kind::Other);
    EXPECT_EQ((*r)->error().text(), "background task failed: boom");
  }
  EXPECT_EQ(count("vip"), 0);
  auto again = store_.write(
      [](Connection& c) { return c.execute("INSERT INTO vip (address) VALUES ('b@x')"); });
  EXPECT_TRUE(again) << again.error().text();
  EXPECT_EQ(count("vip"), 1);
  pool.join();
}

// Mixed reads and writes from 8 threads; run under ThreadSanitizer by ./test.
TEST_F(StoreTest, ConcurrentReadsAndWrites) {
  constexpr int kThreads = 8, kRounds = 60;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          auto w = store_.write([&](Connection& c) -> Result<void> {
            VOREL_TRY(c.execute("INSERT INTO snippet (name, body) VALUES (?1, ?2)",
                                "t" + std::to_string(t), i));
            if (i % 7 == 0) return std::unexpected(Error::other("rolled back"));
            return {};
          });
          if (!w && w.error().detail() != "rolled back") ++failures;
        } else {
          auto r = store_.read(
              [](Connection& c) { return c.query_one<int64_t>("SELECT count(*) FROM snippet"); });
          if (!r) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  int64_t expected = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i)
      if ((i + t) % 3 == 0 && i % 7 != 0) ++expected;
  EXPECT_EQ(count("snippet"), expected);
}

}  // namespace
}  // namespace vorel::store
