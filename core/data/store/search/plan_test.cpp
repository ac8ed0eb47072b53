// Tests of the search plan: exact plans of typical queries, and every kind of term run against
// a fixture store and compared with a plain C++ filter over the same messages.
#include "core/data/store/search/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/text/unicode.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/db/store.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/search/lists.h"
#include "tests/support/temp_dir.h"

namespace vorel::search {
namespace {

using query::Field;

// The fixed clock handed to every plan in these tests. The planner uses it for is:invite, so the
// invitations seeded below end 10 seconds before or after it and give the same result on every
// run.
constexpr int64_t kPlanNow = 1'000'000;

// The condition for a mailbox term that does not drive the query, with {0} for its parameter
// number. Plans are compared as strings, so the line break and the run of spaces must stay exactly
// as the planner writes them.
const std::string kExists =
    "EXISTS (SELECT 1 FROM message_mailbox x JOIN mailbox b ON b.id = x.mailbox_id\n"
    "                             WHERE x.message_id = m.id AND (b.role = ?{0} OR b.name = ?{0} "
    "COLLATE NOCASE OR b.remote_id = ?{0} COLLATE NOCASE))";

// The pattern is a run-time string, which fmt accepts only through fmt::runtime; a plain argument
// would have to be a constant checked while compiling.
std::string exists(int n) { return fmt::format(fmt::runtime(kExists), n); }

// Gives each test a store of its own in a fresh directory. With no messages in it, the index holds
// no words, so a word being typed keeps its "*" form instead of being spelled out.
class SearchPlan : public ::testing::Test {
 protected:
  // Parses and plans in one step and hands back the error of whichever fails. Planning needs an
  // open connection, since a longer unfinished word is looked up in the index and is:invite reads
  // the invitations.
  Result<Sql> plan_of(const std::string& text) {
    auto q = query::parse(text);
    if (!q) return std::unexpected(q.error());
    return store.read([&](store::Connection& c) { return plan(c, q->terms, kPlanNow, "UTC"); });
  }

  // Declared before the store: members are destroyed in reverse order, so the store goes before
  // the directory that holds its file.
  testing::TempDir dir;
  store::Store store = store::Store::open(dir / "vorel.sqlite").value();
};

// Pins the exact SQL pieces: which table drives, the order of the conditions, the parameter
// numbers and whether a text span is reported.
TEST_F(SearchPlan, PlansTypicalQueriesExactly) {
  const std::string kFts = "message_fts JOIN message m ON m.id = message_fts.rowid";
  const std::string kMm = "message_mailbox mm JOIN message m ON m.id = mm.message_id";
  struct Case {
    std::string query;
    Sql sql;
  };
  // Values follow the field order of Sql; a case that ends at the order expects no text span. The
  // match takes ?1 even when its term comes later, so "in:inbox hello" numbers the mailbox ?2.
  // "in:any hello" keeps its span because in:any adds no condition, while "in:inbox hello" and
  // "hello -world" lose it. Ids hold the seconds times 2^20: 2026-10-30 is 1793318400, giving
  // 1880430634598400. Both "after" conditions stay, but the span keeps the later one, and the 1960
  // bound is clamped to 0.
  const std::vector<Case> cases = {
      {"", {"message m", {}, {}, "m.id DESC"}},
      {"is:starred -in:trash -in:spam",
       {"message m",
        {"(m.flags & 2) != 0", "NOT (" + exists(1) + ")", "NOT (" + exists(2) + ")"},
        {"trash", "spam"},
        "m.id DESC"}},
      {"in:inbox hello",
       {kFts,
        {"message_fts MATCH ?1", exists(2)},
        {"\"hello\"*", "inbox"},
        "message_fts.rowid DESC"}},
      {"in:any hello",
       {kFts,
        {"message_fts MATCH ?1"},
        {"\"hello\"*"},
        "message_fts.rowid DESC",
        {{"\"hello\"*", {}, {}, true}}}},
      {"in:anywhere", {"message m", {}, {}, "m.id DESC"}},
      {"-in:ANY", {"message m", {}, {}, "m.id DESC"}},
      {"mailbox:7 hello",
       {kFts,
        {"message_fts MATCH ?1",
         "EXISTS (SELECT 1 FROM message_mailbox x WHERE x.message_id = m.id AND x.mailbox_id = 7)"},
        {"\"hello\"*"},
        "message_fts.rowid DESC"}},
      {"mailbox:7", {kMm, {"mm.mailbox_id = 7"}, {}, "mm.message_id DESC"}},
      {"-mailbox:7 in:inbox",
       {kMm,
        {"mm.mailbox_id IN (SELECT b.id FROM mailbox b WHERE (b.role = ?1 OR b.name = ?1 COLLATE "
         "NOCASE OR b.remote_id = ?1 COLLATE NOCASE))",
         "NOT (EXISTS (SELECT 1 FROM message_mailbox x WHERE x.message_id = m.id AND "
         "x.mailbox_id = 7))"},
        {"inbox"},
        "mm.message_id DESC"}},
      {"hello -world",
       {kFts,
        {"message_fts MATCH ?1",
         "m.id NOT IN (SELECT rowid FROM message_fts WHERE message_fts MATCH ?2)"},
        {"\"hello\"", "\"world\"*"},
        "message_fts.rowid DESC"}},
      {"from:ada subject:\"a \"\"b\" x ",
       {kFts,
        {"message_fts MATCH ?1"},
        {"sender : \"ada\" AND subject : \"a b\" AND \"x\""},
        "message_fts.rowid DESC",
        {{"sender : \"ada\" AND subject : \"a b\" AND \"x\""}}}},
      {"x before:1960-01-01 after:2026-10-30 after:2000-01-01",
       {kFts,
        {"message_fts MATCH ?1", "m.id < 0", "m.id >= 1880430634598400", "m.id >= 992670960844800"},
        {"\"x\""},
        "message_fts.rowid DESC",
        {{"\"x\"", 1880430634598400, 0, true}}}},
      {"before:1960-01-01 after:2026-10-30",
       {"message m", {"m.id < 0", "m.id >= 1880430634598400"}, {}, "m.id DESC"}},
      {"is:invite",
       {"message m", {"m.thread_id IN (SELECT value FROM json_each(?1))"}, {"[]"}, "m.id DESC"}},
      {"category:work account:Ada@x.org -has:list has:attachment",
       {"message m",
        {"EXISTS (SELECT 1 FROM ai_triage t WHERE t.message_id = m.id AND t.category = ?1)",
         "m.account_id IN (SELECT id FROM account WHERE id = ?2 OR address = ?2 COLLATE NOCASE)",
         "NOT (m.list_id IS NOT NULL)", "m.has_attachments = 1"},
        {"work", "Ada@x.org"},
        "m.id DESC"}},
      {"label:Work is:unread -is:read",
       {kMm,
        {"mm.mailbox_id IN (SELECT b.id FROM mailbox b WHERE (b.role = ?1 OR b.name = ?1 COLLATE "
         "NOCASE OR b.remote_id = ?1 COLLATE NOCASE))",
         "(m.flags & 1) = 0", "NOT ((m.flags & 1) != 0)"},
        {"Work"},
        "mm.message_id DESC"}},
  };
  for (const auto& c : cases) {
    auto sql = plan_of(c.query);
    // Must stop the test here, because the checks below read through the result.
    ASSERT_TRUE(sql.has_value()) << c.query << ": " << sql.error().text();
    // Fields are compared one at a time so that a failure names the piece that differs, along with
    // its query.
    EXPECT_EQ(sql->from, c.sql.from) << c.query;
    EXPECT_EQ(sql->conditions, c.sql.conditions) << c.query;
    EXPECT_EQ(sql->params, c.sql.params) << c.query;
    EXPECT_EQ(sql->order, c.sql.order) << c.query;
    EXPECT_EQ(sql->text_span, c.sql.text_span) << c.query;
  }
}

// Builds the terms by hand to reach extreme seconds without going through the parser. The second
// value of a term is its negation, so the After term is expected inside NOT. With no text or
// mailbox term, the conditions simply follow the order of the terms.
TEST_F(SearchPlan, ThreadTermsAndFarDatesStayIntegers) {
  const query::Term terms[] = {{query::Thread{model::ThreadId{42}}},
                               {query::Before{INT64_MAX}},
                               {query::After{INT64_MIN}, true}};
  auto sql = store.read([&](store::Connection& c) { return plan(c, terms, kPlanNow, "UTC"); });
  ASSERT_TRUE(sql) << sql.error().text();
  // The upper limit comes from the same conversion the planner uses, while the lower one is
  // written out: INT64_MIN seconds must clamp to id 0.
  const int64_t last = store::messages::date_to_id_floor(INT64_MAX).value;
  EXPECT_EQ(sql->conditions,
            (std::vector<std::string>{"m.thread_id = 42", fmt::format("m.id < {}", last),
                                      "NOT (m.id >= 0)"}));
}

// Needs no store, as fts_term only builds a string. It covers the quoting, the column filters and
// the rule that a quoted text gets no "*" even when prefix is set.
TEST(SearchFts, TermsArePhrasesWithDoubledQuotes) {
  struct Case {
    Field field;
    std::string text;
    bool quoted, prefix;
    std::string fts;
  };
  // The text x"y becomes "x""y", since a doubled quote stands for one inside a match string.
  // NEAR(a b) stays within the quotes and so is a phrase, not an operator. The NUL case passes its
  // length, 3, because a string built from the bare literal would end after the "a".
  const std::vector<Case> cases = {
      {Field::None, "hello", false, false, "\"hello\""},
      {Field::None, "hel", false, true, "\"hel\"*"},
      {Field::None, "a b", true, true, "\"a b\""},
      {Field::From, "x\"y", false, true, "sender : \"x\"\"y\"*"},
      {Field::To, "ann", false, false, "recipients : \"ann\""},
      {Field::Subject, "NEAR(a b)", false, false, "subject : \"NEAR(a b)\""},
      // A NUL would end the match string early; it becomes a word break.
      {Field::None, std::string("a\0b", 3), false, false, "\"a b\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fts_term(c.field, c.text, c.quoted, c.prefix), c.fts) << c.text;
  EXPECT_TRUE(is_anywhere("AnyWhere"));
  EXPECT_TRUE(is_anywhere("ANY"));
  // The whole text is compared, not its beginning, so a mailbox called "anything" can still be
  // searched for, and an empty name does not stand for every mailbox.
  EXPECT_FALSE(is_anywhere("anything"));
  EXPECT_FALSE(is_anywhere(""));
}

// --- Planned queries against a fixture, compared with a brute-force filter ----------------

struct Fixture {
  // The id and the thread are given by the store and copied back after the insert; the other
  // fields are chosen first and then written to the store, so both sides hold the same facts.
  model::MessageId id;
  model::ThreadId thread;
  int64_t account = 0;
  int64_t date = 0;
  // A mix of the three lowest flag bits; the exact plans above show bit 1 as read and bit 2 as
  // starred.
  model::Flags flags = 0;
  bool attachments = false;
  // Empty optionals become NULL columns, which is the difference has:list and is:newsletter test
  // for.
  std::optional<std::string> list_id, list_unsubscribe;
  std::string from_name, from_addr, to, cc, subject, body;
  // A set, so linking a message twice to the same mailbox leaves one entry.
  std::set<int64_t> mailboxes;
  // Without a value when the message has no triage row; needs_reply then stays false.
  std::optional<std::string> category;
  bool needs_reply = false;
};

// One mailbox row, kept in C++ as well so that the filter can compare its role, name and remote id
// without asking the database.
struct Box {
  int64_t id, account;
  std::optional<std::string> role;
  std::string name, remote_id;
};

// Ids 1 to 4 belong to account 1 and 5 to 7 to account 2; seed picks mailboxes by these ranges, so
// a new box means changing its numbers too. Both accounts have an inbox, so in:inbox must cross
// accounts, and "work/projects" can match only through a remote id.
const std::vector<Box> kBoxes = {
    {1, 1, "inbox", "INBOX", "INBOX"},
    {2, 1, "archive", "Archive", "Archive"},
    {3, 1, "trash", "Trash", "Trash"},
    {4, 1, std::nullopt, "My Folder", "Work/Projects"},
    {5, 2, "inbox", "Inbox", "INBOX"},
    {6, 2, "spam", "Junk", "Junk"},
    {7, 2, std::nullopt, "receipts", "Receipts"},
};

// ASCII words, lowercased: how the full-text tokenizer splits the fixture's texts.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      cur.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it to push it.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// True when the words of the phrase stand next to each other, in order, in the column. With prefix
// set, the last one need only begin the word it meets: "budg" is found in "Budget plan", and "bud
// plan" is not.
bool phrase_in(std::string_view column, std::string_view phrase, bool prefix) {
  const auto have = words(column);
  const auto want = words(phrase);
  // Without this an empty phrase would match at the first position, as the inner loop would have
  // nothing to reject.
  if (want.empty()) return false;
  // The sum is on the left because the sizes are unsigned: subtracting a longer phrase from a
  // shorter column would wrap round to a huge limit.
  for (std::size_t i = 0; i + want.size() <= have.size(); ++i) {
    bool ok = true;
    for (std::size_t k = 0; k < want.size() && ok; ++k) {
      const bool last = k + 1 == want.size();
      ok = prefix && last ? have[i + k].starts_with(want[k]) : have[i + k] == want[k];
    }
    if (ok) return true;
  }
  return false;
}

bool notification(const std::string& addr) {
  // LIKE ignores ASCII case in SQLite by default, so the address is lowered before the
  // comparisons.
  const std::string a = text::ascii_lower(addr);
  for (std::string_view p : {"noreply", "no-reply", "donotreply", "do-not-reply", "notification",
                             "notify", "alert", "mailer-daemon"}) {
    if (a.starts_with(p)) return true;
  }
  return a.find("@notifications.") != std::string::npos || a.find("@notify.") != std::string::npos;
}

// Adds 160 generated messages to the store and keeps a plain copy of each. holds and matches
// answer a term from those copies alone, which gives the tests a result that does not depend on
// the planner's SQL.
class SearchPlanFixture : public SearchPlan {
 protected:
  // Accounts and mailboxes go in before seed runs, since its messages refer to them by id. The VIP
  // address is in capitals and the sender's is not, so is:vip is also checked across case.
  void SetUp() override {
    auto seeded = store.write([&](store::Connection& c) -> Result<void> {
      VOREL_TRY(c.execute_batch(
          "INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
          "(1, 'imap', 'me@one.test', 'me', 'r1', 0), (2, 'imap', 'Me@Two.test', 'me', 'r2', 0);"
          "INSERT INTO vip (address) VALUES ('ADA@one.test');"));
      for (const auto& b : kBoxes) {
        VOREL_TRY(c.execute(
            "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES (?1, ?2, ?3, ?4, "
            "?5)",
            b.id, b.account, b.remote_id, b.name, b.role));
      }
      return seed(c);
    });
    ASSERT_TRUE(seeded) << seeded.error().text();
  }

  // Fills the store and the copies side by side. A change to what is written here needs the same
  // change in the Fixture record, or the filter will disagree with the queries.
  Result<void> seed(store::Connection& c) {
    // The length of each of these tables is repeated as the argument of next() where it is used:
    // five names, seven addresses. An entry added without raising that number is never picked.
    const char* names[] = {"Ada Lovelace", "Bob Stone", "", "Carol Budgeteer", "Team"};
    const char* addrs[] = {"ada@one.test",     "bob@work.test",     "noreply@shop.test",
                           "alerts@bank.test", "news@letters.test", "digest@notify.site.test",
                           "BOB@Work.test"};
    const char* tos[] = {"me@one.test", "me@two.test, ada@one.test", "team@work.test"};
    const char* subjects[] = {"Budget plan",      "Re: budget", "Lunch tomorrow",
                              "Quarterly report", "Invoice 42", "Meeting notes plan"};
    const char* bodies[] = {"please review the budget", "see attached report", "lunch at noon", "",
                            "hello world again",        "the plan is final"};
    const char* categories[] = {"personal", "work", "finance", "newsletter", "notification"};
    uint32_t seed = 7;
    // A linear congruential generator with a fixed start, so each run builds the same data. It
    // relies on unsigned wrap-around and takes the upper bits, as the low ones repeat after short
    // periods. Each call advances the shared state: adding, removing or moving one changes every
    // value drawn after it.
    auto next = [&](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    for (int i = 0; i < 160; ++i) {
      Fixture f;
      f.account = next(3) == 0 ? 2 : 1;
      // Messages are 28,800 seconds (8 hours) apart plus at most 999, so dates strictly rise with
      // i. They run from mid-November 2023 to early January 2024, which puts the dates used in the
      // queries inside the range.
      f.date = 1'700'000'000 + int64_t{i} * 86'400 / 3 + next(1000);
      f.flags = next(8);
      f.attachments = next(3) == 0;
      if (next(3) == 0) f.list_id = "<list.example>";
      if (next(4) == 0) f.list_unsubscribe = "<mailto:u@x>";
      f.from_name = names[next(5)];
      f.from_addr = addrs[next(7)];
      f.to = tos[next(3)];
      f.cc = next(4) == 0 ? "carol@cc.test" : "";
      f.subject = subjects[next(6)];
      f.body = bodies[next(6)];
      // The first mailbox id and the number of mailboxes of the account, as in kBoxes: 1 and 4, or
      // 5 and 3. Both the primary and the extra mailbox are drawn from this range, so a message
      // stays within its own account.
      const int64_t first = f.account == 1 ? 1 : 5;
      const int64_t span = f.account == 1 ? 4 : 3;
      const int64_t primary = first + next(span);
      model::NewMessage m;
      m.account_id = model::AccountId{f.account};
      m.mailbox_id = model::MailboxId{primary};
      m.remote_id = fmt::format("r{}", i);
      m.date = f.date;
      m.flags = f.flags;
      m.envelope.from_name = f.from_name;
      m.envelope.from_addr = f.from_addr;
      m.envelope.to_addrs = f.to;
      m.envelope.cc_addrs = f.cc;
      m.envelope.subject = f.subject;
      m.envelope.message_id = fmt::format("<m{}@fixture>", i);
      m.envelope.list_id = f.list_id;
      m.envelope.list_unsubscribe = f.list_unsubscribe;
      m.envelope.has_attachments = f.attachments;
      // Only 40 thread names for 160 messages, so threads hold several messages. is:needs-reply
      // and the count of threads would otherwise say little more than a count of messages.
      m.provider_thread = fmt::format("t{}", next(40));
      m.body = model::BodyInfo{.blob = fmt::format("b{}", i),
                               .text = f.body,
                               .snippet = f.body,
                               .list_id = f.list_id,
                               .list_unsubscribe = f.list_unsubscribe,
                               .has_attachments = f.attachments};
      VOREL_ASSIGN(auto ins, store::messages::insert_message(c, m));
      f.id = ins.id;
      f.mailboxes.insert(primary);
      // The extra mailbox may be the primary one again; the set then still holds one id, matching
      // a link that adds nothing new.
      if (next(4) == 0) {
        const int64_t extra = first + next(span);
        VOREL_TRY(store::messages::link_mailbox(c, f.id, model::MailboxId{extra}, std::nullopt));
        f.mailboxes.insert(extra);
      }
      // About half the messages get a triage row. For the rest, category:work must fail and
      // -category:finance must hold.
      if (next(2) == 0) {
        f.category = categories[next(5)];
        f.needs_reply = next(2) == 0;
        VOREL_TRY(c.execute(
            "INSERT INTO ai_triage (message_id, category, needs_reply, model, at) VALUES (?1, ?2, "
            "?3, 'm', 0)",
            f.id, f.category, f.needs_reply));
      }
      messages.push_back(std::move(f));
    }
    // Threads are read back in a second pass, once all the inserts are done, rather than worked
    // out from the provider's thread name, so the filter uses the grouping the store really made.
    for (auto& f : messages) {
      VOREL_ASSIGN(f.thread, c.query_one<model::ThreadId>(
                                 "SELECT thread_id FROM message WHERE id = ?1", f.id));
    }
    // Invitations: one waiting, one answered, one organised by the user, one already over.
    struct Inv {
      std::size_t message;
      std::string uid, organizer;
      int64_t ends;
    };
    // The first value is an index into messages, so these rows depend on the order of insertion.
    // The last puts the end 10 seconds to either side of the planning clock.
    const Inv invs[] = {{3, "wait", "boss@work.test", kPlanNow + 10},
                        {10, "answered", "boss@work.test", kPlanNow + 10},
                        {20, "own", "me@one.test", kPlanNow + 10},
                        {30, "over", "boss@work.test", kPlanNow - 10}};
    for (const auto& inv : invs) {
      VOREL_TRY(c.execute(
          "INSERT INTO invitation (message_id, uid, method, organizer, ends) VALUES (?1, ?2, "
          "'REQUEST', ?3, ?4)",
          messages[inv.message].id, inv.uid,
          // A request counts only when its organizer sent it; the user's own meeting is theirs.
          messages[inv.message].account == 1 && inv.uid == "own" ? inv.organizer
                                                                 : messages[inv.message].from_addr,
          inv.ends));
      if (inv.uid == "answered") {
        VOREL_TRY(c.execute(
            "INSERT INTO invitation_answer (account_id, uid, answer) VALUES (?1, 'answered', "
            "'accepted')",
            messages[inv.message].account));
      }
      // Mirrors the organizer choice above: "own" waits for an answer only when it fell to account
      // 2. "answered" and "over" are never added. Threads are kept, not messages, because the
      // condition for is:invite compares thread ids.
      if (inv.uid == "wait" || (inv.uid == "own" && messages[inv.message].account != 1)) {
        invited.insert(messages[inv.message].thread);
      }
    }
    return {};
  }

  // Points into kBoxes. in_mailbox uses the result without a null check, which holds because seed
  // draws ids only from 1 to 7.
  const Box* box(int64_t id) const {
    for (const auto& b : kBoxes)
      if (b.id == id) return &b;
    return nullptr;
  }

  // Follows the planner's mailbox match: the role must agree in case, while name and remote id
  // ignore ASCII case. "INBOX" is therefore not the role "inbox" but still finds both inboxes by
  // name.
  bool in_mailbox(const Fixture& f, const std::string& v) const {
    if (is_anywhere(v)) return true;
    for (int64_t id : f.mailboxes) {
      const Box* b = box(id);
      if ((b->role && *b->role == v) || text::ascii_iequals(b->name, v) ||
          text::ascii_iequals(b->remote_id, v))
        return true;
    }
    return false;
  }

  // Whether the message satisfies the term with negation left aside; matches applies that. A new
  // kind of term needs a branch here, or it falls through to false.
  bool holds(const Fixture& f, const query::Term& t) const {
    using namespace query;
    if (const auto* k = std::get_if<Text>(&t.kind)) {
      // As in fts_term, quotes win over an unfinished last word.
      const bool prefix = k->prefix && !k->quoted;
      const std::string sender = f.from_name + " " + f.from_addr;
      const std::string recipients = f.to + " " + f.cc;
      switch (k->field) {
        case Field::From:
          return phrase_in(sender, k->text, prefix);
        case Field::To:
          return phrase_in(recipients, k->text, prefix);
        case Field::Subject:
          return phrase_in(f.subject, k->text, prefix);
        case Field::None:
          // The columns are tried one by one because a phrase cannot run from one column into the
          // next; joining them into one text would find matches the index does not.
          return phrase_in(f.subject, k->text, prefix) || phrase_in(sender, k->text, prefix) ||
                 phrase_in(recipients, k->text, prefix) || phrase_in(f.body, k->text, prefix);
      }
    }
    if (std::holds_alternative<HasAttachment>(t.kind)) return f.attachments;
    if (std::holds_alternative<HasList>(t.kind)) return f.list_id.has_value();
    if (const auto* k = std::get_if<Is>(&t.kind)) {
      switch (k->kind) {
        case IsKind::Unread:
          return (f.flags & model::flag::kSeen) == 0;
        case IsKind::Read:
          return (f.flags & model::flag::kSeen) != 0;
        case IsKind::Starred:
          return (f.flags & model::flag::kFlagged) != 0;
        case IsKind::Vip:
          return text::ascii_iequals(f.from_addr, "ada@one.test");
        case IsKind::Newsletter:
          return (f.list_id || f.list_unsubscribe) && !notification(f.from_addr);
        case IsKind::Notification:
          return notification(f.from_addr);
        case IsKind::NeedsReply: {
          // Date order within the thread decides: only a strictly later message cancels the need
          // for a reply, whoever sent it.
          if (!f.needs_reply || (f.flags & model::flag::kAnswered) != 0) return false;
          return std::ranges::none_of(
              messages, [&](const Fixture& o) { return o.thread == f.thread && o.date > f.date; });
        }
        case IsKind::Invite:
          return invited.contains(f.thread);
      }
    }
    if (const auto* k = std::get_if<In>(&t.kind)) return in_mailbox(f, k->mailbox);
    if (const auto* k = std::get_if<Label>(&t.kind)) return in_mailbox(f, k->mailbox);
    if (const auto* k = std::get_if<Mailbox>(&t.kind)) return f.mailboxes.contains(k->id.value);
    if (const auto* k = std::get_if<Category>(&t.kind)) return f.category == k->name;
    if (const auto* k = std::get_if<Account>(&t.kind)) {
      // Repeats the addresses inserted in SetUp; the term may give either the account's id as text
      // or its address in any case.
      const std::string address = f.account == 1 ? "me@one.test" : "Me@Two.test";
      return k->account == std::to_string(f.account) || text::ascii_iequals(k->account, address);
    }
    // Compares seconds where the SQL compares ids. The two agree because the id carries the
    // receive time in its upper part: "before" leaves out the given second and "after" includes
    // it.
    if (const auto* k = std::get_if<Before>(&t.kind)) return f.date < k->seconds;
    if (const auto* k = std::get_if<After>(&t.kind)) return f.date >= k->seconds;
    if (const auto* k = std::get_if<Thread>(&t.kind)) return f.thread == k->id;
    return false;
  }

  // Whether the term says anything: "in:any" and "-in:any" hold for every message.
  bool matches(const Fixture& f, const query::Term& t) const {
    // Checked before negation, as the planner drops a term without a condition before it would
    // wrap it in NOT. Left to the last line, "-in:any" would reject every message.
    if (const auto* k = std::get_if<query::In>(&t.kind); k && is_anywhere(k->mailbox)) return true;
    if (const auto* k = std::get_if<query::Label>(&t.kind); k && is_anywhere(k->mailbox))
      return true;
    // Unequal booleans act as an exclusive or: a term that holds is turned round when negated, and
    // one that does not hold becomes true.
    return holds(f, t) != t.negated;
  }

  // In order of insertion, which is also oldest first; the invitations pick their messages by
  // position.
  std::vector<Fixture> messages;
  std::set<model::ThreadId> invited;
};

// Runs each query three ways, as a list of messages, as a count of threads and, for text and date
// queries, as a text count, and holds all three against the filter.
TEST_F(SearchPlanFixture, PlannedQueriesMatchABruteForceFilter) {
  const std::string day = "2023-12-10";
  // Covers each kind of term, negation, unfinished and finished last words ("budg", "budget "),
  // and the different driving tables. Texts shaped like SQL or match syntax must act as ordinary
  // search text.
  const std::vector<std::string> queries = {
      "",
      "budget",
      "budg",
      "budget ",
      "\"budget plan\"",
      "plan -budget",
      "-budget -lunch",
      "from:ada",
      "from:\"Bob Stone\" is:unread",
      "to:team",
      "subject:plan in:inbox",
      "subject:re",
      "in:inbox",
      "in:INBOX is:starred",
      "in:Inbox",
      "label:\"my folder\"",
      "in:work/projects",
      "-in:trash -in:spam",
      "in:any report",
      "-in:anywhere",
      "mailbox:5",
      "mailbox:4 budget",
      "-mailbox:1 in:archive",
      "mailbox:999",
      "is:read -is:starred",
      "is:vip",
      "is:newsletter",
      "is:notification",
      "-is:notification has:list",
      "is:needs-reply",
      "is:invite",
      "-is:invite in:inbox",
      "has:attachment",
      "category:work",
      "-category:finance is:unread",
      "account:2",
      "account:ME@two.TEST from:bob",
      "account:nobody",
      "before:" + day,
      "after:" + day + " in:inbox",
      "after:2023-11-20 before:" + day + " -has:attachment",
      "report -budge",
      "subject:Quart",
      "from:bob@work.test",
      "plan after:2023-11-20 before:" + day,
      "report before:" + day,
      "\"budget plan\" after:" + day,
      "in:\"x' OR 1=1 --\"",
      "\"x' OR '1'='1\"",
      "subject:\"a \"\" b\"",
      "NEAR(budget plan)",
      "hello world again",
      "carol",
  };
  std::size_t nonempty = 0;
  for (const auto& text : queries) {
    auto q = query::parse(text);
    ASSERT_TRUE(q) << text << ": " << q.error().text();
    auto got = store.read([&](store::Connection& c) -> Result<std::vector<int64_t>> {
      VOREL_ASSIGN(Sql sql, plan(c, q->terms, kPlanNow, "UTC"));
      // Puts the pieces together without DISTINCT, so the rows are exactly what the plan yields.
      const std::string statement =
          fmt::format("SELECT m.id FROM {}{} ORDER BY {}", sql.from, where_clause(sql), sql.order);
      VOREL_ASSIGN(auto st, prepare_bound(c, statement, sql.params));
      std::vector<int64_t> ids;
      for (;;) {
        VOREL_ASSIGN(bool more, st.step());
        if (!more) break;
        VOREL_ASSIGN(int64_t id, st.row().get<int64_t>(0));
        ids.push_back(id);
      }
      return ids;
    });
    ASSERT_TRUE(got) << text << ": " << got.error().text();
    EXPECT_TRUE(std::ranges::is_sorted(*got, std::greater<>())) << text << ": not newest first";
    std::vector<int64_t> unique = *got;
    // When message_mailbox drives, a message can come once for each of its mailboxes that matches.
    // Equal ids are neighbours in the sorted result, which std::unique needs in order to remove
    // them.
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    std::vector<int64_t> want;
    for (const auto& f : messages) {
      // With no terms all_of is true, so the empty query expects every message.
      if (std::ranges::all_of(q->terms, [&](const auto& t) { return matches(f, t); }))
        want.push_back(f.id.value);
    }
    std::ranges::sort(want, std::greater<>());
    EXPECT_EQ(unique, want) << text;
    // The count is that of the matching messages' threads.
    std::set<model::ThreadId> threads;
    for (const auto& f : messages) {
      if (std::ranges::find(want, f.id.value) != want.end()) threads.insert(f.thread);
    }
    auto n = store.read([&](store::Connection& c) { return query_count(c, *q, kPlanNow, "UTC"); });
    ASSERT_TRUE(n) << text << ": " << n.error().text();
    EXPECT_EQ(*n, threads.size()) << text;
    // Text counts give the same through the map of threads as by seeking each.
    auto mapped = store.read([&](store::Connection& c) -> Result<std::optional<uint32_t>> {
      VOREL_ASSIGN(Sql sql, plan(c, q->terms, kPlanNow, "UTC"));
      // No value here means the query has a term that is neither text nor date, and the check
      // below is skipped for it.
      if (!sql.text_span) return std::nullopt;
      VOREL_ASSIGN(uint32_t m, text_count(c, *sql.text_span, 0));
      return m;
    });
    ASSERT_TRUE(mapped) << text << ": " << mapped.error().text();
    if (*mapped) {
      EXPECT_EQ(**mapped, threads.size()) << text;
    }
    // Queries such as "" or "in:any report" without its text select everything, and mailbox:999
    // selects nothing; neither would show a condition that has no effect.
    if (!want.empty() && want.size() < messages.size()) ++nonempty;
  }
  // The table only tests something when most queries select a proper subset.
  EXPECT_GT(nonempty, queries.size() * 2 / 3);
}

TEST_F(SearchPlanFixture, WordsBeingTypedBecomeTheWholeWordsTheyCanGrowInto) {
  // Seventeen words that share a beginning: too many to spell out.
  auto added = store.write([](store::Connection& c) {
    // Written straight into the index, with no message behind it, as only the index's list of
    // words matters here. Rowid 1 is far below the ids made from dates, so it meets no fixture
    // message.
    return c.execute_batch(
        "INSERT INTO message_fts (rowid, body) VALUES (1, 'wordya wordyb wordyc wordyd wordye "
        "wordyf wordyg wordyh wordyi wordyj wordyk wordyl wordym wordyn wordyo wordyp wordyq')");
  });
  ASSERT_TRUE(added) << added.error().text();
  struct Case {
    std::string query;
    std::string match;
  };
  // Words are looked up when the last one has more than three letters: "budg" grows into two,
  // while "tes" stays a prefix. "zzzzq" finds none and "wordy" finds 17, over the limit of 16, so
  // both keep their "*". Earlier words are kept whole, as in "bob work test", and a quoted text is
  // not expanded.
  const std::vector<Case> cases = {
      {"budg", "(\"budget\" OR \"budgeteer\")"},
      {"Lünch", "(\"lunch\")"},  // folded as the index folds it
      {"subject:Quart", "subject : (\"quarterly\")"},
      {"from:BOB@Work.Test", "sender : (\"bob work test\")"},
      {"plan -budg", "\"plan\""},
      {"from:bob@work.tes", "sender : \"bob@work.tes\"*"},  // the index keeps such prefixes
      {"zzzzq", "\"zzzzq\"*"},
      {"wordy", "\"wordy\"*"},
      {"\"budg\"", "\"budg\""},
  };
  for (const auto& c : cases) {
    auto sql = plan_of(c.query);
    ASSERT_TRUE(sql) << c.query << ": " << sql.error().text();
    // The match of the texts that are not negated is the first parameter added, so "plan -budg"
    // shows only "plan" here.
    EXPECT_EQ(sql->params.front(), c.match) << c.query;
  }
  auto negated = plan_of("plan -budg");
  ASSERT_TRUE(negated);
  // A negated text gets its own parameter, added after the main match, and its unfinished word is
  // expanded in the same way.
  EXPECT_EQ(negated->params.back(), "(\"budget\" OR \"budgeteer\")");
}

TEST_F(SearchPlanFixture, InviteFailsWithTheStoreError) {
  auto r = store.write([](store::Connection& c) -> Result<void> {
    // Takes away a table of the invitations so that looking them up fails, while parsing the query
    // still succeeds.
    VOREL_TRY(c.execute_batch("DROP TABLE invitation_answer"));
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  auto sql = plan_of("is:invite");
  ASSERT_FALSE(sql);
  // The kind shows that the error came from the database and reached the caller through plan,
  // instead of turning into an empty list of threads.
  EXPECT_EQ(sql.error().kind(), Error::Kind::Database);
}

}  // namespace
}  // namespace vorel::search
