// Feeds arbitrary text to the search language, then runs what parses as a list page and a count
// over a small store: no text may crash, and no parsed query may produce SQL that SQLite refuses.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/data/store/db/store.h"
#include "core/data/store/search/lists.h"
#include "core/data/store/search/query.h"

namespace {

// A small store in a folder of its own, removed when the fuzzer exits.
struct Fixture {
  std::filesystem::path dir;
  std::optional<vorel::store::Store> store;

  Fixture()
      : dir(std::filesystem::temp_directory_path() /
            ("vorel-search-fuzz-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir);
    store = vorel::store::Store::open(dir / "vorel.sqlite").value();
    auto seeded = store->write([](vorel::store::Connection& c) {
      return c.execute_batch(
          "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
          "(1, 'gmail', 'me@example.com', 'me', 'r', 0);"
          "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
          "(1, 1, 'INBOX', 'Inbox', 'inbox'), (2, 1, '[Gmail]/All Mail', 'All Mail', 'all'),"
          "(3, 1, 'Work', 'Work', NULL);"
          "INSERT INTO thread (id, account_id) VALUES (1, 1);"
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_addr, subject) "
          "VALUES (1782579200000000, 1, 'a', 1, 1700000000, 'ann@example.com', 'Budget');"
          "INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (1, "
          "1782579200000000, 1);"
          "INSERT INTO message_fts (rowid, subject, sender, recipients, body) VALUES "
          "(1782579200000000, 'Budget', 'Ann ann@example.com', ' ', 'numbers');");
    });
    if (!seeded) __builtin_trap();
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() {
    store.reset();  // closed before its files go
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

vorel::store::Store& fixture() {
  static Fixture f;
  return *f.store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = vorel::search::query::parse(text);
  if (!query) {
    if (query.error().kind() != vorel::Error::Kind::InvalidQuery) __builtin_trap();
    return 0;
  }
  auto& store = fixture();
  auto run = store.read([&](vorel::store::Connection& c) -> vorel::Result<uint32_t> {
    VOREL_TRY(vorel::search::query_page(c, *query, 0, "UTC", 0, 10));
    return vorel::search::query_count(c, *query, 0, "UTC");
  });
  // A bad user text is an invalid-query error; anything else means the plan wrote bad SQL.
  if (!run && run.error().kind() != vorel::Error::Kind::InvalidQuery) __builtin_trap();
  return 0;
}
