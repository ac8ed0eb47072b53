#include "core/content/people/people.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/store_fixture.h"

namespace vorel::people {
namespace {

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

class PeopleFixture : public testing::StoreFixture {
 protected:
  void SetUp() override {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@home.org', 'me', 'me@home.org:000000000001', 0), "
        "(2, 'imap', 'Alt@Work.org', 'alt', 'alt@work.org:000000000002', 0);");
  }

  // A message from `from` (an address; a name goes in from_name) with the given fields.
  void message(int64_t account, int64_t date, std::string_view from_name, std::string_view from,
               std::string_view to, std::string_view cc = "", int64_t flags = 0) {
    const int64_t id = ++next_;
    auto done = write([&](store::Connection& c) {
      return c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, date, from_name, from_addr, "
          "to_addrs, cc_addrs, flags) VALUES (?1, ?2, 'r' || ?1, ?1, ?3, ?4, ?5, ?6, ?7, ?8)",
          id, account, date, std::string(from_name), std::string(from), std::string(to),
          std::string(cc), flags);
    });
    ASSERT_TRUE(done) << done.error().text();
  }
  void sent(int64_t account, int64_t date, std::string_view to, std::string_view cc = "") {
    message(account, date, "", account == 1 ? "me@home.org" : "alt@work.org", to, cc);
  }
  void answered(int64_t account, int64_t date, std::string_view name, std::string_view from) {
    message(account, date, name, from, account == 1 ? "me@home.org" : "alt@work.org", "", 4);
  }
  void forgotten(std::string_view address, int64_t at) {
    sql(fmt::format("INSERT INTO forgotten_address (address, at) VALUES ('{}', {});", address, at));
  }

  People build(std::vector<Contact> book = {}) {
    auto built = read([&](store::Connection& c) { return People::build(c, kNow, book); });
    EXPECT_TRUE(built) << built.error().text();
    return built ? std::move(*built) : People{};
  }

  int64_t next_ = 0;
};

const Entry* find(const People& p, std::string_view address) {
  for (const auto& e : p.entries)
    if (e.address == address) return &e;
  return nullptr;
}

std::vector<std::string> addresses(const std::vector<Person>& people) {
  std::vector<std::string> out;
  for (const auto& p : people) out.push_back(p.address);
  return out;
}

class PeopleRanking : public PeopleFixture {
 protected:
  void SetUp() override {
    PeopleFixture::SetUp();
    sent(1, kNow, "Ann Example <Ann.Example@Mail.org>, Bobby <bob@x.org>",
         "carol_smith+news@corp-mail.com");
    sent(1, kNow - 30 * kDay, "ann.example@mail.org");
    answered(1, kNow - 60 * kDay, "Ann Newer", "ann.example@mail.org");
    // From account 2, whose stored address differs in case from the sender's.
    sent(2, kNow, "me@home.org, x@y.invalid, dave@x.org, \"'\\\"'\" <frank@x.org>",
         "\"HAL@X.ORG\" <hal@x.org>, Zoë Ålund <zoe@a.org>");
    // Forgotten 10 days ago: the older sent mail stays out, the newer answer counts.
    forgotten("Gone@X.org", kNow - 10 * kDay);
    sent(1, kNow - 20 * kDay, "gone@x.org");
    answered(1, kNow - 5 * kDay, "", "gone@x.org");
    forgotten("book@gone.org", 0);
    forgotten("ÜBER@x.org", kNow - kDay);
    sent(1, kNow - 2 * kDay, "über@x.org");
    people_ = build({{"Erin Book", "erin@book.org"},
                     {"Carol S.", "carol_smith+news@corp-mail.com"},
                     {"Book Gone", " Book@Gone.org "}});
  }
  People people_;
};

TEST_F(PeopleRanking, ScoresNamesAndWords) {
  const Entry* ann = find(people_, "Ann.Example@Mail.org");
  ASSERT_NE(ann, nullptr);
  EXPECT_NEAR(ann->score, 1.0 + 0.5 + 0.5 / 3, 1e-9);
  EXPECT_NEAR(ann->by_account.at(model::AccountId{1}), ann->score, 1e-9);
  EXPECT_EQ(ann->name, "Ann Example");  // the answered mail's name is older
  EXPECT_EQ(ann->words, (std::vector<std::string>{"ann", "example", "ann", "example", "mail.org"}));

  const Entry* carol = find(people_, "carol_smith+news@corp-mail.com");
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(carol->name, "Carol S.");  // the address book's name beats mail's
  EXPECT_EQ(carol->words,
            (std::vector<std::string>{"carol", "s", "carol", "smith", "news", "corp-mail.com"}));

  const Entry* erin = find(people_, "erin@book.org");
  ASSERT_NE(erin, nullptr);
  EXPECT_EQ(erin->score, 0.05);
  EXPECT_TRUE(erin->by_account.empty());

  const Entry* gone = find(people_, "gone@x.org");
  ASSERT_NE(gone, nullptr);
  EXPECT_NEAR(gone->score, 0.5 / (1 + 5.0 / 30), 1e-9);

  for (auto name : {"frank@x.org", "hal@x.org"}) {
    const Entry* e = find(people_, name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->name, "") << name;  // only quotes, or the address itself
  }
  for (auto absent : {"me@home.org", "x@y.invalid", "book@gone.org", "Book@Gone.org", "über@x.org"})
    EXPECT_EQ(find(people_, absent), nullptr) << absent;

  for (std::size_t i = 1; i < people_.entries.size(); ++i)
    EXPECT_GE(people_.entries[i - 1].score, people_.entries[i].score);
}

TEST_F(PeopleRanking, Suggestions) {
  const auto acct1 = std::optional(model::AccountId{1});
  const auto acct2 = std::optional(model::AccountId{2});
  struct Case {
    std::string_view typed;
    std::optional<model::AccountId> account;
    std::vector<std::string> excluded;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"   ", std::nullopt, {}, {}},
      {"", acct1, {}, {}},
      {"ann", std::nullopt, {}, {"Ann.Example@Mail.org"}},
      {"  ANN  ex", std::nullopt, {}, {"Ann.Example@Mail.org"}},
      {"ann zz", std::nullopt, {}, {}},
      {"smith", std::nullopt, {}, {"carol_smith+news@corp-mail.com"}},
      {"news", std::nullopt, {}, {"carol_smith+news@corp-mail.com"}},
      {"corp", std::nullopt, {}, {"carol_smith+news@corp-mail.com"}},
      {"mail", std::nullopt, {}, {"Ann.Example@Mail.org"}},
      {"bob@x", std::nullopt, {}, {"bob@x.org"}},
      {"zoe alu", std::nullopt, {}, {"zoe@a.org"}},
      {"ZOË ÅL", std::nullopt, {}, {"zoe@a.org"}},
      {"me", std::nullopt, {}, {}},
      {"x@y", std::nullopt, {}, {}},
      {"erin", acct1, {}, {"erin@book.org"}},
      {"book", std::nullopt, {}, {"erin@book.org"}},
      {"über", std::nullopt, {}, {}},
      // bob and dave each have 1.0; the account written from breaks the tie.
      {"x.org", acct1, {}, {"bob@x.org", "dave@x.org", "frank@x.org", "hal@x.org", "gone@x.org"}},
      {"x.org", acct2, {}, {"dave@x.org", "frank@x.org", "hal@x.org", "bob@x.org", "gone@x.org"}},
      {"x.org", acct2, {" BOB@X.org ", "Frank@x.ORG"}, {"dave@x.org", "hal@x.org", "gone@x.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed));
    EXPECT_EQ(addresses(people_.suggest(c.typed, c.account, c.excluded, 10)), c.want);
  }
  EXPECT_EQ(people_.suggest("x.org", acct1, {}, 2).size(), 2u);
  EXPECT_EQ(people_.suggest("ann", std::nullopt, {}, 1),
            (std::vector<Person>{{"Ann Example", "Ann.Example@Mail.org"}}));
}

// Without an account, equal scores come out in index order.
TEST_F(PeopleRanking, TiesKeepIndexOrder) {
  std::vector<std::string> tied;
  for (const auto& e : people_.entries)
    if (e.score == 1.0 && e.address.ends_with("@x.org")) tied.push_back(e.address);
  ASSERT_EQ(tied.size(), 4u);  // bob, dave, frank, hal
  tied.push_back("gone@x.org");
  EXPECT_EQ(addresses(people_.suggest("x.org", std::nullopt, {}, 20)), tied);
}

TEST_F(PeopleFixture, ForgetRecordsTrimmedAndMovesForward) {
  for (auto [address, at] : {std::pair{"  Pat@X.org ", int64_t{100}}, {"pat@x.ORG", int64_t{200}}})
    ASSERT_TRUE(write([&](store::Connection& c) { return forget(c, address, at); }));
  auto rows = read([](store::Connection& c) {
    return c.query_all<std::tuple<std::string, int64_t>>(
        "SELECT address, at FROM forgotten_address");
  });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::tuple<std::string, int64_t>>{{"Pat@X.org", 200}}));
}

class FakeBook : public AddressBook {
 public:
  std::vector<Contact> contacts() const override {
    std::lock_guard lock(mutex);
    ++calls;
    return people;
  }
  void set(std::vector<Contact> p) {
    std::lock_guard lock(mutex);
    people = std::move(p);
  }
  mutable std::mutex mutex;
  mutable int calls = 0;
  std::vector<Contact> people;
};

class PeopleSuggester : public PeopleFixture {
 protected:
  std::vector<std::string> ask(Suggester& s, std::string_view typed) {
    auto r = s.suggest(typed, std::nullopt, {});
    EXPECT_TRUE(r) << r.error().text();
    return r ? addresses(*r) : std::vector<std::string>{};
  }
  // Moved by hand; readable from any thread.
  std::shared_ptr<runtime::VirtualClock> time_ = std::make_shared<runtime::VirtualClock>(kNow);
  std::shared_ptr<FakeBook> book_ = std::make_shared<FakeBook>();
};

TEST_F(PeopleSuggester, RebuildsInTheBackgroundOnceOld) {
  sent(1, kNow, "old@x.org");
  Suggester s(store_, book_, time_);
  EXPECT_EQ(ask(s, "x.org"), (std::vector<std::string>{"old@x.org"}));
  EXPECT_EQ(book_->calls, 1);

  sent(1, kNow, "new@x.org");
  time_->advance(std::chrono::seconds(119));
  EXPECT_EQ(ask(s, "x.org"), (std::vector<std::string>{"old@x.org"}));
  s.wait_idle();
  EXPECT_EQ(book_->calls, 1);  // not old enough: no rebuild

  time_->advance(std::chrono::seconds(1));
  // This call starts the rebuild and still answers from the old index.
  EXPECT_EQ(ask(s, "x.org"), (std::vector<std::string>{"old@x.org"}));
  s.wait_idle();
  EXPECT_EQ(book_->calls, 2);
  EXPECT_EQ(ask(s, "x.org"), (std::vector<std::string>{"old@x.org", "new@x.org"}));
  s.wait_idle();
  EXPECT_EQ(book_->calls, 2);  // the rebuild stamped the index afresh
}

TEST_F(PeopleSuggester, MarkStaleRebuildsWithTheNewAddressBook) {
  Suggester s(store_, book_, time_);
  EXPECT_EQ(ask(s, "kim"), std::vector<std::string>{});
  book_->set({{"Kim Park", "kim@park.org"}});
  s.mark_stale();
  EXPECT_EQ(ask(s, "kim"), std::vector<std::string>{});
  s.wait_idle();
  EXPECT_EQ(ask(s, "kim"), (std::vector<std::string>{"kim@park.org"}));
}

TEST_F(PeopleSuggester, ForgetDropsTheIndex) {
  sent(1, kNow - kDay, "Lee <lee@x.org>");
  Suggester s(store_, nullptr, time_);
  EXPECT_EQ(ask(s, "lee"), (std::vector<std::string>{"lee@x.org"}));
  ASSERT_TRUE(s.forget(" LEE@x.org "));
  EXPECT_EQ(ask(s, "lee"), std::vector<std::string>{});  // rebuilt on this call
  sent(1, kNow + 10, "lee@x.org");                       // written to after the forget
  time_->advance(std::chrono::seconds(kDay));
  s.mark_stale();
  ask(s, "lee");
  s.wait_idle();
  EXPECT_EQ(ask(s, "lee"), (std::vector<std::string>{"lee@x.org"}));
}

TEST_F(PeopleSuggester, FailedBuilds) {
  sent(1, kNow, "sam@x.org");
  Suggester s(store_, nullptr, time_);
  EXPECT_EQ(ask(s, "sam"), (std::vector<std::string>{"sam@x.org"}));
  sql("ALTER TABLE forgotten_address RENAME TO forgotten_elsewhere;");
  // A failed rebuild keeps the old index.
  time_->advance(std::chrono::seconds(120));
  EXPECT_EQ(ask(s, "sam"), (std::vector<std::string>{"sam@x.org"}));
  s.wait_idle();
  EXPECT_EQ(ask(s, "sam"), (std::vector<std::string>{"sam@x.org"}));
  s.wait_idle();
  // With no index to fall back on, the failure reaches the caller.
  Suggester fresh(store_, nullptr, time_);
  auto r = fresh.suggest("sam", std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Database);
}

class PeopleConcurrency : public PeopleSuggester {};

// A rebuild that was under way when an address was forgotten is thrown away: the next call
// builds afresh instead of answering from it.
TEST_F(PeopleConcurrency, RebuildOvertakenByForgetIsDropped) {
  sent(1, kNow, "Lee <lee@x.org>");
  Suggester s(store_, book_, time_);
  EXPECT_EQ(ask(s, "lee"), (std::vector<std::string>{"lee@x.org"}));

  // Hold every reader so that the rebuild waits for one.
  std::latch release(1);
  std::atomic<int> held = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      auto r = read([&](store::Connection&) -> Result<int> {
        ++held;
        release.wait();
        return 0;
      });
      EXPECT_TRUE(r);
    });
  }
  while (held < 4) std::this_thread::yield();

  time_->advance(std::chrono::seconds(120));
  ask(s, "lee");  // starts the rebuild, which now waits for a reader
  EXPECT_EQ(book_->calls, 2);
  ASSERT_TRUE(s.forget("lee@x.org"));
  release.count_down();
  for (auto& t : readers) t.join();
  s.wait_idle();

  EXPECT_EQ(ask(s, "lee"), std::vector<std::string>{});
  EXPECT_EQ(book_->calls, 3);  // built again on this call
}

// A rebuild's index is as old as its finish; one marked stale while it ran is rebuilt again at
// the next call.
TEST_F(PeopleConcurrency, ARebuildCountsFromItsFinishAndAStaleMarkDuringItStartsAnother) {
  sent(1, kNow, "lee@x.org");
  Suggester s(store_, book_, time_);
  ask(s, "lee");
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale);
    // Every reader held, so that the rebuild waits while time passes.
    std::latch release(1);
    std::atomic<int> held = 0;
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
      readers.emplace_back([&] {
        EXPECT_TRUE(read([&](store::Connection&) -> Result<int> {
          ++held;
          release.wait();
          return 0;
        }));
      });
    while (held < 4) std::this_thread::yield();
    time_->advance(std::chrono::seconds(120));
    const int before = book_->calls;
    ask(s, "lee");  // starts the rebuild
    EXPECT_EQ(book_->calls, before + 1);
    time_->advance(std::chrono::seconds(100));
    if (stale) s.mark_stale();
    release.count_down();
    for (auto& t : readers) t.join();
    s.wait_idle();
    // 119 s after the rebuild finished: fresh, unless marked stale while it ran.
    time_->advance(std::chrono::seconds(119));
    ask(s, "lee");
    s.wait_idle();
    EXPECT_EQ(book_->calls, before + (stale ? 2 : 1));
  }
}

// Callers typing on several threads while mail is sent and the index ages and is marked stale.
// Forgets are left to the test above: they make callers build at once side by side, and GLib's
// allocator, which the parser uses, synchronises in ways ThreadSanitizer cannot see.
TEST_F(PeopleConcurrency, TypingWhileTheIndexChanges) {
  for (int i = 0; i < 20; ++i) sent(1, kNow - i * kDay, fmt::format("p{}@x.org", i));
  Suggester s(store_, nullptr, time_);
  ASSERT_TRUE(s.suggest("p", std::nullopt, {}));  // the first build, before anyone else asks
  std::atomic<bool> stop = false;
  std::vector<std::thread> typists;
  for (int t = 0; t < 4; ++t) {
    typists.emplace_back([&] {
      while (!stop) {
        auto r = s.suggest("p", std::nullopt, {});
        if (!r) continue;
        EXPECT_LE(r->size(), Suggester::kLimit);
        for (const auto& p : *r) EXPECT_TRUE(p.address.starts_with("p"));
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    time_->advance(std::chrono::seconds(121));
    if (i % 3 == 0) s.mark_stale();
    sent(1, kNow, fmt::format("q{}@x.org", i));
    auto r = s.suggest("x.org", std::nullopt, {});
    EXPECT_TRUE(r);
  }
  stop = true;
  for (auto& t : typists) t.join();
  s.wait_idle();
  s.mark_stale();
  ask(s, "q29");
  s.wait_idle();
  EXPECT_EQ(ask(s, "q29"), (std::vector<std::string>{"q29@x.org"}));
}

}  // namespace
}  // namespace vorel::people
