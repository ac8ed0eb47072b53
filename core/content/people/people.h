// Address suggestions for recipient fields: an in-memory index of the people the user writes to,
// built from the store in one pass and then asked on every keystroke without touching the
// database. Suggester keeps one index fresh, rebuilding it on a plain thread when it has aged
// while answering from the old one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/base/runtime/clock.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/db/store.h"

namespace vorel::people {

// One person of the address book, or one recipient read from a field.
struct Contact {
  std::string name;  // empty when none is known
  std::string address;
  bool operator==(const Contact&) const = default;
};

// One address of the index.
struct Entry {
  std::string name;                // the display name to show; empty when none is known
  std::string address;             // trimmed, in the letter case it was first met in
  std::vector<std::string> words;  // folded words a typed term may begin
  std::string folded_address;
  std::map<model::AccountId, double> by_account;  // the part of the score earned per account
  int64_t name_at = INT64_MIN;                    // the date of the occurrence that gave `name`
  double score = 0;
  bool operator==(const Entry&) const = default;
};

// One suggestion.
struct Person {
  std::string name;
  std::string address;
  bool operator==(const Person&) const = default;
};

// The built index, highest score first. Immutable once built; any number of threads may ask it.
struct People {
  std::vector<Entry> entries;

  // Reads the accounts, forgotten addresses, sent and answered mail on conn (reads only) and
  // ranks every address met; `now` is unix seconds. Fails with the database error of a query.
  static Result<People> build(store::Connection& conn, int64_t now,
                              std::span<const Contact> address_book);

  // At most `limit` people matching what was typed, best first. Every typed word must begin a
  // word of the entry, or the whole typed text must begin its address. Mail through `account`
  // counts twice; addresses in `excluded` (any letter case) are left out. Blank text gives none.
  std::vector<Person> suggest(std::string_view typed, std::optional<model::AccountId> account,
                              std::span<const std::string> excluded, std::size_t limit) const;
};

// Records the address (trimmed) as forgotten at `now`, or moves the time of an earlier forget
// forward. Run inside a write transaction; fails with the database error.
Result<void> forget(store::Connection& conn, std::string_view address, int64_t now);

// The people of the desktop's address book, when the user allows it. The platform layer over
// vCard files or the Evolution address book implements it (it comes with the platform code).
// Called once per index build, on the thread asking for suggestions.
class AddressBook {
 public:
  virtual ~AddressBook() = default;
  // Every person; an empty list leaves the address book out of the ranking.
  virtual std::vector<Contact> contacts() const = 0;
};

// Keeps one index and hands out suggestions from it. The first call builds on the caller's
// thread; once the index is kRebuildAfter old or marked stale, the next call starts a rebuild on a
// plain thread and answers from the old index meanwhile. Thread-safe; the lock is never held
// while building.
class Suggester {
 public:
  static constexpr std::chrono::seconds kRebuildAfter{120};
  static constexpr std::size_t kLimit = 6;

  // address_book may be null for none. The clock gives unix seconds for the ranking and a
  // steady instant for the index age.
  Suggester(store::Store store, std::shared_ptr<const AddressBook> address_book,
            std::shared_ptr<const runtime::Clock> clock = runtime::system_clock());
  // Waits for a rebuild in progress.
  ~Suggester();
  Suggester(const Suggester&) = delete;
  Suggester& operator=(const Suggester&) = delete;

  // Suggestions for typed text; `excluded` holds the addresses already in the recipient fields.
  // Fails only when there is no index yet and building one fails.
  Result<std::vector<Person>> suggest(std::string_view typed,
                                      std::optional<model::AccountId> account,
                                      std::span<const std::string> excluded);

  // Forgets the address in one write transaction and drops the index, so that the next call
  // builds afresh; a rebuild already running is not kept.
  Result<void> forget(std::string_view address);

  // Makes the next call rebuild: after mail was sent or the address book changed.
  void mark_stale();

  // Waits until no rebuild runs; for tests and for shutting down.
  void wait_idle();

 private:
  int64_t unix_now() const;
  // Builds on the calling thread; the address book is read here.
  Result<std::shared_ptr<const People>> build_now() const;
  void rebuild_in_background(uint64_t epoch);

  store::Store store_;
  std::shared_ptr<const AddressBook> address_book_;
  std::shared_ptr<const runtime::Clock> clock_;

  std::mutex mutex_;
  std::shared_ptr<const People> index_;
  std::chrono::steady_clock::time_point built_at_;
  // Counts drops of the index: a rebuild started before a drop must not bring the index back.
  uint64_t epoch_ = 0;
  bool rebuilding_ = false;
  bool stale_while_rebuilding_ = false;  // marked stale after the running rebuild began
  std::condition_variable idle_;
  std::thread worker_;
};

}  // namespace vorel::people
