// The list query language: every mail list is named by one line such as "in:inbox is:unread" or
// "from:ada budget". This parses such a line into typed terms; plan.h turns them into SQL.
// Parsing is pure: no database, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"

namespace vorel::search::query {

// The column a text term is limited to; None searches every column, the body included.
enum class Field { None, From, To, Subject };

enum class IsKind { Unread, Read, Starred, Vip, Newsletter, Notification, NeedsReply, Invite };

// A word or phrase of free text. `prefix` marks the word still being typed.
struct Text {
  std::string text;
  bool quoted = false;
  bool prefix = false;
  Field field = Field::None;
  bool operator==(const Text&) const = default;
};
struct HasAttachment {
  bool operator==(const HasAttachment&) const = default;
};
struct HasList {
  bool operator==(const HasList&) const = default;
};
struct Is {
  IsKind kind = IsKind::Unread;
  bool operator==(const Is&) const = default;
};
// A mailbox role, name or remote id, as typed.
struct In {
  std::string mailbox;
  bool operator==(const In&) const = default;
};
// Same match as In, but never pulls reminder threads into inbox lists.
struct Label {
  std::string mailbox;
  bool operator==(const Label&) const = default;
};
struct Mailbox {
  model::MailboxId id;
  bool operator==(const Mailbox&) const = default;
};
// A triage category name, lowercased.
struct Category {
  std::string name;
  bool operator==(const Category&) const = default;
};
// An account id or address, as typed.
struct Account {
  std::string account;
  bool operator==(const Account&) const = default;
};
// Unix seconds of 00:00 UTC of the date.
struct Before {
  int64_t seconds = 0;
  bool operator==(const Before&) const = default;
};
struct After {
  int64_t seconds = 0;
  bool operator==(const After&) const = default;
};
// Never typed; the list queries build it to pull one reminded thread into a list.
struct Thread {
  model::ThreadId id;
  bool operator==(const Thread&) const = default;
};

using TermKind = std::variant<Text, HasAttachment, HasList, Is, In, Label, Mailbox, Category,
                              Account, Before, After, Thread>;

struct Term {
  TermKind kind;
  bool negated = false;  // written with a leading "-": the condition must not hold
  bool operator==(const Term&) const = default;
};

// All terms must hold; there is no OR and no grouping.
struct Query {
  std::vector<Term> terms;
  bool operator==(const Query&) const = default;
};

// One word of the text before it becomes a term.
struct Token {
  std::optional<std::string> key;  // lowercased
  std::string value;
  bool negated = false;
  bool quoted = false;  // some double-quoted run was read into the value
  bool operator==(const Token&) const = default;
};

struct Tokens {
  std::vector<Token> tokens;
  bool ends_in_space = false;  // the word being typed is finished
  bool operator==(const Tokens&) const = default;
};

// Splits the text into words at White_Space, honouring double quotes, leading "-" and "key:".
Tokens tokenize(std::string_view text);

// What one query may hold. Full-text search hands every word to SQLite's query parser, whose time
// grows faster than the number of words: a query of a few hundred thousand words held a store
// reader for minutes. Every caller (the window, sections, AI search, agents) parses through here.
inline constexpr std::size_t kMaxQueryChars = 2000;
inline constexpr std::size_t kMaxQueryTerms = 100;

// Parses a query line. Fails with an invalid-query error naming the first bad term, or saying
// that the query is longer or holds more terms than a query may.
Result<Query> parse(std::string_view text);

// The unix seconds of 00:00 UTC of a date written year-month-day with "-" or "/" in any mix.
// Fails with the invalid-query date error, also when the moment lies outside 64-bit seconds.
Result<int64_t> parse_date(std::string_view value);

// Days from 1970-01-01 to the proleptic Gregorian date (negative before 1970). The month is 1 to
// 12; a day past the month's end runs on into the next month. None when the count does not fit
// in 64 bits.
std::optional<int64_t> days_from_civil(int64_t year, int64_t month, int64_t day);

}  // namespace vorel::search::query
