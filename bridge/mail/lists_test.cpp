// The message list's methods over a small store: every list against a brute-force filter of the
// same rows, the one cached order that counts, pages, id runs and positions share, what drops
// it, its expiry at the next invitation change, and the sidebar's sections and mailboxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bridge/core.h"
#include "core/data/store/search/lists.h"
#include "tests/support/bridge_core.h"

namespace vorel::bridge {
namespace {

using namespace std::chrono_literals;

// Account 1: 10 INBOX, 11 Archive, 13 Projects (a label), 14 a folder that cannot be selected.
// Account 2: 20 INBOX. Message ids grow with dates, as the store makes them.
//   thread 1: 1000 Ann "Budget", unread, inbox
//   thread 2: 2000 (no name) bob@x "alpha", read, archive
//   thread 3: 3000 Cy "" unread, inbox; 500 Dee "Zulu", read, inbox and Projects
//   thread 4: 1500 (account 2) ann "budget", unread, inbox
//   thread 5: 2500 Eve "Memo", read and flagged, inbox
struct Mail {
  int64_t id, thread, account;
  std::string from_name, from_addr, subject;
  int flags;
  std::vector<int64_t> mailboxes;
};
const std::vector<Mail> kMail = {
    {1000, 1, 1, "Ann", "ann@x", "Budget", 0, {10}},
    {2000, 2, 1, "", "bob@x", "alpha", 1, {11}},
    {3000, 3, 1, "Cy", "cy@x", "", 0, {10}},
    {500, 3, 1, "Dee", "dee@x", "Zulu", 1, {10, 13}},
    {1500, 4, 2, "ann", "ann2@x", "budget", 0, {20}},
    {2500, 5, 1, "Eve", "eve@x", "Memo", 3, {10}},
};
const std::map<int64_t, std::string> kRoles = {{10, "inbox"}, {11, "archive"}, {20, "inbox"}};

class BridgeLists : public testing::BridgeCoreFixture {
 protected:
  void SetUp() override {
    BridgeCoreFixture::SetUp();
    sql(R"(
      INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES
        (1, 'imap', 'me@one', 'me', 'r1', 0), (2, 'imap', 'me@two', 'me', 'r2', 0);
      INSERT INTO mailbox (id, account_id, remote_id, name, role, selectable) VALUES
        (10, 1, 'INBOX', 'INBOX', 'inbox', 1), (11, 1, 'Archive', 'Archive', 'archive', 1),
        (13, 1, 'Projects', 'Projects', NULL, 1), (14, 1, '[Gmail]', '[Gmail]', NULL, 0),
        (20, 2, 'INBOX', 'Inbox', 'inbox', 1);
      INSERT INTO thread (id, account_id) VALUES (1, 1), (2, 1), (3, 1), (4, 2), (5, 1);
    )");
    for (const auto& m : kMail) {
      sql("INSERT INTO message (id, account_id, remote_id, thread_id, date, from_name, from_addr, "
          "subject, flags) VALUES (" +
          std::to_string(m.id) + ", " + std::to_string(m.account) + ", 'r" + std::to_string(m.id) +
          "', " + std::to_string(m.thread) + ", " + std::to_string(m.id) + ", '" + m.from_name +
          "', '" + m.from_addr + "', '" + m.subject + "', " + std::to_string(m.flags) + ")");
      for (int64_t box : m.mailboxes)
        sql("INSERT INTO message_mailbox (mailbox_id, message_id) VALUES (" + std::to_string(box) +
            ", " + std::to_string(m.id) + ")");
    }
  }

  // A new unread inbox thread of account 1, written behind the cached order's back.
  void arrive(int64_t thread) {
    const std::string t = std::to_string(thread), m = std::to_string(thread * 10000);
    sql("INSERT INTO thread (id, account_id) VALUES (" + t + ", 1); INSERT INTO message (id, " +
        "account_id, remote_id, thread_id, date) VALUES (" + m + ", 1, 'n" + t + "', " + t + ", " +
        m + "); INSERT INTO message_mailbox (mailbox_id, message_id) VALUES (10, " + m + ");");
  }

  std::vector<int64_t> ids(const std::string& query, ListSort sort = {SortKey::Date, false}) {
    return core_->list_thread_ids(query, sort, 0, 1000).value();
  }

  static constexpr ListSort kByDate{SortKey::Date, false};
};

// The list as the front end must see it, worked out from kMail alone: the threads with a
// matching message, each standing for its newest match, in the order of the sort.
std::vector<std::pair<int64_t, int64_t>> brute_force(const std::function<bool(const Mail&)>& match,
                                                     ListSort sort) {
  std::map<int64_t, const Mail*> standing;
  for (const auto& m : kMail)
    if (match(m) && (!standing.contains(m.thread) || standing[m.thread]->id < m.id))
      standing[m.thread] = &m;
  std::vector<const Mail*> list;
  for (const auto& [thread, m] : standing) list.push_back(m);
  std::ranges::sort(list, [](const Mail* a, const Mail* b) { return a->id > b->id; });
  if (sort.key == SortKey::Date) {
    if (sort.reversed) std::ranges::reverse(list);
  } else {
    auto text = [&](const Mail* m) {
      if (sort.key == SortKey::Subject) return search::sort_text(m->subject);
      return search::sort_text(m->from_name.empty() ? m->from_addr : m->from_name);
    };
    std::ranges::stable_sort(list, [&](const Mail* a, const Mail* b) {
      const std::string ta = text(a), tb = text(b);
      if (ta.empty() || tb.empty()) return !ta.empty() && tb.empty();
      return sort.reversed ? ta > tb : ta < tb;
    });
  }
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const Mail* m : list) out.emplace_back(m->thread, m->id);
  return out;
}

TEST_F(BridgeLists, EveryListIsTheBruteForceFilterInEachSort) {
  auto in_role = [](const std::string& role) {
    return [role](const Mail& m) {
      return std::ranges::any_of(m.mailboxes, [&](int64_t b) {
        auto it = kRoles.find(b);
        return it != kRoles.end() && it->second == role;
      });
    };
  };
  struct Case {
    std::string query;
    std::function<bool(const Mail&)> match;
  };
  const Case cases[] = {
      {"in:inbox", in_role("inbox")},
      {"in:archive", in_role("archive")},
      {"is:unread", [](const Mail& m) { return (m.flags & 1) == 0; }},
      {"in:inbox is:unread",
       [&](const Mail& m) { return in_role("inbox")(m) && (m.flags & 1) == 0; }},
      {"is:starred", [](const Mail& m) { return (m.flags & 2) != 0; }},
  };
  for (const auto& c : cases) {
    for (SortKey key : {SortKey::Date, SortKey::Sender, SortKey::Subject}) {
      for (bool reversed : {false, true}) {
        const ListSort sort{key, reversed};
        const auto expected = brute_force(c.match, sort);
        SCOPED_TRACE(c.query + " key " + std::to_string(int(key)) + (reversed ? " reversed" : ""));
        EXPECT_EQ(core_->list_count(c.query, sort).value(), expected.size());
        std::vector<std::pair<int64_t, int64_t>> page;
        const auto rows = core_->query_page(c.query, sort, 0, 100).value();
        for (const auto& row : rows) page.emplace_back(row.thread_id, row.message_id);
        EXPECT_EQ(page, expected);
        std::vector<int64_t> threads;
        for (const auto& [thread, message] : expected) threads.push_back(thread);
        EXPECT_EQ(ids(c.query, sort), threads);
        EXPECT_EQ(core_->query_count(c.query).value(), expected.size());
      }
    }
  }
}

TEST_F(BridgeLists, RowsCarryTheStandingMessageAndTheThreadsMarks) {
  auto rows = core_->query_page("in:inbox", kByDate, 0, 1).value();
  ASSERT_EQ(rows.size(), 1u);
  const ThreadRow expected{3, 3000, 1,     3000,  "Cy",  "cy@x", "",          "",
                           2, 1,    false, false, false, false,  std::nullopt};
  EXPECT_EQ(rows[0], expected);
}

TEST_F(BridgeLists, RunsAndPositionsAreSlicesOfTheOneOrder) {
  // in:inbox by date: threads 3, 5, 1 (account 1) and 4 (account 2) -> 3, 5, 4, 1.
  ASSERT_EQ(ids("in:inbox"), (std::vector<int64_t>{3, 5, 4, 1}));
  struct Run {
    uint32_t offset, limit;
    std::vector<int64_t> threads;
  };
  const Run runs[] = {
      {0, 2, {3, 5}},
      {1, 2, {5, 4}},
      {3, 10, {1}},
      {4, 1, {}},
      {9, 1, {}},
      {2, UINT32_MAX, {4, 1}},
      {UINT32_MAX, UINT32_MAX, {}},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.limit));
    EXPECT_EQ(core_->list_thread_ids("in:inbox", kByDate, r.offset, r.limit).value(), r.threads);
    std::vector<int64_t> page;
    const auto rows = core_->query_page("in:inbox", kByDate, r.offset, r.limit).value();
    for (const auto& row : rows) page.push_back(row.thread_id);
    EXPECT_EQ(page, r.threads);
  }
  EXPECT_EQ(core_->list_positions("in:inbox", kByDate, {1, 99, 3, 1}).value(),
            (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(core_->list_positions("in:inbox", kByDate, {}).value(), std::vector<uint32_t>{});
}

TEST_F(BridgeLists, TheOrderIsComputedOnceAndDroppedWhenListsChange) {
  ASSERT_EQ(core_->list_count("in:inbox", kByDate).value(), 4u);
  arrive(50);
  // Count, page, ids, positions and badges of the same text answer from the cached order.
  EXPECT_EQ(core_->list_count("in:inbox", kByDate).value(), 4u);
  EXPECT_EQ(core_->query_page("in:inbox", kByDate, 0, 10).value().size(), 4u);
  EXPECT_EQ(core_->list_positions("in:inbox", kByDate, {50}).value(), std::vector<uint32_t>{});
  EXPECT_EQ(core_->query_count("in:inbox").value(), 4u);
  // Badges of other lists count afresh and leave the cached order alone.
  EXPECT_EQ(core_->query_count("is:unread").value(), 4u);
  EXPECT_EQ(ids("in:inbox"), (std::vector<int64_t>{3, 5, 4, 1}));
  // Another text, even by a blank, is another list.
  EXPECT_EQ(core_->list_count("in:inbox ", kByDate).value(), 5u);
  EXPECT_EQ(core_->list_count("in:inbox", kByDate).value(), 5u);

  // Each edit that changes what lists show drops the order and says so.
  const std::function<void()> edits[] = {
      [&] { ASSERT_TRUE(core_->set_vips({"ann@x"}, true)); },
      [&] { ASSERT_TRUE(core_->set_vips({}, false)); },
      [&] { ASSERT_TRUE(core_->set_sections({})); },
      [&] { ASSERT_TRUE(core_->set_mailbox_hidden(13, true)); },
      [&] { ASSERT_TRUE(core_->set_mailbox_hidden(999, true)); },
      [&] { ASSERT_TRUE(core_->set_mailboxes_hidden({}, false)); },
  };
  int64_t thread = 60;
  for (const auto& edit : edits) {
    const uint32_t before = core_->list_count("in:inbox", kByDate).value();
    arrive(thread++);
    listener_->take();
    edit();
    auto heard = listener_->take();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].event, CoreEvent{CoreEvent::ListsChanged{}});
    EXPECT_EQ(core_->list_count("in:inbox", kByDate).value(), before + 1);
  }
  // A flipped direction computes again and replaces the order.
  const uint32_t before = core_->list_count("in:inbox", kByDate).value();
  arrive(thread++);
  EXPECT_EQ(core_->list_count("in:inbox", ListSort{SortKey::Date, true}).value(), before + 1);
}

TEST_F(BridgeLists, ArchiveAndUndoPatchTheCachedOrderInPlace) {
  ASSERT_TRUE(core_->start());
  const ListSort by_sender{SortKey::Sender, false};
  const auto inbox = ids("in:inbox");
  ASSERT_EQ(inbox, (std::vector<int64_t>{3, 5, 4, 1}));
  // A thread written behind the order's back shows only when the order is read again.
  arrive(60);
  // The first and the last rows leave at once, and come back in their places.
  const ThreadAction archive{ThreadAction::Archive{}};
  auto tokens = core_->perform(archive, {3, 1}, ListContext{ListContext::Inbox{}}).value();
  EXPECT_EQ(ids("in:inbox"), (std::vector<int64_t>{5, 4}));
  EXPECT_EQ(core_->list_count("in:inbox", kByDate).value(), 2u);
  EXPECT_EQ(core_->list_positions("in:inbox", kByDate, {4}).value(), std::vector<uint32_t>{1});
  ASSERT_TRUE(core_->undo(tokens));
  EXPECT_EQ(ids("in:inbox"), inbox);
  auto rows = core_->query_page("in:inbox", kByDate, 0, 1).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].thread_id, 3);
  EXPECT_EQ(rows[0].message_id, 3000);
  // Another event reads the list again.
  core_->changed();
  EXPECT_EQ(ids("in:inbox"), (std::vector<int64_t>{60, 3, 5, 4, 1}));

  // A sender order: ann (the newer first), Ann, Cy, Eve, then the arrival without a sender.
  EXPECT_EQ(ids("in:inbox", by_sender), (std::vector<int64_t>{4, 1, 3, 5, 60}));
  tokens = core_->perform(archive, {5, 60}, ListContext{ListContext::Inbox{}}).value();
  EXPECT_EQ(ids("in:inbox", by_sender), (std::vector<int64_t>{4, 1, 3}));
  ASSERT_TRUE(core_->undo(tokens));
  EXPECT_EQ(ids("in:inbox", by_sender), (std::vector<int64_t>{4, 1, 3, 5, 60}));
}

TEST_F(BridgeLists, AnInvalidQueryFailsEveryListMethodAndKeepsTheOrder) {
  ASSERT_EQ(core_->list_count("in:inbox", kByDate).value(), 4u);
  arrive(50);
  const CoreError error = core_->list_count("is:bogus", kByDate).error();
  ASSERT_TRUE(std::holds_alternative<CoreError::Query>(error.value)) << error.message();
  EXPECT_TRUE(error.message().starts_with("invalid query: ")) << error.message();
  EXPECT_EQ(core_->query_page("is:bogus", kByDate, 0, 1).error(), error);
  EXPECT_EQ(core_->list_thread_ids("is:bogus", kByDate, 0, 1).error(), error);
  EXPECT_EQ(core_->list_positions("is:bogus", kByDate, {1}).error(), error);
  EXPECT_EQ(core_->query_count("is:bogus").error(), error);
  EXPECT_EQ(core_->list_count("in:inbox", kByDate).value(), 4u);  // still the cached order
}

TEST_F(BridgeLists, TheOrderExpiresAtTheNextInvitationChangeAndTheTimerSaysSo) {
  // A request whose event ends 150 s from now: thread 1's mark changes then.
  sql("INSERT INTO invitation (message_id, uid, method, organizer, ends) VALUES (1000, 'u1', "
      "'REQUEST', 'ann@x', " +
      std::to_string(kNow + 150) + ")");
  ASSERT_EQ(core_->list_count("in:inbox", kByDate).value(), 4u);
  arrive(50);
  // The timer reads the clock again at least every 60 seconds: 60, 60, then 30.
  for (auto step : {60s, 60s, 30s}) {
    ASSERT_TRUE(testing::eventually([&] { return clock_->next_due() == step; })) << step.count();
    EXPECT_EQ(core_->query_count("in:inbox").value(), 4u);  // not expired yet: the cache answers
    clock_->advance(step);
  }
  ASSERT_TRUE(listener_->wait_for(1));
  auto heard = listener_->take();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event, CoreEvent{CoreEvent::ListsChanged{}});
  EXPECT_EQ(heard[0].thread, "vorel-core");
  EXPECT_EQ(core_->list_count("in:inbox", kByDate).value(), 5u);
  // The next order finds no change ahead and arms no timer.
  EXPECT_EQ(clock_->next_due(), std::nullopt);
}

TEST_F(BridgeLists, AnEarlierMomentReplacesThePendingRefreshAndALaterOneWaits) {
  sql("INSERT INTO invitation (message_id, uid, method, organizer, ends) VALUES (1000, 'u1', "
      "'REQUEST', 'ann@x', " +
      std::to_string(kNow + 40) + ")");
  ASSERT_EQ(core_->list_count("in:inbox", kByDate).value(), 4u);
  ASSERT_TRUE(testing::eventually([&] { return clock_->waiting() == 1u; }));
  // Another list with the same change ahead starts no second timer.
  ASSERT_EQ(core_->list_count("is:unread", kByDate).value(), 3u);
  // An earlier change replaces the pending moment: its timer starts, and the first one, when it
  // wakes, finds its moment gone and sends nothing.
  sql("INSERT INTO invitation (message_id, uid, method, organizer, ends) VALUES (3000, 'u2', "
      "'REQUEST', 'cy@x', " +
      std::to_string(kNow + 20) + ")");
  ASSERT_EQ(core_->list_count("in:inbox", kByDate).value(), 4u);
  ASSERT_TRUE(testing::eventually([&] { return clock_->waiting() == 2u; }));
  clock_->advance(20s);
  ASSERT_TRUE(listener_->wait_for(1));
  EXPECT_EQ(listener_->take().size(), 1u);
  clock_->advance(20s);
  ASSERT_TRUE(testing::eventually([&] { return clock_->waiting() == 0u; }));
  // The timer of the replaced moment ended without a word; the next order arms a new one.
  EXPECT_TRUE(listener_->take().empty());
}

TEST_F(BridgeLists, SectionsAreReplacedInOrderOnlyWhenEveryQueryParses) {
  ASSERT_TRUE(core_->set_sections({{0, "People", "in:inbox"}, {7, "Later", "is:starred"}}));
  auto saved = core_->sections().value();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].name, "People");
  EXPECT_EQ(saved[1].query, "is:starred");
  listener_->take();
  auto refused = core_->set_sections({{0, "A", "in:inbox"}, {0, "B", "is:bogus"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<CoreError::Query>(refused.error().value));
  EXPECT_EQ(core_->sections().value(), saved);
  EXPECT_TRUE(listener_->take().empty());
  ASSERT_TRUE(core_->set_sections({saved[1], saved[0]}));
  auto swapped = core_->sections().value();
  ASSERT_EQ(swapped.size(), 2u);
  EXPECT_EQ(swapped[0].name, "Later");
  EXPECT_EQ(swapped[1].name, "People");
  ASSERT_TRUE(core_->set_sections({}));
  EXPECT_TRUE(core_->sections().value().empty());
}

TEST_F(BridgeLists, MailboxesInSidebarOrderWithUnreadCountsAndSwitches) {
  ASSERT_TRUE(core_->set_mailboxes_hidden({13, 999}, true));
  const std::vector<MailboxInfo> expected = {
      {10, 1, "INBOX", "inbox", 2, false, false},
      {11, 1, "Archive", "archive", 0, false, false},
      {13, 1, "Projects", std::nullopt, 0, true, false},
  };
  EXPECT_EQ(core_->mailboxes(1).value(), expected);
  EXPECT_EQ(core_->mailboxes(77).value(), std::vector<MailboxInfo>{});
}

}  // namespace
}  // namespace vorel::bridge
