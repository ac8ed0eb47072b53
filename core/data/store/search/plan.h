// The search plan: a parsed query becomes the pieces of one SELECT over the full-text index and
// the message tables. The list queries wrap these pieces into their page, order, count and
// message-id statements. User text only ever travels as bound parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/store/db/connection.h"
#include "core/data/store/search/query.h"

namespace vorel::search {

// The matches of a query of text and date terms alone: the full-text expression and the date
// bounds as ids, from `from` up to but not including `to`. `one_phrase` when the expression is a
// single phrase, with or without a column filter.
struct TextSpan {
  std::string match;
  std::optional<int64_t> from;
  std::optional<int64_t> to;
  bool one_phrase = false;
  bool operator==(const TextSpan&) const = default;
};

struct Sql {
  std::string from;                     // table expression; always names the message table `m`
  std::vector<std::string> conditions;  // joined with " AND " behind " WHERE "
  std::vector<std::string> params;      // bound in order to ?1, ?2, ...
  std::string order;                    // ORDER BY expression, newest message first
  std::optional<TextSpan> text_span;    // when every term is a text (some not negated) or date
  bool operator==(const Sql&) const = default;
};

// Plans the terms. Reads the database only for "is:invite" (the invitations unanswered at `now`,
// unix seconds from the caller's clock, in `zone`), whose store error it returns unchanged.
Result<Sql> plan(store::Connection& conn, std::span<const query::Term> terms, int64_t now,
                 std::string_view zone);

// One FTS5 expression for a text term: a phrase with its double quotes doubled, "*" when it is
// a prefix and not quoted, and the column filter of its field.
std::string fts_term(query::Field field, std::string_view text, bool quoted, bool prefix);

// True when the mailbox text means every mailbox: "any" or "anywhere" in any ASCII case.
bool is_anywhere(std::string_view mailbox);

// The condition that message `m` waits for the user's reply: triage says so, it is not
// answered, and no later message exists in its thread.
std::string_view needs_reply_condition();

// The connection's full-text API, through which tokenizers and auxiliary functions are found.
Result<fts5_api*> fts5_of(store::Connection& conn);

// " WHERE " and the conditions joined by " AND ", or nothing when there are none.
std::string where_clause(const Sql& sql);

// Prepares `statement` through the connection's cache and binds `params` to ?1, ?2, ...
Result<store::Statement> prepare_bound(store::Connection& conn, std::string_view statement,
                                       std::span<const std::string> params);

// One read transaction over all of a list call's statements, begun only when the connection
// holds none: a statement outside a transaction takes and drops the log's read lock by itself,
// and a 100-row page runs some three hundred. The call also reads one state of the database.
class ReadSpan {
 public:
  explicit ReadSpan(store::Connection& conn);
  ~ReadSpan();
  ReadSpan(const ReadSpan&) = delete;
  ReadSpan& operator=(const ReadSpan&) = delete;

 private:
  store::Connection& conn_;
  bool began_ = false;
};

}  // namespace vorel::search
