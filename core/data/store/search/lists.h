// List queries: what a mail list holds (one entry per thread, newest first or sorted by sender
// or subject), its pages and counts, and the messages of a list. Threads whose no-reply reminder
// fired are pulled back into inbox lists here. Reads only, on the one connection given. Each
// takes `now`, unix seconds from the caller's clock, for the terms and rows that depend on the
// time ("is:invite", invitation states), judged in `zone`, the IANA name of the caller's local
// zone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/search/plan.h"
#include "core/data/store/search/query.h"
#include "core/data/store/search/rows.h"

namespace vorel::search {

// The orders the front end offers, numbered as it numbers them.
enum class SortKey { Date = 0, Sender = 1, Subject = 2 };

// The list order of the terms, newest first: each thread once with its newest matching message,
// reminder threads merged in at the place of their own newest message. When `limited`, at most
// `limit` entries, and the main query stops reading once it has them.
Result<std::vector<ListEntry>> scan(store::Connection& conn, std::span<const query::Term> terms,
                                    int64_t now, std::string_view zone, bool limited,
                                    std::size_t limit);

// The rows of `limit` threads from position `offset`; empty past the end.
Result<std::vector<ThreadRow>> query_page(store::Connection& conn, const query::Query& query,
                                          int64_t now, std::string_view zone, std::size_t offset,
                                          std::size_t limit);

// The number of threads with a matching message; reminder threads are not counted.
Result<uint32_t> query_count(store::Connection& conn, const query::Query& query, int64_t now,
                             std::string_view zone);

// The whole list order under the sort key. Sender and subject orders put empty keys last in both
// directions and keep newest-first order among equal keys; a reversed date order is oldest first.
Result<std::vector<ListEntry>> query_order(store::Connection& conn, const query::Query& query,
                                           int64_t now, std::string_view zone, bool reversed,
                                           SortKey key);

// `order`, the whole list order of the query under the sort as it was, brought up to date
// after a change that touched only `threads`: each leaves its place and, when the list still
// holds it, goes to where its entry sorts now. What query_order would give, without reading the
// rest of the list again. None when the order cannot be patched that way (threads that fired
// reminders are merged into the list, or too many threads changed): compute it again then.
Result<std::optional<std::vector<ListEntry>>> patch_order(store::Connection& conn,
                                                          const query::Query& query, int64_t now,
                                                          std::string_view zone, bool reversed,
                                                          SortKey key,
                                                          std::span<const ListEntry> order,
                                                          std::span<const model::ThreadId> threads);

// The entries of the whole list order from position `offset`, at most `limit`: what
// query_order gives, cut. A list of mailboxes alone ("in:inbox", "mailbox:") reads only the
// entries it returns, in any order; other queries compute the whole order first.
Result<std::vector<ListEntry>> order_page(store::Connection& conn, const query::Query& query,
                                          int64_t now, std::string_view zone, bool reversed,
                                          SortKey key, std::size_t offset, std::size_t limit);

// The statements that read a mailbox list's kept thread entries in the order of the key, and
// that count them; mailbox ids given, at least one.
std::string kept_order_statement(std::span<const int64_t> mailboxes, SortKey key, bool reversed);
std::string kept_count_statement(std::span<const int64_t> mailboxes);

// The statement whose rows are the thread ids of the matching messages, one per match, that
// query_count counts.
std::string count_statement(const Sql& sql);

// The statement whose rows are the ids of a text span's matches in ascending order, with the
// match expression bound to ?1; and the statements that read every message's thread in id
// order, and one message's thread (its id bound to ?1), from the id index alone.
std::string text_match_statement(const TextSpan& span);

// The statement that takes each of a text span's matches into the count in progress through the
// connection's kept map of threads, on the connection text_count keeps one with; ?1 as above.
std::string text_walk_statement(const TextSpan& span);
extern const std::string_view kWalkFunction;

// The statement that takes every match of a span of one phrase into the count in progress from
// its first match, through the full-text index's own phrase query; ?1 as above.
std::string text_phrase_statement(const TextSpan& span);
extern const std::string_view kPhraseFunction;

// The number of threads with a match of the span: query_count of a text span. From `map_from`
// matches on, or when the connection already keeps one, through the connection's map of every
// message's thread.
Result<uint32_t> text_count(store::Connection& conn, const TextSpan& span,
                            std::size_t map_from = 4096);
extern const std::string_view kThreadMapStatement;
extern const std::string_view kThreadOfStatement;

// Every matching message id, in no set order; a message matched through two mailboxes may come
// twice. Reminder threads play no part.
Result<std::vector<model::MessageId>> query_messages(store::Connection& conn,
                                                     const query::Query& query, int64_t now,
                                                     std::string_view zone);

// query_messages of a query line; a line the language refuses fails with its invalid-query error.
Result<std::vector<model::MessageId>> query_messages(store::Connection& conn, std::string_view text,
                                                     int64_t now, std::string_view zone);

// For a query that names the inbox ("in:inbox", or "mailbox:" of an inbox), one query per thread
// with a fired reminder that lists that thread in place of the inbox; none otherwise.
Result<std::vector<query::Query>> reminder_queries(store::Connection& conn,
                                                   std::span<const query::Term> terms);

// The key a text sorts by: leading blanks, double quotes and apostrophes skipped, lowercased,
// common accented Latin letters folded to their base letter.
std::string sort_text(std::string_view text);

}  // namespace vorel::search
