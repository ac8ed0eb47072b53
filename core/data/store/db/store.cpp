// Opening the store, its connection settings, migrations and the choice of reader.
#include "core/data/store/db/store.h"

#include <pthread.h>

#include <condition_variable>
#include <optional>
#include <thread>

#include "core/data/store/db/schema.h"

namespace vorel::store {

namespace {

constexpr int kWriterFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kReaderFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

Result<int64_t> user_version(Connection& conn) {
  return conn.query_one<int64_t>("PRAGMA user_version");
}

// Index tuning kept in the full-text table's own settings. Mail arrives in batches of
// thousands: a larger in-memory buffer and merging only once 64 segments pile up cut the
// indexing work per message, at a small cost to match speed. That cost is taken back at idle
// times by merge_text_index, which merges any level holding two segments: a walk over a long
// match list pays for every segment it reads. The merges run a little with each commit; only a
// level that reaches 'crisismerge' segments is merged whole in one commit, so that stays well
// above 'automerge': at 16 each, one commit of a 100,000-message download held the writer for
// seconds merging half the index. Left alone in a database this program's schema does not
// describe.
Result<void> tune_index(Connection& conn) {
  VOREL_ASSIGN(int64_t v, user_version(conn));
  if (v != kSchemaVersion) return {};
  VOREL_ASSIGN(auto table,
               conn.query_row<int64_t>("SELECT 1 FROM sqlite_schema WHERE name = 'message_fts'"));
  if (!table) return {};
  return conn.execute_batch(
      "INSERT INTO message_fts (message_fts, rank) VALUES ('automerge', 64);"
      "INSERT INTO message_fts (message_fts, rank) VALUES ('crisismerge', 128);"
      "INSERT INTO message_fts (message_fts, rank) VALUES ('hashsize', 33554432);"
      "INSERT INTO message_fts (message_fts, rank) VALUES ('usermerge', 2);");
}

// Makes the list's sort indexes that are missing, with the text of the migration that made them.
// Left alone in a database this program's schema does not describe.
Result<void> make_sort_indexes(Connection& conn) {
  VOREL_ASSIGN(auto table, conn.query_row<int64_t>(
                               "SELECT 1 FROM sqlite_schema WHERE name = 'mailbox_thread'"));
  if (!table) return {};
  for (const auto& index : schema::sort_indexes())
    VOREL_TRY(conn.execute_batch("CREATE INDEX IF NOT EXISTS " + std::string(index.definition)));
  return {};
}

// The write-ahead log's size, in pages, past which the checkpointer is asked to copy it into
// the database, and past which the writer copies what is left itself after a commit, so that the
// log stays bounded when the checkpointer cannot keep up. Each copy writes once more every page
// the commits since the last one touched: at SQLite's own 1,000 pages a first sync copied nearly
// every commit's pages, among them the same index pages commit after commit: a quarter more
// than at 8,000 (32 MiB of log), and a first sync wrote a tenth more in all at 8,000 than at
// 16,000 (64 MiB), mostly full-text pages that a merge frees and later segments take again. Only
// the writer's copy starts the log again, and it waits for the disk inside a commit: a long sync
// that met it every 10,000 pages lost a sixth of its header time to it, so it comes at about
// 120 MiB of log.
constexpr int kCheckpointPages = 16000;
constexpr int kWriterCheckpointPages = 30000;

}  // namespace

namespace detail {

// Copies the log into the database, which waits for the disk twice, on a connection and thread
// of its own: the writer's commits go on meanwhile. Passive, as SQLite's own checkpoint after a
// commit is: it copies what no reader still needs and never waits for readers or the writer. A
// failed copy leaves the log for the next one.
struct Checkpointer {
  explicit Checkpointer(Connection c) : conn(std::move(c)), thread([this] { run(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    thread.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  void ask() {
    {
      std::lock_guard lock(mutex);
      wanted = true;
    }
    wake.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return wanted || stopping; });
      if (stopping) return;
      wanted = false;
      lock.unlock();
      (void)sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
      lock.lock();
    }
  }

  Connection conn;
  std::mutex mutex;
  std::condition_variable wake;
  bool wanted = false;
  bool stopping = false;
  std::thread thread;  // last: it starts once the rest is ready
};

namespace {

// Called after each of the writer's commits with the log's size in pages; takes the place of
// SQLite's checkpoint after a commit.
int after_commit(void* checkpointer, sqlite3* db, const char* schema, int pages) {
  if (pages >= kWriterCheckpointPages)
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  else if (pages >= kCheckpointPages)
    static_cast<Checkpointer*>(checkpointer)->ask();
  return SQLITE_OK;
}

// Gives the writer a checkpointer of its own on a second connection to path. The writer's
// connection owns it, so it stops when the writer closes, before the writer's last checkpoint.
Result<void> start_checkpointer(Connection& writer, const std::filesystem::path& path) {
  VOREL_ASSIGN(auto conn, Connection::open(path, kWriterFlags & ~SQLITE_OPEN_CREATE));
  VOREL_TRY(configure(conn, 500));
  VOREL_TRY(conn.execute_batch("PRAGMA mmap_size = 0"));  // as the writer's, for the same reason
  auto* checkpointer = new Checkpointer(std::move(conn));
  // On failure SQLite calls the destructor itself.
  int rc = sqlite3_set_clientdata(writer.raw(), "vorel_checkpointer", checkpointer,
                                  [](void* p) { delete static_cast<Checkpointer*>(p); });
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(writer.raw(), rc));
  sqlite3_wal_hook(writer.raw(), after_commit, checkpointer);
  return {};
}

}  // namespace

ReaderLease::~ReaderLease() {
  if (!lock_.owns_lock()) return;  // moved from
  lock_.unlock();
  // Taken and dropped so that a waiter between its last look and its wait cannot miss this.
  { std::lock_guard freed(state_.freed_mutex); }
  state_.freed.notify_one();
}

namespace {

// A free reader, not poisoned if one such is free.
std::optional<ReaderLease> try_reader(State& s) {
  for (bool poisoned_too : {false, true}) {
    for (auto& r : s.readers) {
      std::unique_lock lock(r->mutex, std::try_to_lock);
      if (!lock.owns_lock()) continue;
      if (r->poisoned && !poisoned_too) continue;
      return std::optional<ReaderLease>(std::in_place, s, *r, std::move(lock));
    }
  }
  return std::nullopt;
}

int stop_check(void* stop) { return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0; }

}  // namespace

ReaderLease take_reader(State& s) {
  if (auto lease = try_reader(s)) return std::move(*lease);
  // All busy: wait for whichever reader is let go first. A read held for long on one reader
  // (an agent's, the AI's) then delays no read that another reader could serve.
  std::unique_lock wait(s.freed_mutex);
  for (;;) {
    if (auto lease = try_reader(s)) return std::move(*lease);
    s.freed.wait(wait);
  }
}

void stop_when(Connection& conn, const std::atomic<bool>* stop) {
  if (stop == nullptr) {
    sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr);
    return;
  }
  // Every thousand virtual machine steps: far below a millisecond.
  sqlite3_progress_handler(conn.raw(), 1000, stop_check,
                           const_cast<void*>(static_cast<const void*>(stop)));
}

Error read_stopped() { return Error::other("the read was stopped"); }

Error closure_threw(const std::exception* e) {
  return Error::other(std::string("internal failure: ") + (e ? e->what() : "unknown exception"));
}

void rollback_if_open(Connection& conn) {
  if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
}

Result<void> commit(Connection& conn) {
  auto done = conn.execute_batch("COMMIT");
  if (!done) rollback_if_open(conn);
  return done;
}

}  // namespace detail

Result<void> configure(Connection& conn, int64_t cache_kib) {
  // Each pragma is its own statement so that the first failure stops the rest.
  const std::string pragmas[] = {
      "PRAGMA foreign_keys = ON",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA busy_timeout = 5000",
      "PRAGMA mmap_size = 2147483648",
      "PRAGMA cache_size = " + std::to_string(-cache_kib),
  };
  for (const auto& p : pragmas) VOREL_TRY(conn.execute_batch(p));
  return {};
}

Result<void> migrate(Connection& conn, std::span<const std::string_view> scripts) {
  VOREL_ASSIGN(int64_t v, user_version(conn));
  const auto target = static_cast<uint64_t>(scripts.size());
  // A newer program's database (or a negative version, read unsigned) is used as it is.
  if (static_cast<uint64_t>(v) >= target) return {};
  for (uint64_t k = static_cast<uint64_t>(v) + 1; k <= target; ++k) {
    auto step = [&]() -> Result<void> {
      VOREL_TRY(conn.execute_batch("BEGIN DEFERRED"));
      VOREL_TRY(conn.execute_batch(scripts[k - 1]));
      VOREL_TRY(conn.execute_batch("PRAGMA user_version = " + std::to_string(k)));
      return conn.execute_batch("COMMIT");
    };
    if (auto done = step(); !done) {
      detail::rollback_if_open(conn);
      return done;
    }
  }
  return {};
}

Result<Store> Store::open(const std::filesystem::path& path) {
  return open_with(path, schema::migrations());
}

Result<Store> Store::open_with(const std::filesystem::path& path,
                               std::span<const std::string_view> scripts) {
  VOREL_ASSIGN(auto writer, Connection::open(path, kWriterFlags));
  VOREL_TRY(configure(writer, 8000));
  // The writer reads pages into its own cache too. Mapped, every page a long sync touched stayed
  // in the process's memory: at 100,000 messages the map alone held over 100 MiB, most of the
  // sync's peak, where the system's file cache keeps the same pages outside it.
  VOREL_TRY(writer.execute_batch("PRAGMA mmap_size = 0"));
  VOREL_TRY(writer.query_one<std::string>("PRAGMA journal_mode = WAL"));
  VOREL_TRY(migrate(writer, scripts));
  VOREL_TRY(tune_index(writer));
  // A bulk load that stopped before letting go left the sort indexes off.
  VOREL_ASSIGN(int64_t version, user_version(writer));
  if (version == kSchemaVersion) VOREL_TRY(make_sort_indexes(writer));
  // Statement journals in memory, in small chunks. On disk, a journal that once passes 64 KiB
  // stays a file until its transaction ends, and every later statement of a sync's batch paid a
  // system call for each page it journalled (a new message's link fires triggers that touch
  // several indexes). Set after the migrations, whose statements may journal most of the file.
  VOREL_TRY(writer.execute_batch("PRAGMA temp_store = MEMORY"));

  auto state = std::make_shared<detail::State>();
  for (auto& r : state->readers) {
    VOREL_ASSIGN(auto reader, Connection::open(path, kReaderFlags));
    VOREL_TRY(configure(reader, 2000));
    // Readers read pages with plain reads, not the memory map: once another connection has
    // committed, a reader drops its map along with its cache, and faulting a large read's pages
    // back in costs several times reading them (a count over 100,000 matches right after a
    // commit: about 50 ms mapped, 19 ms read).
    VOREL_TRY(reader.execute_batch("PRAGMA mmap_size = 0"));
    r = std::make_unique<detail::Slot>(std::move(reader));
  }
  VOREL_TRY(detail::start_checkpointer(writer, path));
  state->writer = std::make_unique<detail::Slot>(std::move(writer));
  state->writer_thread = std::make_unique<asio::thread_pool>(1);
  asio::post(*state->writer_thread, [] { pthread_setname_np(pthread_self(), "vorel-writer"); });
  return Store(std::move(state));
}

Result<void> Store::hold_sort_indexes() const {
  std::lock_guard lock(state_->sort_holds_mutex);
  if (state_->sort_holds == 0) {
    auto dropped = write([](Connection& c) -> Result<void> {
      VOREL_ASSIGN(int64_t v, user_version(c));
      if (v != kSchemaVersion) return {};
      for (const auto& index : schema::sort_indexes())
        VOREL_TRY(c.execute_batch("DROP INDEX IF EXISTS " + std::string(index.name)));
      return {};
    });
    if (!dropped) return dropped;
  }
  ++state_->sort_holds;
  return {};
}

Result<void> Store::release_sort_indexes() const {
  std::lock_guard lock(state_->sort_holds_mutex);
  if (state_->sort_holds == 0) return {};
  if (state_->sort_holds == 1) {
    auto made = write([](Connection& c) -> Result<void> {
      VOREL_ASSIGN(int64_t v, user_version(c));
      if (v != kSchemaVersion) return {};
      return make_sort_indexes(c);
    });
    if (!made) return made;
  }
  --state_->sort_holds;
  return {};
}

}  // namespace vorel::store
