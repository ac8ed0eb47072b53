// Tests of the query language: tokens, terms, values, errors and date arithmetic.
#include "core/data/store/search/query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorel::search::query {
namespace {

// Drives the query language with tables of input lines and compares whole results: term lists,
// exact error texts, unix seconds and tokens. The first tests go through parse, the date tests
// call parse_date and days_from_civil directly, and the last one looks at tokenize on its own,
// before words become terms. Two helpers build expected values: one spells out a free-text term
// with its flags, the other turns a date into the seconds of its UTC midnight. The tests share no
// state, so their order does not matter.
Term text(std::string t, bool quoted, bool prefix, Field f = Field::None, bool neg = false) {
  return Term{Text{std::move(t), quoted, prefix, f}, neg};
}

// Dereferences the day count unchecked, so it suits only dates whose count fits. It leans on
// days_from_civil, itself under test: the before: and after: cases check how a value is read,
// while the literal seconds in DatesAreUtcMidnights pin the arithmetic.
int64_t day(int64_t y, int64_t m, int64_t d) { return *days_from_civil(y, m, d) * 86400; }

TEST(SearchQuery, ParsesTermsInOrder) {
  struct Case {
    std::string input;
    std::vector<Term> terms;
  };
  // Only an unquoted last word with no white space after it gets the prefix flag: "hello wor"
  // marks wor, "hello wor " marks nothing. One leading dash negates and a second belongs to the
  // text, so "--a" is the negated text "-a"; a dash standing alone is dropped and leaves the next
  // word positive. An empty value survives for in:, label: and account:, but not for from: or
  // subject:.
  const std::vector<Case> cases = {
      {"", {}},
      {"   \t ", {}},
      {"hello wor", {text("hello", false, false), text("wor", false, true)}},
      {"hello wor ", {text("hello", false, false), text("wor", false, false)}},
      {"\"hello wor\"", {text("hello wor", true, false)}},
      {"From:Vur", {text("Vur", false, true, Field::From)}},
      {"FROM:\"Vur Lee\"", {text("Vur Lee", true, false, Field::From)}},
      {"to:ada subject:plan x",
       {text("ada", false, false, Field::To), text("plan", false, false, Field::Subject),
        text("x", false, true)}},
      {"-in:trash", {Term{In{"trash"}, true}}},
      {"- in:trash", {Term{In{"trash"}, false}}},
      {"--a", {text("-a", false, true, Field::None, true)}},
      {"e-mail", {text("e-mail", false, true)}},
      {"is:Flagged", {Term{Is{IsKind::Starred}}}},
      {"is:needs_reply is:INVITATIONS", {Term{Is{IsKind::NeedsReply}}, Term{Is{IsKind::Invite}}}},
      {"has:Attachments has:list", {Term{HasAttachment{}}, Term{HasList{}}}},
      {"mailbox:+12", {Term{Mailbox{model::MailboxId{12}}}}},
      {"mailbox:-3", {Term{Mailbox{model::MailboxId{-3}}}}},
      {"category:Work", {Term{Category{"work"}}}},
      {"account:Ada@Example.org label:Work",
       {Term{Account{"Ada@Example.org"}}, Term{Label{"Work"}}}},
      {"in:\"My Folder\"", {Term{In{"My Folder"}}}},
      {"in: label: account:", {Term{In{""}}, Term{Label{""}}, Term{Account{""}}}},
      // Empty text is dropped, whatever its key.
      {"from: subject: \"\" -\"\" \"  \"", {}},
      // Unknown keys become phrases: the key lowercased, the value as typed.
      {"foo:bar baz", {text("foo:bar", true, false), text("baz", false, true)}},
      {"Foo:Bar", {text("foo:Bar", true, false)}},
      {"a:b:c", {text("a:b:c", true, false)}},
      {":x", {text(":x", false, true)}},
      {"\"x\":y", {text("x:y", true, false)}},
      {"\"a b\"c", {text("a bc", true, false)}},
      {"\"a\"\"b\"", {text("ab", true, false)}},
      {"\"open ended", {text("open ended", true, false)}},
      {"-\"not this\"", {text("not this", true, false, Field::None, true)}},
      // Unicode white space separates; the key is Unicode-lowercased.
      {"a\u3000b\u00a0", {text("a", false, false), text("b", false, false)}},
      {"ÜBER:x", {text("über:x", true, false)}},
      {"before:2026/10/30 after:2026-02-30",
       {Term{Before{day(2026, 10, 30)}}, Term{After{day(2026, 3, 2)}}}},
  };
  for (const auto& c : cases) {
    auto q = parse(c.input);
    // A failure leaves the test here, so the next line never reads terms out of an error. The
    // streamed error text is evaluated only on failure, when an error exists.
    ASSERT_TRUE(q.has_value()) << c.input << ": " << q.error().text();
    EXPECT_EQ(q->terms, c.terms) << c.input;
  }
}

TEST(SearchQuery, RefusesBadTermsWithTheirMessage) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::string is_tail =
      " is not supported; try is:unread, is:read, is:starred, is:vip, is:newsletter, "
      "is:notification, is:needs-reply or is:invite";
  // White space ends a value, so "before: 2026-10-30" fails on an empty date. Messages for is:,
  // has: and category: show the value lowercased, while a refused date is quoted with its
  // backslashes and control characters escaped. 9223372036854775808 is one more than the largest
  // signed 64-bit number.
  const std::vector<Case> cases = {
      {"is:unanswered", "is:unanswered" + is_tail},
      {"is:unread is:Bogus", "is:bogus" + is_tail},
      {"is:", "is:" + is_tail},
      {"has:PDF", "has:pdf is not supported; try has:attachment or has:list"},
      {"has:", "has: is not supported; try has:attachment or has:list"},
      {"category:Spam",
       "category:spam is not a category; try category:personal, category:work, "
       "category:finance, category:newsletter, category:notification"},
      {"mailbox:12a", "mailbox:12a needs a mailbox id"},
      {"mailbox:-", "mailbox:- needs a mailbox id"},
      {"mailbox:+-1", "mailbox:+-1 needs a mailbox id"},
      {"mailbox:", "mailbox: needs a mailbox id"},
      {"mailbox:9223372036854775808", "mailbox:9223372036854775808 needs a mailbox id"},
      {"after:2026-13-01", "expected a date like 2026-10-30, got \"2026-13-01\""},
      {"before: 2026-10-30", "expected a date like 2026-10-30, got \"\""},
      {"before:2026-10-0", "expected a date like 2026-10-30, got \"2026-10-0\""},
      {"before:2026-10-32", "expected a date like 2026-10-30, got \"2026-10-32\""},
      {"before:2026-10", "expected a date like 2026-10-30, got \"2026-10\""},
      {"before:2026-10-30-1", "expected a date like 2026-10-30, got \"2026-10-30-1\""},
      {"before:\"a\\b\"", "expected a date like 2026-10-30, got \"a\\\\b\""},
      {"before:\"x\ty\"", "expected a date like 2026-10-30, got \"x\\ty\""},
      {"before:\x01", "expected a date like 2026-10-30, got \"\\u{1}\""},
  };
  for (const auto& c : cases) {
    auto q = parse(c.input);
    ASSERT_FALSE(q.has_value()) << c.input;
    EXPECT_EQ(q.error().kind(), Error::Kind::InvalidQuery) << c.input;
    EXPECT_EQ(q.error().text(), "invalid query: " + c.message) << c.input;
  }
}

// A query is bounded in characters and in terms, so no query can keep the full-text parser busy
// for long; the bounds are counted in characters and in the terms that survive parsing.
TEST(SearchQuery, RefusesQueriesPastTheirBounds) {
  // Each word brings its own trailing space, so n words take n * (length + 1) characters: 200000
  // times "word" is the 1000000 named in the message below.
  const auto words = [](std::size_t n, std::string_view word) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string(word) + " ";
    return out;
  };
  struct Case {
    std::string input;
    std::string message;  // empty: it parses
  };
  // Both bounds are tried at their edge: 2000 characters and 100 terms pass, 2001 and 101 fail.
  // The inputs for the term bound stay short, 300 times "-w " being 900 characters, so the
  // character bound cannot be what refuses them.
  const std::vector<Case> cases = {
      {std::string(2000, 'a'), ""},
      {[] {
         std::string s;
         // This letter takes two bytes in UTF-8, so the input is 4000 bytes long and passes only
         // if characters are counted.
         for (int i = 0; i < 2000; ++i) s += "\u00e9";
         return s;
       }(),
       ""},
      {std::string(2001, 'a'), "a search can be at most 2000 characters long; this one has 2001"},
      {words(200'000, "word"),
       "a search can be at most 2000 characters long; this one has 1000000"},
      {words(100, "w"), ""},
      {words(100, "w") + "-in:trash", "a search can hold at most 100 terms; this one has 101"},
      {words(300, "-w"), "a search can hold at most 100 terms; this one has 300"},
      // Dropped words are no terms.
      {words(100, "w") + words(50, "\"\""), ""},
  };
  for (const auto& c : cases) {
    // Inputs run up to a million characters, so a failure shows just the first 40 bytes.
    SCOPED_TRACE(c.input.substr(0, 40));
    auto q = parse(c.input);
    if (c.message.empty()) {
      EXPECT_TRUE(q.has_value()) << q.error().text();
      continue;
    }
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().kind(), Error::Kind::InvalidQuery);
    EXPECT_EQ(q.error().text(), "invalid query: " + c.message);
  }
}

TEST(SearchQuery, DatesAreUtcMidnights) {
  struct Case {
    std::string value;
    int64_t seconds;
  };
  // Fields may lack leading zeros or carry a plus sign, and a day past the month's end runs on:
  // 2026-02-30 gives the seconds of 2 March. The last case leaves 55807 seconds up to the 64-bit
  // limit, less than a day, so the following midnight no longer fits.
  const std::vector<Case> cases = {
      {"1970-01-01", 0},
      {"1969-12-31", -86400},
      {"1960-01-01", -315619200},
      {"2026-10-30", 1793318400},
      {"2026/10/30", 1793318400},
      {"2026-10/30", 1793318400},
      {"+2026-+10-+30", 1793318400},
      {"2026-1-5", 1767571200},
      {"2026-02-30", 1772409600},
      {"2000-02-29", 951782400},
      // The last day whose midnight still fits in signed 64-bit seconds.
      {"292277026596-12-04", 9223372036854720000},
  };
  for (const auto& c : cases) {
    auto s = parse_date(c.value);
    ASSERT_TRUE(s.has_value()) << c.value << ": " << s.error().text();
    EXPECT_EQ(*s, c.seconds) << c.value;
  }
}

// Absurd years must give the date error, never wrap around.
TEST(SearchQuery, AbsurdDatesAreRefusedWithoutOverflow) {
  // The first value is the day after the last one that fits. The years of the next two still fit
  // in 64 bits but their seconds do not, and the last year is too large to be read as a 64-bit
  // number at all.
  for (std::string v : {"292277026596-12-05", "9223372036854775807-12-31",
                        "9223372036854775807-1-1", "99999999999999999999-1-1"}) {
    auto s = parse_date(v);
    ASSERT_FALSE(s.has_value()) << v << " gave " << *s;
    EXPECT_EQ(s.error().text(),
              "invalid query: expected a date like 2026-10-30, got \"" + v + "\"");
  }
  // These calls push year and day to the ends of int64_t, so the overflow has to be noticed inside
  // the day arithmetic. The ordinary dates after them show that it still gives exact counts.
  EXPECT_EQ(days_from_civil(INT64_MAX, 12, INT64_MAX), std::nullopt);
  EXPECT_EQ(days_from_civil(INT64_MIN, 1, 1), std::nullopt);
  EXPECT_EQ(days_from_civil(INT64_MIN, 1, INT64_MIN), std::nullopt);
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1970, 1, 32), 31);          // runs on into February
  EXPECT_EQ(days_from_civil(-4713, 11, 24), -2440588);  // the Julian day epoch
}

TEST(SearchQuery, TokensKeepQuotesAndKeys) {
  // The dash, the key and the quoted run all belong to one word: the quotes protect the space, and
  // the c right after them joins the same value. "x:" still yields a token with an empty value, as
  // dropping empty text is not done at this stage.
  auto t = tokenize("-From:\"a b\"c x:");
  ASSERT_EQ(t.tokens.size(), 2u);
  EXPECT_EQ(t.tokens[0], (Token{"from", "a bc", true, true}));
  EXPECT_EQ(t.tokens[1], (Token{"x", "", false, false}));
  EXPECT_FALSE(t.ends_in_space);
  EXPECT_TRUE(tokenize("a\n").ends_in_space);
  EXPECT_FALSE(tokenize("").ends_in_space);
  EXPECT_TRUE(tokenize(" - ").tokens.empty());
}

}  // namespace
}  // namespace vorel::search::query
