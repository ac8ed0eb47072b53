// The message list's methods: its length, pages, runs of thread ids and positions, all slices of
// the one cached order, and badge counts, which never touch it.
#include "bridge/mail/lists.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "bridge/core.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/invitations/invitations.h"
#include "core/data/store/search/query.h"
#include "core/data/store/search/rows.h"

namespace vorel::bridge {

namespace {

using Entries = std::vector<search::ListEntry>;

// The switch names every key it knows and has no default; a value outside them falls through to
// the date order.
search::SortKey core_key(SortKey key) {
  switch (key) {
    case SortKey::Date:
      return search::SortKey::Date;
    case SortKey::Sender:
      return search::SortKey::Sender;
    case SortKey::Subject:
      return search::SortKey::Subject;
  }
  return search::SortKey::Date;
}

// Positions [min(offset, n), min(offset + limit, n)); 64-bit, so the sum cannot wrap.
std::pair<size_t, size_t> run_of(size_t n, uint32_t offset, uint32_t limit) {
  // With 4 threads, offset 2 and limit 4294967295 give [2, 4), and offset 9 gives [4, 4), an empty
  // run. Clamping begin first keeps begin <= end, so callers may subtract without a check.
  const uint64_t begin = std::min<uint64_t>(offset, n);
  const uint64_t end = std::min<uint64_t>(begin + limit, n);
  return {static_cast<size_t>(begin), static_cast<size_t>(end)};
}

// The four replies fold into one Answered state that carries the response, while Unanswered,
// Cancelled and Plain stay states of their own. No invitation stays nullopt.
std::optional<InvitationState> invitation_of(
    const std::optional<store::invitations::InvitationState>& state) {
  using S = store::invitations::InvitationState;
  if (!state) return std::nullopt;
  switch (*state) {
    case S::Unanswered:
      return InvitationState{InvitationState::Unanswered{}};
    case S::Accepted:
      return InvitationState{InvitationState::Answered{EventResponse::Accepted}};
    case S::Tentative:
      return InvitationState{InvitationState::Answered{EventResponse::Tentative}};
    case S::Declined:
      return InvitationState{InvitationState::Answered{EventResponse::Declined}};
    case S::Delegated:
      return InvitationState{InvitationState::Answered{EventResponse::Delegated}};
    case S::Cancelled:
      return InvitationState{InvitationState::Cancelled{}};
    case S::Plain:
      return InvitationState{InvitationState::Plain{}};
  }
  return std::nullopt;
}

// The fields are filled by position, so this list must follow the declaration order of ThreadRow:
// two neighbours of the same type, such as the names or the counts, could be swapped without a
// compile error.
ThreadRow row_of(search::ThreadRow row) {
  return ThreadRow{row.thread_id.value,
                   row.message_id.value,
                   row.account_id.value,
                   row.date,
                   std::move(row.from_name),
                   std::move(row.from_addr),
                   std::move(row.subject),
                   std::move(row.snippet),
                   row.message_count,
                   row.unread_count,
                   row.flagged,
                   row.has_attachments,
                   row.vip,
                   row.needs_reply,
                   invitation_of(row.invitation)};
}

}  // namespace

// Answers from order_ when it fits, otherwise computes the list and replaces it. The caller gets a
// shared pointer to a const list, so it can go on slicing after the lock is released, even if
// another call replaces or drops the order meanwhile.
std::expected<std::shared_ptr<const Entries>, CoreError> Core::order(const std::string& query,
                                                                     search::SortKey key,
                                                                     bool reversed) {
  // Held through the store read: list calls, the event sink and the refresh timer wait for an
  // order being computed rather than see one that is already stale.
  std::lock_guard lock(order_mutex_);
  const int64_t at = now();
  // serves() checks text and expiry but not the sort, so key and direction are compared here.
  if (order_ && order_->serves(query, at) && order_->key == key && order_->reversed == reversed)
    return order_->threads;
  // A query that does not parse returns before order_ is touched, so the cached order of the
  // previous list survives.
  auto parsed = search::query::parse(query);
  if (!parsed) return std::unexpected(to_core_error(parsed.error()));
  const std::string zone = calendar::tz::here();
  struct Read {
    std::optional<int64_t> expires;
    Entries threads;
  };
  // The expiry and the entries are worked out for the same moment and zone; with two clock
  // readings, a change falling between them could be missed.
  auto read = vorel_->store().read([&](store::Connection& c) -> Result<Read> {
    VOREL_ASSIGN(auto expires, store::invitations::next_invitation_change(c, at, zone));
    VOREL_ASSIGN(auto threads, search::query_order(c, *parsed, at, zone, reversed, key));
    return Read{expires, std::move(threads)};
  });
  if (!read) return std::unexpected(to_core_error(read.error()));
  auto threads = std::make_shared<const Entries>(std::move(read->threads));
  order_ = std::make_shared<Order>(Order{read->expires, query, threads, key, reversed});
  // Runs with order_mutex_ still held. Without a coming change there is no expiry and nothing to
  // schedule.
  if (read->expires) refresh_at(*read->expires);
  return threads;
}

// Updates the cached order for the threads given instead of searching again. An empty list names
// nothing to patch, so the order is dropped; every failure below does the same, and the next
// order() call then computes it afresh.
void Core::patch_order(const std::vector<model::ThreadId>& threads) {
  std::lock_guard lock(order_mutex_);
  if (!order_) return;
  if (threads.empty()) {
    order_.reset();
    return;
  }
  // The order keeps the query it was made for; one that no longer parses is read again.
  auto parsed = search::query::parse(order_->query);
  if (!parsed) {
    order_.reset();
    return;
  }
  const int64_t at = now();
  const std::string zone = calendar::tz::here();
  // A reference into order_, so order_ must stay in place while old is used. The assignment at the
  // end is fine because the new Order has copied what it needs before the old one is let go.
  const Order& old = *order_;
  struct Patched {
    std::optional<int64_t> expires;
    std::optional<Entries> order;
  };
  // The expiry is read again too, since the change may have moved the next invitation moment.
  auto read = vorel_->store().read([&](store::Connection& c) -> Result<Patched> {
    VOREL_ASSIGN(auto expires, store::invitations::next_invitation_change(c, at, zone));
    VOREL_ASSIGN(auto order, search::patch_order(c, *parsed, at, zone, old.reversed, old.key,
                                                 *old.threads, threads));
    return Patched{expires, std::move(order)};
  });
  // Two cases end here: the read failed, or it succeeded without yielding a patched order.
  if (!read || !read->order) {
    order_.reset();
    return;
  }
  // A new list, not an edit of the old one: a caller of order() may still be reading that without
  // the lock.
  auto patched = std::make_shared<const Entries>(std::move(*read->order));
  order_ = std::make_shared<Order>(Order{read->expires, old.query, patched, old.key, old.reversed});
  if (read->expires) refresh_at(*read->expires);
}

std::expected<uint32_t, CoreError> Core::list_count(std::string query, ListSort sort) {
  auto threads = order(query, core_key(sort.key), sort.reversed);
  if (!threads) return std::unexpected(std::move(threads).error());
  return static_cast<uint32_t>((*threads)->size());
}

// Only the rows of the requested run are read in full; the order supplies which threads they are
// and the message that stands for each.
std::expected<std::vector<ThreadRow>, CoreError> Core::query_page(std::string query, ListSort sort,
                                                                  uint32_t offset, uint32_t limit) {
  auto threads = order(query, core_key(sort.key), sort.reversed);
  if (!threads) return std::unexpected(std::move(threads).error());
  const auto [begin, end] = run_of((*threads)->size(), offset, limit);
  if (begin == end) return std::vector<ThreadRow>{};
  // The span points into the list that threads owns, so threads has to outlive the store read
  // below.
  std::span<const search::ListEntry> run((*threads)->data() + begin, end - begin);
  const int64_t at = now();
  const std::string zone = calendar::tz::here();
  auto rows = vorel_->store().read(
      [&](store::Connection& c) { return search::thread_rows(c, run, at, zone); });
  if (!rows) return std::unexpected(to_core_error(rows.error()));
  std::vector<ThreadRow> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(row_of(std::move(row)));
  return out;
}

std::expected<std::vector<int64_t>, CoreError> Core::list_thread_ids(std::string query,
                                                                     ListSort sort, uint32_t offset,
                                                                     uint32_t limit) {
  auto threads = order(query, core_key(sort.key), sort.reversed);
  if (!threads) return std::unexpected(std::move(threads).error());
  const auto [begin, end] = run_of((*threads)->size(), offset, limit);
  std::vector<int64_t> out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) out.push_back((**threads)[i].thread_id.value);
  return out;
}

// Positions come out ascending, not in the order asked for. For the list 3, 5, 4, 1 the ids {1,
// 99, 3, 1} give {0, 3}: the repeat collapses in the set and the unknown id is skipped.
std::expected<std::vector<uint32_t>, CoreError> Core::list_positions(
    std::string query, ListSort sort, std::vector<int64_t> thread_ids) {
  std::unordered_set<int64_t> wanted(thread_ids.begin(), thread_ids.end());
  auto threads = order(query, core_key(sort.key), sort.reversed);
  if (!threads) return std::unexpected(std::move(threads).error());
  std::vector<uint32_t> out;
  // Checked only after order(), so an invalid query is an error even when no ids are given.
  if (wanted.empty()) return out;
  const Entries& list = **threads;
  for (size_t i = 0; i < list.size(); ++i)
    if (wanted.contains(list[i].thread_id.value)) out.push_back(static_cast<uint32_t>(i));
  return out;
}

// Takes no sort, because the length is the same in each; a cached order in any sort can answer.
std::expected<uint32_t, CoreError> Core::query_count(std::string query) {
  const int64_t at = now();
  {
    // The lock covers only this look at the cache. Parsing and counting happen outside it, so a
    // slow badge count does not hold up the list calls.
    std::lock_guard lock(order_mutex_);
    if (order_ && order_->serves(query, at)) return static_cast<uint32_t>(order_->threads->size());
  }
  auto parsed = search::query::parse(query);
  if (!parsed) return std::unexpected(to_core_error(parsed.error()));
  const std::string zone = calendar::tz::here();
  // The result is not kept: storing it would push out the order of the list on screen.
  auto count = vorel_->store().read(
      [&](store::Connection& c) { return search::query_count(c, *parsed, at, zone); });
  if (!count) return std::unexpected(to_core_error(count.error()));
  return *count;
}

}  // namespace vorel::bridge
