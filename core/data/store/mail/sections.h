// The user's small lists: split-inbox sections, VIP senders, senders trusted with remote images,
// snippets, and the snoozes of threads asleep in an account's Snoozed mailbox. Also the one
// question mixing snoozes and reply reminders: when an account worker must wake next.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::store::sections {

// One split-inbox tab: a saved query in the search language.
struct Section {
  int64_t id = 0;
  std::string name;
  std::string query;
  bool operator==(const Section&) const = default;
};

// A reusable text; id 0 marks one that was never saved.
struct Snippet {
  int64_t id = 0;
  std::string name;
  std::string body;
  bool operator==(const Snippet&) const = default;
};

// A sleeping thread as the snoozed list shows it; subject is that of its newest message.
struct Snoozed {
  model::ThreadId thread_id;
  model::AccountId account_id;
  int64_t wake_at = 0;
  std::optional<std::string> subject;
  bool operator==(const Snoozed&) const = default;
};

// Every section in tab order (position, then id).
Result<std::vector<Section>> sections(Connection& conn);
// Replaces every section with the given (name, query) pairs, numbered 1, 2, ... in list order.
// Stops at the first failing insert; the caller's transaction undoes the partial replacement.
Result<void> set_sections(Connection& conn,
                          std::span<const std::pair<std::string, std::string>> list);

// Addresses are trimmed of white space at both ends; matching ignores ASCII case (the column's
// collation), and the stored form is the one inserted first.
Result<std::vector<std::string>> vips(Connection& conn);
Result<bool> is_vip(Connection& conn, std::string_view address);
// Adding a present address or removing an absent one changes nothing and succeeds.
Result<void> set_vip(Connection& conn, std::string_view address, bool vip);
Result<bool> is_sender_trusted(Connection& conn, std::string_view address);
Result<void> set_sender_trusted(Connection& conn, std::string_view address, bool trusted);

// Every snippet by name without regard to ASCII case, then by id.
Result<std::vector<Snippet>> snippets(Connection& conn);
// Stores the snippet with its name trimmed and returns its id: a new id for id 0, otherwise the
// given id, even when no row has it (then nothing changes).
Result<int64_t> save_snippet(Connection& conn, const Snippet& snippet);
Result<void> delete_snippet(Connection& conn, int64_t id);

// Sleeping snoozes, of every account, whose thread is still in its Snoozed mailbox; soonest
// first.
Result<std::vector<Snoozed>> snoozed(Connection& conn);
// (snooze id, thread) of the account's sleeping snoozes with wake_at at or before now, whether
// or not the thread is still in the Snoozed mailbox.
Result<std::vector<std::pair<int64_t, model::ThreadId>>> due_snoozes(Connection& conn,
                                                                     model::AccountId account,
                                                                     int64_t now);
// Whether any message of the snooze's thread is still in its account's Snoozed mailbox. An id
// with no snooze row fails with "query returned no rows".
Result<bool> snooze_holds(Connection& conn, int64_t snooze_id);
Result<void> snooze_woken(Connection& conn, int64_t snooze_id);
// The earliest of the account's sleeping snoozes (even past ones) and its unfired reminders
// still in the future at `now` (unix seconds); absent when there is neither.
Result<std::optional<int64_t>> next_wake(Connection& conn, model::AccountId account, int64_t now);

}  // namespace vorel::store::sections
