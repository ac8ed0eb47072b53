// List orders, pages, counts and message lists over planned queries, and the reminder rule that
// brings threads back into inbox lists.
#include "core/store/search/lists.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/store/messages.h"
#include "core/store/reminders.h"
#include "core/store/search/plan.h"
#include "core/store/sql_model.h"
#include "core/text/unicode.h"

namespace vorel::search {

namespace {

// Appended after m.id and m.thread_id, so these are columns 2, 3 and 4. sender_key and subject_key
// read them by those numbers; change the order in both places.
constexpr std::string_view kKeyColumns = ", m.from_name, m.from_addr, m.subject";

using text::decode;

// The base letter of a folded accented letter, or 0.
char fold(char32_t c) {
  struct Group {
    char letter;
    std::u32string_view chars;
  };
  // Only lower-case letters are listed, so the text must be lowered before it is folded, as
  // sort_text does.
  static constexpr std::array<Group, 14> kGroups = {{
      {'a', U"àáâãäåāăą"},
      {'c', U"çćĉċč"},
      {'d', U"ďđ"},
      {'e', U"èéêëēĕėęě"},
      {'i', U"ìíîïĩīĭįı"},
      {'l', U"ľĺļł"},
      {'n', U"ñńņňŉ"},
      {'o', U"òóôõöøōŏő"},
      {'r', U"ŕŗř"},
      {'s', U"śŝşš"},
      {'t', U"ţťŧ"},
      {'u', U"ùúûüũūŭůűų"},
      {'y', U"ýÿŷ"},
      {'z', U"źżž"},
  }};
  // ASCII needs no folding; 0 tells the caller to keep the character as it is.
  if (c < 0x80) return 0;
  for (const auto& g : kGroups) {
    if (g.chars.find(c) != std::u32string_view::npos) return g.letter;
  }
  return 0;
}

// Runs the scan statement of the terms and hands each row to `on_row` (Row -> Result<bool>,
// false to stop reading).
template <class F>
Result<void> each_row(store::Connection& conn, std::span<const query::Term> terms, int64_t now,
                      std::string_view zone, std::string_view extra, F&& on_row) {
  // The FROM, WHERE, ORDER BY and parameters all come from one plan, so the placeholders in the
  // statement match the values bound to them.
  VOREL_ASSIGN(Sql sql, plan(conn, terms, now, zone));
  const std::string statement = fmt::format("SELECT m.id, m.thread_id{} FROM {}{} ORDER BY {}",
                                            extra, sql.from, where_clause(sql), sql.order);
  VOREL_ASSIGN(auto st, prepare_bound(conn, statement, sql.params));
  for (;;) {
    VOREL_ASSIGN(bool more, st.step());
    if (!more) return {};
    VOREL_ASSIGN(bool go_on, on_row(st.row()));
    if (!go_on) return {};
  }
}

// The sender key: the display name unless blank, else the address.
Result<std::string> sender_key(const store::Row& row) {
  VOREL_ASSIGN(auto name, row.get<std::optional<std::string>>(2));
  if (name && !text::trim(*name).empty()) return sort_text(*name);
  VOREL_ASSIGN(auto addr, row.get<std::optional<std::string>>(3));
  return sort_text(addr.value_or(""));
}

Result<std::string> subject_key(const store::Row& row) {
  VOREL_ASSIGN(auto subject, row.get<std::optional<std::string>>(4));
  return sort_text(store::messages::base_subject(subject.value_or("")).text);
}

// Whether the mailbox is an inbox; a missing mailbox or a NULL role is not.
bool is_inbox_mailbox(store::Connection& conn, model::MailboxId id) {
  auto r =
      conn.query_row<std::optional<bool>>("SELECT role = 'inbox' FROM mailbox WHERE id = ?1", id);
  // Four checks in turn: the query worked, a row was found, its role is not NULL, and the role is
  // inbox. A failed query therefore counts as no inbox instead of an error.
  return r && *r && **r && ***r;
}

}  // namespace

// Lists each thread once, by the first of its messages that the plan's order yields. Threads with
// a reminder are then added from their own queries, and the list is sorted again and cut to the
// limit.
Result<std::vector<ListEntry>> scan(store::Connection& conn, std::span<const query::Term> terms,
                                    int64_t now, std::string_view zone, bool limited,
                                    std::size_t limit) {
  std::vector<ListEntry> order;
  // The limit is tested only after an entry was added, so without this a limit of 0 would still
  // return one.
  if (limited && limit == 0) return order;
  std::unordered_set<model::ThreadId> listed;
  VOREL_TRY(each_row(conn, terms, now, zone, "", [&](const store::Row& row) -> Result<bool> {
    VOREL_ASSIGN(auto thread, row.get<model::ThreadId>(1));
    if (!listed.insert(thread).second) return true;
    VOREL_ASSIGN(auto id, row.get<model::MessageId>(0));
    order.push_back({thread, id});
    // Counts threads, not rows: with a limit of 2 and rows of threads 7, 7 and 4, reading stops at
    // the third row.
    return !(limited && order.size() >= limit);
  }));
  VOREL_ASSIGN(auto reminders, reminder_queries(conn, terms));
  if (reminders.empty()) return order;
  for (const auto& q : reminders) {
    std::unordered_set<model::ThreadId> met;
    // Read without the limit, because a reminded thread may belong ahead of entries already found.
    // With a limit of 2, messages 90 and 80 listed and a reminded thread at 85, the result is 90
    // and 85.
    VOREL_TRY(each_row(conn, q.terms, now, zone, "", [&](const store::Row& row) -> Result<bool> {
      VOREL_ASSIGN(auto thread, row.get<model::ThreadId>(1));
      if (!met.insert(thread).second) return true;
      // A thread the main query already listed keeps the message found there.
      if (!listed.insert(thread).second) return true;
      VOREL_ASSIGN(auto id, row.get<model::MessageId>(0));
      order.push_back({thread, id});
      return true;
    }));
  }
  std::ranges::stable_sort(order, std::greater<>(), &ListEntry::message_id);
  if (limited && order.size() > limit) order.resize(limit);
  return order;
}

Result<std::vector<ThreadRow>> query_page(store::Connection& conn, const query::Query& query,
                                          int64_t now, std::string_view zone, std::size_t offset,
                                          std::size_t limit) {
  // Stops at SIZE_MAX instead of wrapping round: offset 50 and limit 25 give 75, while a huge
  // limit simply means no end.
  const std::size_t end = limit > SIZE_MAX - offset ? SIZE_MAX : offset + limit;
  // The scan starts from the top for every page, since repeated threads and reminders shift
  // positions; an OFFSET in SQL would skip messages, not threads.
  VOREL_ASSIGN(auto order, scan(conn, query.terms, now, zone, true, end));
  if (offset >= order.size()) return std::vector<ThreadRow>();
  return thread_rows(conn, std::span(order).subspan(offset), now, zone);
}

Result<uint32_t> query_count(store::Connection& conn, const query::Query& query, int64_t now,
                             std::string_view zone) {
  VOREL_ASSIGN(Sql sql, plan(conn, query.terms, now, zone));
  // One thread can match through several messages, so threads are counted once: rows of threads 7,
  // 7 and 4 give 2.
  const std::string statement =
      fmt::format("SELECT count(DISTINCT m.thread_id) FROM {}{}", sql.from, where_clause(sql));
  VOREL_ASSIGN(auto st, prepare_bound(conn, statement, sql.params));
  VOREL_ASSIGN(bool has, st.step());
  // An aggregate without GROUP BY always yields a row, so none at all is reported as a database
  // error.
  if (!has) return std::unexpected(Error::database("query returned no rows"));
  return st.row().get<uint32_t>(0);
}

Result<std::vector<ListEntry>> query_order(store::Connection& conn, const query::Query& query,
                                           int64_t now, std::string_view zone, bool reversed,
                                           SortKey key) {
  if (key == SortKey::Date) {
    VOREL_ASSIGN(auto order, scan(conn, query.terms, now, zone, false, 0));
    // The finished list is turned round rather than the SQL order, so every thread keeps the same
    // message in both directions.
    if (reversed) std::ranges::reverse(order);
    return order;
  }
  VOREL_ASSIGN(auto reminders, reminder_queries(conn, query.terms));
  // The main query goes first so that its entry wins for a thread that also has a reminder. The
  // spans point into query and reminders, which must stay unchanged while the loop runs.
  std::vector<std::span<const query::Term>> queries = {query.terms};
  for (const auto& q : reminders) queries.emplace_back(q.terms);
  std::vector<std::pair<std::string, ListEntry>> keyed;
  std::unordered_set<model::ThreadId> listed;
  for (auto terms : queries) {
    std::unordered_set<model::ThreadId> met;
    VOREL_TRY(
        each_row(conn, terms, now, zone, kKeyColumns, [&](const store::Row& row) -> Result<bool> {
          VOREL_ASSIGN(auto thread, row.get<model::ThreadId>(1));
          if (!met.insert(thread).second) return true;
          if (!listed.insert(thread).second) return true;
          VOREL_ASSIGN(auto id, row.get<model::MessageId>(0));
          // A thread is sorted by the sender or subject of its first row alone, the same row that
          // supplies its message id.
          VOREL_ASSIGN(auto k, key == SortKey::Sender ? sender_key(row) : subject_key(row));
          keyed.emplace_back(std::move(k), ListEntry{thread, id});
          return true;
        }));
  }
  // Empty keys go last whichever the direction; strings compare byte by byte.
  std::ranges::stable_sort(keyed, [&](const auto& a, const auto& b) {
    // Two empty keys compare as equal, which the sort requires. Reversing swaps the operands below
    // instead of the list, so empty keys stay last and equal keys keep the order they were read
    // in.
    if (a.first.empty() || b.first.empty()) return !a.first.empty() && b.first.empty();
    return reversed ? b.first < a.first : a.first < b.first;
  });
  std::vector<ListEntry> order;
  order.reserve(keyed.size());
  for (auto& [k, e] : keyed) order.push_back(e);
  return order;
}

// Gives every matching message, not one per thread, and sets no ORDER BY, so callers must not rely
// on the order.
Result<std::vector<model::MessageId>> query_messages(store::Connection& conn,
                                                     const query::Query& query, int64_t now,
                                                     std::string_view zone) {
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

// Makes one copy of the query per reminded thread, with the inbox term replaced by that thread and
// the other terms kept. An inbox query that also asks for a sender, with threads 5 and 9 reminded,
// gives two queries, each still asking for that sender. Without an inbox term the result is empty
// and callers add nothing.
Result<std::vector<query::Query>> reminder_queries(store::Connection& conn,
                                                   std::span<const query::Term> terms) {
  std::optional<std::size_t> inbox;
  std::optional<model::MailboxId> mailbox;
  for (std::size_t i = 0; i < terms.size() && !inbox; ++i) {
    // A query that excludes the inbox must not bring reminded threads back.
    if (terms[i].negated) continue;
    // An inbox named by word leaves mailbox unset, so reminders of all accounts count; one given
    // by id limits them to that mailbox's account below.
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
      // The owner is taken from any one message of the thread. If the lookup fails, this thread is
      // left out and the others still count.
      if (!owner || *owner != *account) continue;
    }
    query::Query q{std::vector<query::Term>(terms.begin(), terms.end())};
    q.terms[*inbox] = query::Term{query::Thread{t}, false};
    out.push_back(std::move(q));
  }
  return out;
}

// Builds a key that compares well byte by byte: leading spaces and quotes are dropped, then case
// and accents are removed. A quoted "Élan" becomes elan with the closing quote kept, as only the
// start is stripped. Text made up of spaces and quotes gives an empty key, which query_order puts
// last.
std::string sort_text(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    const std::size_t n = decode(s, start, c);
    if (!text::is_space(c) && c != '"' && c != '\'') break;
    start += n;
  }
  const std::string lower = text::to_lower(s.substr(start));
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    char32_t c;
    const std::size_t n = decode(lower, i, c);
    if (const char base = fold(c)) {
      out += base;
    } else {
      // Copies all n bytes of the character, so letters without a base letter in the table stay
      // whole in UTF-8.
      out.append(lower, i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace vorel::search
