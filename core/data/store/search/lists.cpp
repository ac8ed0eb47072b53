// List orders, pages, counts and message lists over planned queries, and the reminder rule that
// brings threads back into inbox lists.
#include "core/data/store/search/lists.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/base/text/unicode.h"
#include "core/data/store/db/sort_keys.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/reminders.h"
#include "core/data/store/search/plan.h"

namespace vorel::search {

namespace {

constexpr std::string_view kKeyColumns = ", m.from_name, m.from_addr, m.subject";

}  // namespace

const std::string_view kThreadMapStatement =
    "SELECT id, thread_id FROM message INDEXED BY message_id_thread ORDER BY id";
const std::string_view kThreadOfStatement =
    "SELECT thread_id FROM message INDEXED BY message_id_thread WHERE id = ?1";
const std::string_view kWalkFunction = "vorel_count_match";
const std::string_view kPhraseFunction = "vorel_count_phrase";

namespace {

// The indexes that hold a few of the message's columns in id order, narrowest first.
struct NarrowIndex {
  std::string_view name;
  std::array<std::string_view, 6> columns;
};
constexpr std::array<NarrowIndex, 2> kNarrowIndexes = {{
    {"message_id_thread", {"id", "thread_id"}},
    {"message_list", {"id", "thread_id", "flags", "from_addr", "list_id", "list_unsubscribe"}},
}};

// The narrowest index holding every column of the message `m` the SQL text names; none when it
// names one no such index holds.
std::optional<std::string_view> narrow_index(std::string_view sql) {
  std::size_t needed = 0;  // the first index that can still serve
  for (std::size_t at = sql.find("m."); at != std::string_view::npos; at = sql.find("m.", at + 2)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(sql[at - 1])) || sql[at - 1] == '_'))
      continue;
    std::size_t end = at + 2;
    while (end < sql.size() &&
           (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_'))
      ++end;
    const std::string_view column = sql.substr(at + 2, end - at - 2);
    while (needed < kNarrowIndexes.size() &&
           std::ranges::find(kNarrowIndexes[needed].columns, column) ==
               kNarrowIndexes[needed].columns.end())
      ++needed;
    if (needed == kNarrowIndexes.size()) return std::nullopt;
  }
  return kNarrowIndexes[needed].name;
}

// `from` with the message joined on its id read from the narrowest index that holds what `sql`
// asks of it: the whole rows are many times the pages.
std::string narrowed(std::string from, std::string_view sql) {
  constexpr std::string_view kJoin = "JOIN message m ON m.id = ";
  const auto at = from.find(kJoin);
  if (at == std::string::npos) return from;
  if (const auto index = narrow_index(sql))
    from.replace(at, kJoin.size(), fmt::format("JOIN message m INDEXED BY {} ON m.id = ", *index));
  return from;
}

// Runs the scan statement of the terms and hands each row to `on_row` (Row -> Result<bool>,
// false to stop reading).
template <class F>
Result<void> each_row(store::Connection& conn, std::span<const query::Term> terms, int64_t now,
                      std::string_view zone, std::string_view extra, F&& on_row) {
  VOREL_ASSIGN(Sql sql, plan(conn, terms, now, zone));
  const std::string where = where_clause(sql);
  const std::string from = narrowed(sql.from, fmt::format("{} {} {}", extra, where, sql.order));
  const std::string statement = fmt::format("SELECT m.id, m.thread_id{} FROM {}{} ORDER BY {}",
                                            extra, from, where, sql.order);
  VOREL_ASSIGN(auto st, prepare_bound(conn, statement, sql.params));
  for (;;) {
    VOREL_ASSIGN(bool more, st.step());
    if (!more) return {};
    VOREL_ASSIGN(bool go_on, on_row(st.row()));
    if (!go_on) return {};
  }
}

Result<std::string> sender_key(const store::Row& row) {
  VOREL_ASSIGN(auto name, row.get<std::optional<std::string>>(2));
  VOREL_ASSIGN(auto addr, row.get<std::optional<std::string>>(3));
  return store::sort_keys::sender(name, addr);
}

Result<std::string> subject_key(const store::Row& row) {
  VOREL_ASSIGN(auto subject, row.get<std::optional<std::string>>(4));
  return store::sort_keys::subject(subject);
}

// Whether the mailbox is an inbox; a missing mailbox or a NULL role is not.
bool is_inbox_mailbox(store::Connection& conn, model::MailboxId id) {
  auto r =
      conn.query_row<std::optional<bool>>("SELECT role = 'inbox' FROM mailbox WHERE id = ?1", id);
  return r && *r && **r && ***r;
}

// An entry with the key it sorts by (empty in the date order).
struct Keyed {
  ListEntry entry;
  std::string key;
};

// Whether a sorts before b by key alone: the date order by message id; texts with empty keys
// last whichever the direction, strings byte by byte.
bool key_before(const Keyed& a, const Keyed& b, SortKey key, bool reversed) {
  if (key == SortKey::Date) {
    return reversed ? a.entry.message_id < b.entry.message_id
                    : a.entry.message_id > b.entry.message_id;
  }
  if (a.key.empty() || b.key.empty()) return !a.key.empty() && b.key.empty();
  return reversed ? b.key < a.key : a.key < b.key;
}

// The mailboxes whose threads alone make up the list of the terms: a single term, not
// negated, naming mailboxes. None for any other query.
Result<std::optional<std::vector<int64_t>>> sole_mailboxes(store::Connection& conn,
                                                           std::span<const query::Term> terms) {
  if (terms.size() != 1 || terms[0].negated) return std::nullopt;
  const auto& kind = terms[0].kind;
  if (const auto* mb = std::get_if<query::Mailbox>(&kind)) {
    return std::vector<int64_t>{mb->id.value};
  }
  std::optional<std::string_view> name;
  if (const auto* in = std::get_if<query::In>(&kind); in && !is_anywhere(in->mailbox)) {
    name = in->mailbox;
  } else if (const auto* label = std::get_if<query::Label>(&kind);
             label && !is_anywhere(label->mailbox)) {
    name = label->mailbox;
  }
  if (!name) return std::nullopt;
  VOREL_ASSIGN(auto ids, conn.query_all<int64_t>(
                             "SELECT id FROM mailbox WHERE role = ?1 OR name = ?1 COLLATE "
                             "NOCASE OR remote_id = ?1 COLLATE NOCASE ORDER BY id",
                             *name));
  return ids;
}

// Distinct thread ids, in a bitmap of their ids: far cheaper than SQLite's sorted set. The
// bitmap's words may be lent by the caller, who gets them back cleared.
class ThreadSet {
 public:
  ThreadSet() : bits_(own_) {}
  explicit ThreadSet(std::vector<uint64_t>& lent) : bits_(lent) {}
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { std::fill(bits_.begin(), bits_.begin() + static_cast<std::ptrdiff_t>(used_), 0); }

  void insert(int64_t thread) {
    if (thread < 0 || thread >= kBitmapIds) {
      count_ += others_.insert(thread).second ? 1 : 0;
      return;
    }
    const auto word = static_cast<std::size_t>(thread >> 6);
    const uint64_t bit = uint64_t{1} << (thread & 63);
    if (word >= bits_.size()) bits_.resize(std::max(word + 1, bits_.size() * 2));
    used_ = std::max(used_, word + 1);
    if (!(bits_[word] & bit)) {
      bits_[word] |= bit;
      ++count_;
    }
  }
  uint32_t size() const { return count_; }

 private:
  static constexpr int64_t kBitmapIds = int64_t{1} << 27;
  std::vector<uint64_t> own_;
  std::vector<uint64_t>& bits_;
  std::size_t used_ = 0;
  std::unordered_set<int64_t> others_;
  uint32_t count_ = 0;
};

std::string id_list(std::span<const int64_t> ids) {
  std::string out;
  for (int64_t id : ids) out += fmt::format("{}{}", out.empty() ? "" : ", ", id);
  return out;
}

}  // namespace

std::string kept_count_statement(std::span<const int64_t> boxes) {
  if (boxes.size() == 1) {
    return fmt::format("SELECT count(*) FROM mailbox_thread WHERE mailbox_id = {}", boxes[0]);
  }
  return fmt::format(
      "SELECT count(DISTINCT thread_id) FROM mailbox_thread WHERE mailbox_id IN ({})",
      id_list(boxes));
}

std::string kept_order_statement(std::span<const int64_t> boxes, SortKey key, bool reversed) {
  const std::string_view column = key == SortKey::Sender    ? "sender_key"
                                  : key == SortKey::Subject ? "subject_key"
                                                            : "";
  const std::string all = id_list(boxes);
  std::string out;
  for (int64_t id : boxes) {
    if (!out.empty()) out += "\nUNION ALL ";
    out += "SELECT t.thread_id, t.message_id";
    if (!column.empty()) out += fmt::format(", t.{0}, t.{0} = ''", column);
    out += fmt::format(" FROM mailbox_thread t WHERE t.mailbox_id = {}", id);
    // A thread in two of the mailboxes is listed once, by the newer of its entries.
    if (boxes.size() > 1) {
      out += fmt::format(
          " AND NOT EXISTS (SELECT 1 FROM mailbox_thread o WHERE o.mailbox_id IN ({}) AND "
          "o.thread_id = t.thread_id AND o.message_id > t.message_id)",
          all);
    }
  }
  if (column.empty()) return out + (reversed ? " ORDER BY 2" : " ORDER BY 2 DESC");
  return out + (reversed ? " ORDER BY 4, 3 DESC, 2 DESC" : " ORDER BY 4, 3, 2 DESC");
}

namespace {

// The list order of a mailbox list from `offset`, at most `limit` entries, read from the kept
// entries of its mailboxes and merged with the threads that fired reminders bring in.
Result<std::vector<ListEntry>> kept_order(store::Connection& conn,
                                          std::span<const query::Term> terms, int64_t now,
                                          std::string_view zone, const std::vector<int64_t>& boxes,
                                          bool reversed, SortKey key, std::size_t offset,
                                          std::size_t limit) {
  const std::size_t want = limit > SIZE_MAX - offset ? SIZE_MAX : offset + limit;
  std::vector<ListEntry> out;
  // Threads that fired reminders add, sorted by key alone so that equal keys keep the order
  // they were found in.
  std::vector<Keyed> extra;
  VOREL_ASSIGN(auto reminders, reminder_queries(conn, terms));
  std::unordered_set<model::ThreadId> added;
  const std::string listed_sql = fmt::format(
      "SELECT 1 FROM mailbox_thread WHERE mailbox_id IN ({}) AND thread_id = ?1", id_list(boxes));
  for (const auto& q : reminders) {
    const auto& thread = std::get<query::Thread>(q.terms.front().kind).id;
    if (!added.insert(thread).second) continue;
    // The query itself is its mailboxes, so a thread they hold has its own place in the kept
    // order whether or not the entries read so far reached it. (A scan of messages, cut at its
    // limit, has to ask its query the same.)
    VOREL_ASSIGN(auto listed, conn.query_row<int64_t>(listed_sql, thread));
    if (listed) continue;
    std::optional<Keyed> first;
    VOREL_TRY(
        each_row(conn, q.terms, now, zone, kKeyColumns, [&](const store::Row& row) -> Result<bool> {
          VOREL_ASSIGN(auto id, row.get<model::MessageId>(0));
          std::string k;
          if (key == SortKey::Sender) {
            VOREL_ASSIGN(k, sender_key(row));
          } else if (key == SortKey::Subject) {
            VOREL_ASSIGN(k, subject_key(row));
          }
          first = Keyed{{thread, id}, std::move(k)};
          return false;
        }));
    if (first) extra.push_back(std::move(*first));
  }
  std::ranges::stable_sort(
      extra, [&](const Keyed& a, const Keyed& b) { return key_before(a, b, key, reversed); });

  auto next_extra = extra.begin();
  std::vector<ListEntry> merged;
  std::unordered_set<model::ThreadId> seen;
  auto take_extra_before = [&](const Keyed* row) {
    while (merged.size() < want && next_extra != extra.end() &&
           (!row || key_before(*next_extra, *row, key, reversed))) {
      merged.push_back((next_extra++)->entry);
    }
  };
  if (want > 0 && !boxes.empty()) {
    VOREL_ASSIGN(auto st, conn.prepare(kept_order_statement(boxes, key, reversed)));
    while (merged.size() < want) {
      VOREL_ASSIGN(bool more, st.step());
      if (!more) break;
      const auto& row = st.row();
      Keyed k;
      VOREL_ASSIGN(k.entry.thread_id, row.get<model::ThreadId>(0));
      VOREL_ASSIGN(k.entry.message_id, row.get<model::MessageId>(1));
      if (key != SortKey::Date) {
        VOREL_ASSIGN(k.key, row.get<std::string>(2));
      }
      if (boxes.size() > 1 && !seen.insert(k.entry.thread_id).second) continue;
      take_extra_before(&k);
      if (merged.size() < want) merged.push_back(k.entry);
    }
  }
  take_extra_before(nullptr);
  if (offset >= merged.size()) return out;
  out.assign(merged.begin() + static_cast<std::ptrdiff_t>(offset), merged.end());
  return out;
}

}  // namespace

namespace {

// The date order read from the messages themselves, for any query.
Result<std::vector<ListEntry>> scan_messages(store::Connection& conn,
                                             std::span<const query::Term> terms, int64_t now,
                                             std::string_view zone, bool limited,
                                             std::size_t limit) {
  std::vector<ListEntry> order;
  if (limited && limit == 0) return order;
  std::unordered_set<model::ThreadId> listed;
  bool cut = false;
  VOREL_TRY(each_row(conn, terms, now, zone, "", [&](const store::Row& row) -> Result<bool> {
    VOREL_ASSIGN(auto thread, row.get<model::ThreadId>(1));
    if (!listed.insert(thread).second) return true;
    VOREL_ASSIGN(auto id, row.get<model::MessageId>(0));
    order.push_back({thread, id});
    cut = limited && order.size() >= limit;
    return !cut;
  }));
  VOREL_ASSIGN(auto reminders, reminder_queries(conn, terms));
  if (reminders.empty()) return order;
  // A scan cut at the limit has not met every thread the query lists. A reminded thread the
  // query lists itself belongs at its own place, beyond the cut, so it is tested against the
  // query and not against the threads met so far; a page is then a cut of the whole order.
  // (A mailbox list's kept order asks its mailboxes the same.)
  auto listed_by_query = [&](model::ThreadId thread) -> Result<bool> {
    std::vector<query::Term> own(terms.begin(), terms.end());
    own.push_back(query::Term{query::Thread{thread}, false});
    bool found = false;
    VOREL_TRY(each_row(conn, own, now, zone, "", [&](const store::Row&) -> Result<bool> {
      found = true;
      return false;
    }));
    return found;
  };
  for (const auto& q : reminders) {
    std::unordered_set<model::ThreadId> met;
    VOREL_TRY(each_row(conn, q.terms, now, zone, "", [&](const store::Row& row) -> Result<bool> {
      VOREL_ASSIGN(auto thread, row.get<model::ThreadId>(1));
      if (!met.insert(thread).second) return true;
      if (!listed.insert(thread).second) return true;
      if (cut) {
        VOREL_ASSIGN(bool own, listed_by_query(thread));
        if (own) return false;
      }
      VOREL_ASSIGN(auto id, row.get<model::MessageId>(0));
      order.push_back({thread, id});
      return true;
    }));
  }
  std::ranges::stable_sort(order, std::greater<>(), &ListEntry::message_id);
  if (limited && order.size() > limit) order.resize(limit);
  return order;
}

// The sender or subject order read from the messages themselves, for any query.
Result<std::vector<ListEntry>> sort_messages(store::Connection& conn,
                                             std::span<const query::Term> terms, int64_t now,
                                             std::string_view zone, bool reversed, SortKey key) {
  VOREL_ASSIGN(auto reminders, reminder_queries(conn, terms));
  std::vector<std::span<const query::Term>> queries = {terms};
  for (const auto& q : reminders) queries.emplace_back(q.terms);
  std::vector<Keyed> keyed;
  std::unordered_set<model::ThreadId> listed;
  for (auto each : queries) {
    std::unordered_set<model::ThreadId> met;
    VOREL_TRY(
        each_row(conn, each, now, zone, kKeyColumns, [&](const store::Row& row) -> Result<bool> {
          VOREL_ASSIGN(auto thread, row.get<model::ThreadId>(1));
          if (!met.insert(thread).second) return true;
          if (!listed.insert(thread).second) return true;
          VOREL_ASSIGN(auto id, row.get<model::MessageId>(0));
          VOREL_ASSIGN(auto k, key == SortKey::Sender ? sender_key(row) : subject_key(row));
          keyed.push_back({ListEntry{thread, id}, std::move(k)});
          return true;
        }));
  }
  std::ranges::stable_sort(
      keyed, [&](const Keyed& a, const Keyed& b) { return key_before(a, b, key, reversed); });
  std::vector<ListEntry> order;
  order.reserve(keyed.size());
  for (auto& k : keyed) order.push_back(k.entry);
  return order;
}

// What counts keep with the connection: the thread of every message in id order, and the memory
// a count works in. On a reader the map holds until a message leaves or changes its thread
// (message_thread_version tells); messages added since are sought one by one and taken into the
// map. On the writer, whose own transaction may still roll back, it holds only until anything
// changes. Memory kept is memory already mapped: fresh pages cost a fault each, which over a
// hundred thousand matches rivals the walk itself.
class MapWalk;

struct CountState {
  // The walk and set of the count in progress, which the walking function adds the matches to;
  // none between counts.
  struct Walking {
    MapWalk* walk;
    ThreadSet* threads;
    std::optional<int64_t> to;  // the phrase walk's end: no match from this id on counts
  };
  std::optional<Walking> walking;
  bool held = false;
  int64_t version = 0;
  int64_t changes = 0;
  std::optional<int64_t> threads_version;
  std::vector<int64_t> ids;
  std::vector<int64_t> threads;
  std::vector<int64_t> matches;  // a few matches, before they are known to be few
  std::vector<int64_t> missing;  // matches the map does not hold
  std::vector<uint64_t> bits;    // lent to ThreadSet
};

constexpr const char* kCountStateKey = "vorel.search.count_state";

void walk_match(sqlite3_context* context, int, sqlite3_value** args);
void walk_phrase(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int,
                 sqlite3_value**);

// The connection's count state; `current` tells whether its map still holds. Made with the
// connection's first count, along with the walking function that reads it.
Result<CountState*> count_state(store::Connection& conn, bool& current) {
  auto* state = static_cast<CountState*>(sqlite3_get_clientdata(conn.raw(), kCountStateKey));
  if (!state) {
    auto made = std::make_unique<CountState>();
    const int rc = sqlite3_set_clientdata(conn.raw(), kCountStateKey, made.get(),
                                          [](void* p) { delete static_cast<CountState*>(p); });
    if (rc != SQLITE_OK) return std::unexpected(store::detail::sqlite_error(conn.raw(), rc));
    state = made.release();
    auto functions = [&]() -> Result<void> {
      // Direct only: no trigger or view a database brings along may call it.
      const int made_rc = sqlite3_create_function_v2(conn.raw(), kWalkFunction.data(), 1,
                                                     SQLITE_UTF8 | SQLITE_DIRECTONLY, state,
                                                     walk_match, nullptr, nullptr, nullptr);
      if (made_rc != SQLITE_OK)
        return std::unexpected(store::detail::sqlite_error(conn.raw(), made_rc));
      VOREL_ASSIGN(fts5_api * api, fts5_of(conn));
      if (api->xCreateFunction(api, kPhraseFunction.data(), state, walk_phrase, nullptr) !=
          SQLITE_OK) {
        return std::unexpected(Error::database("the full-text index refused a count function"));
      }
      return {};
    }();
    if (!functions) {
      // No function may outlive the state it points to.
      (void)sqlite3_create_function_v2(conn.raw(), kWalkFunction.data(), 1, SQLITE_UTF8, nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
      (void)sqlite3_set_clientdata(conn.raw(), kCountStateKey, nullptr, nullptr);
      return std::unexpected(functions.error());
    }
  }
  VOREL_ASSIGN(int64_t version, conn.query_one<int64_t>("PRAGMA data_version"));
  const int64_t changes = sqlite3_total_changes64(conn.raw());
  // Without the number (a database this program's schema does not describe) the map is read
  // again whenever anything changed, as on the writer.
  auto version_row = conn.query_row<int64_t>("SELECT version FROM message_thread_version");
  const std::optional<int64_t> threads_version = version_row ? *version_row : std::nullopt;
  const bool reader = sqlite3_db_readonly(conn.raw(), "main") == 1;
  const bool unchanged = state->version == version && state->changes == changes;
  current = state->held && state->threads_version == threads_version &&
            ((reader && threads_version) || unchanged);
  if (!current) {
    state->held = false;
    state->version = version;
    state->changes = changes;
    state->threads_version = threads_version;
  }
  return state;
}

// Reads the map again into the memory it had.
Result<void> read_thread_map(store::Connection& conn, CountState& state) {
  state.ids.clear();
  state.threads.clear();
  VOREL_ASSIGN(auto st, conn.prepare(kThreadMapStatement));
  for (;;) {
    VOREL_ASSIGN(bool more, st.step());
    if (!more) break;
    VOREL_ASSIGN(int64_t id, st.row().get<int64_t>(0));
    VOREL_ASSIGN(int64_t thread, st.row().get<int64_t>(1));
    state.ids.push_back(id);
    state.threads.push_back(thread);
  }
  state.held = true;
  return {};
}

// Takes messages found since the map was read into it, keeping it in id order: `added` holds
// (id, thread) pairs in ascending id order, none of them in the map.
void add_to_map(CountState& state, const std::vector<std::pair<int64_t, int64_t>>& added) {
  if (added.empty()) return;
  auto& ids = state.ids;
  auto& threads = state.threads;
  std::size_t old_end = ids.size();
  ids.resize(old_end + added.size());
  threads.resize(old_end + added.size());
  // Merged from the back, each entry moved at most once.
  std::size_t out = ids.size();
  for (std::size_t a = added.size(); a > 0;) {
    if (old_end > 0 && ids[old_end - 1] > added[a - 1].first) {
      --old_end, --out;
      ids[out] = ids[old_end];
      threads[out] = threads[old_end];
    } else {
      --a, --out;
      ids[out] = added[a].first;
      threads[out] = added[a].second;
    }
  }
}

// The threads of message ids, looked up in the map from where the last one was found: ids in
// ascending order cost a short step each, any other order a search.
class MapWalk {
 public:
  explicit MapWalk(const CountState& state)
      : ids_(state.ids), threads_(state.threads), at_(ids_.begin()) {}
  // False when the map does not hold the id.
  bool add(int64_t id, ThreadSet& out) {
    if (at_ != ids_.begin() && at_[-1] >= id) {
      at_ = std::lower_bound(ids_.begin(), at_, id);
    } else if (ids_.end() - at_ > 8 && at_[8] < id) {
      // Galloping: the next match is seldom far, and a search of the whole rest would miss the
      // processor's cache at each of its steps.
      std::ptrdiff_t step = 16;
      auto from = at_ + 8;
      while (ids_.end() - from > step && from[step] < id) {
        from += step;
        step *= 2;
      }
      at_ = std::lower_bound(from, ids_.end() - from > step ? from + step + 1 : ids_.end(), id);
    } else {
      while (at_ != ids_.end() && *at_ < id) ++at_;
    }
    if (at_ == ids_.end() || *at_ != id) return false;
    out.insert(threads_[static_cast<std::size_t>(at_ - ids_.begin())]);
    return true;
  }

 private:
  const std::vector<int64_t>& ids_;
  const std::vector<int64_t>& threads_;
  std::vector<int64_t>::const_iterator at_;
};

// The walking function: takes the match's message id into the count in progress and is true.
// Matches the map does not hold wait in the state's `missing`.
void walk_match(sqlite3_context* context, int, sqlite3_value** args) {
  auto* state = static_cast<CountState*>(sqlite3_user_data(context));
  if (!state->walking) {
    sqlite3_result_error(context, "no count is in progress", -1);
    return;
  }
  const int64_t id = sqlite3_value_int64(args[0]);
  if (!state->walking->walk->add(id, *state->walking->threads)) state->missing.push_back(id);
  sqlite3_result_int(context, 1);
}

// The phrase-walking function, called on the first match of a single phrase: walks every match
// of the phrase up to the walk's end through the index's own cursor, which spares SQLite's work
// per row. Its phrase query runs in ascending rowid order.
void walk_phrase(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int,
                 sqlite3_value**) {
  auto* state = static_cast<CountState*>(api->xUserData(fts));
  if (!state->walking || api->xPhraseCount(fts) != 1) {
    sqlite3_result_error(context, "no phrase count is in progress", -1);
    return;
  }
  const int rc = api->xQueryPhrase(
      fts, 0, state, [](const Fts5ExtensionApi* each, Fts5Context* match, void* data) {
        auto* s = static_cast<CountState*>(data);
        const int64_t id = each->xRowid(match);
        if (s->walking->to && id >= *s->walking->to) return SQLITE_DONE;
        if (!s->walking->walk->add(id, *s->walking->threads)) s->missing.push_back(id);
        return SQLITE_OK;
      });
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(context, rc);
    return;
  }
  sqlite3_result_int(context, 1);
}

// Lends the count's walk and set to the walking functions while it lives.
class Walking {
 public:
  Walking(CountState& state, MapWalk& walk, ThreadSet& threads, std::optional<int64_t> to = {})
      : state_(state) {
    state_.walking = CountState::Walking{&walk, &threads, to};
  }
  ~Walking() { state_.walking.reset(); }
  Walking(const Walking&) = delete;
  Walking& operator=(const Walking&) = delete;

 private:
  CountState& state_;
};

}  // namespace

// A few matches seek their threads in the id index; many are joined in memory to the
// connection's thread map, read once for later counts: a seek per match costs several times
// what reading the whole map costs per message. The matches are joined as they come, both in
// ascending id order, never gathered. Matches the map lacks (messages added since it was read)
// are sought one by one and added to it; once they are many, the map is read again instead.
Result<uint32_t> text_count(store::Connection& conn, const TextSpan& span, std::size_t map_from) {
  ReadSpan snapshot(conn);
  bool current = false;
  VOREL_ASSIGN(CountState * state, count_state(conn, current));
  const std::size_t many = std::max<std::size_t>(map_from, 1);
  ThreadSet threads(state->bits);
  std::optional<MapWalk> walk;
  if (current) walk.emplace(*state);
  state->matches.clear();
  state->missing.clear();
  if (walk && span.one_phrase && !span.from) {
    // One phrase, from its first match on: its matches come straight from the index's cursor.
    // (A lower bound would have it walk the matches before the bound too.)
    VOREL_ASSIGN(auto walked, conn.prepare(text_phrase_statement(span)));
    VOREL_TRY(walked.bind(span.match));
    Walking lent(*state, *walk, threads, span.to);
    VOREL_TRY(walked.step());
    if (!std::ranges::is_sorted(state->missing)) std::ranges::sort(state->missing);
  } else if (walk) {
    // The map is at hand: the statement itself takes each match into the count, which spares
    // handing every match row out of SQLite.
    VOREL_ASSIGN(auto walked, conn.prepare(text_walk_statement(span)));
    VOREL_TRY(walked.bind(span.match));
    Walking lent(*state, *walk, threads);
    VOREL_TRY(walked.step());
    // The map takes in what it lacks in id order.
    if (!std::ranges::is_sorted(state->missing)) std::ranges::sort(state->missing);
  } else {
    VOREL_ASSIGN(auto matches, conn.prepare(text_match_statement(span)));
    VOREL_TRY(matches.bind(span.match));
    sqlite3_stmt* st = matches.raw();
    for (;;) {
      VOREL_ASSIGN(bool more, matches.step());
      if (!more) break;
      // The match statement's one column is the full-text rowid: always an integer.
      const int64_t id = sqlite3_column_int64(st, 0);
      if (walk) {
        if (!walk->add(id, threads)) state->missing.push_back(id);
        continue;
      }
      state->matches.push_back(id);
      if (state->matches.size() < many) continue;
      // Many: the map, read in the same read transaction the walk holds.
      VOREL_TRY(read_thread_map(conn, *state));
      walk.emplace(*state);
      for (int64_t seen : state->matches) {
        if (!walk->add(seen, threads)) state->missing.push_back(seen);
      }
      state->matches.clear();
    }
  }
  if (walk && state->missing.size() >= many) {
    // Many messages came since the map was read: reading it again costs less than seeking them.
    VOREL_TRY(read_thread_map(conn, *state));
    MapWalk again(*state);
    for (int64_t id : state->missing) (void)again.add(id, threads);
    return threads.size();
  }
  const std::vector<int64_t>& seek = walk ? state->missing : state->matches;
  std::vector<std::pair<int64_t, int64_t>> found;
  VOREL_ASSIGN(auto thread_of, conn.prepare(kThreadOfStatement));
  for (int64_t id : seek) {
    VOREL_TRY(thread_of.bind(id));
    VOREL_ASSIGN(bool found_it, thread_of.step());
    if (!found_it) continue;  // a match whose message has gone
    VOREL_ASSIGN(int64_t thread, thread_of.row().get<int64_t>(0));
    threads.insert(thread);
    if (walk) found.emplace_back(id, thread);
  }
  if (walk) add_to_map(*state, found);
  return threads.size();
}

Result<std::vector<ListEntry>> scan(store::Connection& conn, std::span<const query::Term> terms,
                                    int64_t now, std::string_view zone, bool limited,
                                    std::size_t limit) {
  ReadSpan snapshot(conn);
  VOREL_ASSIGN(auto boxes, sole_mailboxes(conn, terms));
  if (boxes) {
    return kept_order(conn, terms, now, zone, *boxes, false, SortKey::Date, 0,
                      limited ? limit : SIZE_MAX);
  }
  return scan_messages(conn, terms, now, zone, limited, limit);
}

Result<std::vector<ThreadRow>> query_page(store::Connection& conn, const query::Query& query,
                                          int64_t now, std::string_view zone, std::size_t offset,
                                          std::size_t limit) {
  ReadSpan snapshot(conn);
  const std::size_t end = limit > SIZE_MAX - offset ? SIZE_MAX : offset + limit;
  VOREL_ASSIGN(auto order, scan(conn, query.terms, now, zone, true, end));
  if (offset >= order.size()) return std::vector<ThreadRow>();
  return thread_rows(conn, std::span(order).subspan(offset), now, zone);
}

Result<uint32_t> query_count(store::Connection& conn, const query::Query& query, int64_t now,
                             std::string_view zone) {
  ReadSpan snapshot(conn);
  VOREL_ASSIGN(auto boxes, sole_mailboxes(conn, query.terms));
  if (boxes) {
    if (boxes->empty()) return 0u;
    return conn.query_one<uint32_t>(kept_count_statement(*boxes));
  }
  VOREL_ASSIGN(Sql sql, plan(conn, query.terms, now, zone));
  if (sql.text_span) return text_count(conn, *sql.text_span);
  VOREL_ASSIGN(auto st, prepare_bound(conn, count_statement(sql), sql.params));
  ThreadSet threads;
  for (;;) {
    VOREL_ASSIGN(bool more, st.step());
    if (!more) return threads.size();
    VOREL_ASSIGN(int64_t thread, st.row().get<int64_t>(0));
    threads.insert(thread);
  }
}

namespace {

std::string span_bounds(const TextSpan& span) {
  std::string out;
  if (span.from) out += fmt::format(" AND rowid >= {}", *span.from);
  if (span.to) out += fmt::format(" AND rowid < {}", *span.to);
  return out;
}

}  // namespace

std::string text_match_statement(const TextSpan& span) {
  return fmt::format("SELECT rowid FROM message_fts WHERE message_fts MATCH ?1{} ORDER BY rowid",
                     span_bounds(span));
}

std::string text_phrase_statement(const TextSpan& span) {
  return fmt::format(
      "SELECT {}(message_fts) FROM message_fts WHERE message_fts MATCH ?1{} ORDER BY rowid LIMIT 1",
      kPhraseFunction, span_bounds(span));
}

std::string text_walk_statement(const TextSpan& span) {
  // The index gives its matches in ascending rowid order unless asked otherwise.
  return fmt::format("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1{} AND {}(rowid)",
                     span_bounds(span), kWalkFunction);
}

std::string count_statement(const Sql& sql) {
  const std::string where = where_clause(sql);
  return fmt::format("SELECT m.thread_id FROM {}{}", narrowed(sql.from, where), where);
}

Result<std::vector<ListEntry>> query_order(store::Connection& conn, const query::Query& query,
                                           int64_t now, std::string_view zone, bool reversed,
                                           SortKey key) {
  return order_page(conn, query, now, zone, reversed, key, 0, SIZE_MAX);
}

Result<std::vector<ListEntry>> order_page(store::Connection& conn, const query::Query& query,
                                          int64_t now, std::string_view zone, bool reversed,
                                          SortKey key, std::size_t offset, std::size_t limit) {
  ReadSpan snapshot(conn);
  VOREL_ASSIGN(auto boxes, sole_mailboxes(conn, query.terms));
  if (boxes) return kept_order(conn, query.terms, now, zone, *boxes, reversed, key, offset, limit);
  std::vector<ListEntry> order;
  if (key == SortKey::Date) {
    VOREL_ASSIGN(order, scan_messages(conn, query.terms, now, zone, false, 0));
    if (reversed) std::ranges::reverse(order);
  } else {
    VOREL_ASSIGN(order, sort_messages(conn, query.terms, now, zone, reversed, key));
  }
  if (offset >= order.size()) return std::vector<ListEntry>();
  const std::size_t end = order.size() - offset > limit ? offset + limit : order.size();
  return std::vector<ListEntry>(order.begin() + static_cast<std::ptrdiff_t>(offset),
                                order.begin() + static_cast<std::ptrdiff_t>(end));
}

namespace {

// Beyond this many threads a patch costs about what reading the order again does.
constexpr std::size_t kPatchedThreads = 64;

// Whether a sorts before b in the whole list order: the key order, with the newest message first
// among equal keys (as the statements and the stable sorts above leave them).
bool entry_before(const Keyed& a, const Keyed& b, SortKey key, bool reversed) {
  if (key == SortKey::Date || a.key != b.key) return key_before(a, b, key, reversed);
  return a.entry.message_id > b.entry.message_id;
}

// Reads the entries of single threads and the sort keys of entries, from the kept entries of a
// mailbox list or from the messages of any other query.
class EntryReader {
 public:
  EntryReader(store::Connection& conn, std::span<const query::Term> terms, int64_t now,
              std::string_view zone, const std::optional<std::vector<int64_t>>& boxes, SortKey key)
      : conn_(conn), terms_(terms), now_(now), zone_(zone), boxes_(boxes), key_(key) {
    if (!boxes_ || boxes_->empty()) return;
    const std::string_view column = key == SortKey::Sender    ? "sender_key"
                                    : key == SortKey::Subject ? "subject_key"
                                                              : "''";
    const std::string in = id_list(*boxes_);
    // The newest of a thread's entries stands for it, as in the order statement.
    entry_sql_ = fmt::format(
        "SELECT message_id, {} FROM mailbox_thread WHERE mailbox_id IN ({}) AND thread_id = ?1 "
        "ORDER BY message_id DESC LIMIT 1",
        column, in);
    key_sql_ = fmt::format(
        "SELECT {} FROM mailbox_thread WHERE mailbox_id IN ({}) AND thread_id = ?1 AND "
        "message_id = ?2 LIMIT 1",
        column, in);
  }

  // The thread's entry in the list now with its key; none when the list does not hold it.
  Result<std::optional<Keyed>> entry(model::ThreadId thread) {
    if (boxes_) {
      if (boxes_->empty()) return std::optional<Keyed>();
      VOREL_ASSIGN(auto row, (conn_.query_row<std::tuple<model::MessageId, std::string>>(entry_sql_,
                                                                                         thread)));
      if (!row) return std::optional<Keyed>();
      return std::optional<Keyed>(Keyed{{thread, std::get<0>(*row)}, std::get<1>(*row)});
    }
    std::vector<query::Term> terms(terms_.begin(), terms_.end());
    terms.push_back(query::Term{query::Thread{thread}, false});
    std::optional<Keyed> first;
    VOREL_TRY(each_row(conn_, terms, now_, zone_, kKeyColumns,
                       [&](const store::Row& row) -> Result<bool> {
                         VOREL_ASSIGN(first, keyed(row, thread));
                         return false;
                       }));
    return first;
  }

  // The entry with its key.
  Result<Keyed> keyed(const ListEntry& entry) {
    if (key_ == SortKey::Date) return Keyed{entry, {}};
    if (boxes_) {
      VOREL_ASSIGN(auto k,
                   conn_.query_row<std::string>(key_sql_, entry.thread_id, entry.message_id));
      if (!k) return std::unexpected(Error::database("a listed entry is gone"));
      return Keyed{entry, std::move(*k)};
    }
    VOREL_ASSIGN(auto st, conn_.prepare("SELECT id, thread_id, from_name, from_addr, subject "
                                        "FROM message WHERE id = ?1"));
    VOREL_TRY(st.bind(entry.message_id));
    VOREL_ASSIGN(bool found, st.step());
    if (!found) return std::unexpected(Error::database("a listed message is gone"));
    return keyed(st.row(), entry.thread_id);
  }

 private:
  // A row of id, thread and the key columns.
  Result<Keyed> keyed(const store::Row& row, model::ThreadId thread) {
    Keyed k;
    k.entry.thread_id = thread;
    VOREL_ASSIGN(k.entry.message_id, row.get<model::MessageId>(0));
    if (key_ == SortKey::Sender) {
      VOREL_ASSIGN(k.key, sender_key(row));
    } else if (key_ == SortKey::Subject) {
      VOREL_ASSIGN(k.key, subject_key(row));
    }
    return k;
  }

  store::Connection& conn_;
  std::span<const query::Term> terms_;
  int64_t now_;
  std::string_view zone_;
  const std::optional<std::vector<int64_t>>& boxes_;
  SortKey key_;
  std::string entry_sql_;
  std::string key_sql_;
};

}  // namespace

Result<std::optional<std::vector<ListEntry>>> patch_order(
    store::Connection& conn, const query::Query& query, int64_t now, std::string_view zone,
    bool reversed, SortKey key, std::span<const ListEntry> order,
    std::span<const model::ThreadId> threads) {
  using Patched = std::optional<std::vector<ListEntry>>;
  ReadSpan snapshot(conn);
  const std::unordered_set<model::ThreadId> changed(threads.begin(), threads.end());
  if (changed.size() > kPatchedThreads) return Patched();
  // Reminder threads sort by a rule of their own among the rest.
  VOREL_ASSIGN(auto reminders, reminder_queries(conn, query.terms));
  if (!reminders.empty()) return Patched();
  VOREL_ASSIGN(auto boxes, sole_mailboxes(conn, query.terms));
  EntryReader reader(conn, query.terms, now, zone, boxes, key);
  std::vector<ListEntry> out;
  out.reserve(order.size() + changed.size());
  for (const auto& e : order)
    if (!changed.contains(e.thread_id)) out.push_back(e);
  for (model::ThreadId thread : changed) {
    VOREL_ASSIGN(auto now_entry, reader.entry(thread));
    if (!now_entry) continue;
    // The entries around it keep their order: its place is found by halving.
    std::size_t low = 0;
    std::size_t high = out.size();
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      VOREL_ASSIGN(Keyed probe, reader.keyed(out[mid]));
      if (entry_before(probe, *now_entry, key, reversed)) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(low), now_entry->entry);
  }
  return Patched(std::move(out));
}

Result<std::vector<model::MessageId>> query_messages(store::Connection& conn,
                                                     const query::Query& query, int64_t now,
                                                     std::string_view zone) {
  ReadSpan snapshot(conn);
  VOREL_ASSIGN(Sql sql, plan(conn, query.terms, now, zone));
  const std::string statement = fmt::format("SELECT m.id FROM {}{}", sql.from, where_clause(sql));
  VOREL_ASSIGN(auto st, prepare_bound(conn, statement, sql.params));
  std::vector<model::MessageId> ids;
  for (;;) {
    VOREL_ASSIGN(bool more, st.step());
    if (!more) return ids;
    VOREL_ASSIGN(auto id, st.row().get<model::MessageId>(0));
    ids.push_back(id);
  }
}

Result<std::vector<model::MessageId>> query_messages(store::Connection& conn, std::string_view text,
                                                     int64_t now, std::string_view zone) {
  VOREL_ASSIGN(auto q, query::parse(text));
  return query_messages(conn, q, now, zone);
}

Result<std::vector<query::Query>> reminder_queries(store::Connection& conn,
                                                   std::span<const query::Term> terms) {
  std::optional<std::size_t> inbox;
  std::optional<model::MailboxId> mailbox;
  for (std::size_t i = 0; i < terms.size() && !inbox; ++i) {
    if (terms[i].negated) continue;
    if (const auto* in = std::get_if<query::In>(&terms[i].kind);
        in && text::ascii_iequals(in->mailbox, "inbox")) {
      inbox = i;
    } else if (const auto* mb = std::get_if<query::Mailbox>(&terms[i].kind);
               mb && is_inbox_mailbox(conn, mb->id)) {
      inbox = i;
      mailbox = mb->id;
    }
  }
  std::vector<query::Query> out;
  if (!inbox) return out;
  std::optional<model::AccountId> account;
  if (mailbox) {
    VOREL_ASSIGN(account, conn.query_one<model::AccountId>(
                              "SELECT account_id FROM mailbox WHERE id = ?1", *mailbox));
  }
  VOREL_ASSIGN(auto threads, store::reminders::reminded_threads(conn));
  for (model::ThreadId t : threads) {
    if (account) {
      auto owner = conn.query_one<model::AccountId>(
          "SELECT account_id FROM message WHERE thread_id = ?1 LIMIT 1", t);
      if (!owner || *owner != *account) continue;
    }
    query::Query q{std::vector<query::Term>(terms.begin(), terms.end())};
    q.terms[*inbox] = query::Term{query::Thread{t}, false};
    out.push_back(std::move(q));
  }
  return out;
}

std::string sort_text(std::string_view s) { return store::sort_keys::sort_text(s); }

}  // namespace vorel::search
