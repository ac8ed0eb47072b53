#include "app/state/mail_list/list_pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <numeric>

#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/testing/app_fixture.h"
#include "app/state/testing/list_core.h"

namespace vorel::app {
namespace {

using testing::AppFixture;
using testing::ListCore;
using Slice = ListCore::Slice;

class MailListPages : public AppFixture {
 protected:
  // A list of `rows` conversations with ids 1000, 1001, ...
  ListCore& startWith(size_t rows) {
    auto core = std::make_shared<ListCore>();
    core->list.resize(rows);
    std::iota(core->list.begin(), core->list.end(), 1000);
    return start<ListCore>(core);
  }
  void nextRevision() { model().handle(client::CoreEvent{client::CoreEvent::ListsChanged{}}); }
};

TEST_F(MailListPages, OnlyThePagesOnScreenAreFetched) {
  auto& core = startWith(1000);
  ListPages pages(model());
  EXPECT_EQ(pages.count(), 1000u);
  EXPECT_TRUE(core.paged.empty());  // counting reads no rows

  pages.show(250, 270);
  EXPECT_EQ(core.paged, (std::vector<Slice>{{200, 100}}));
  ASSERT_TRUE(pages.row(260));
  EXPECT_EQ(pages.row(260)->threadId, 1260);

  // Pages stay until the next reload; rows across a page's end read both pages, no more.
  core.paged.clear();
  pages.show(280, 320);
  EXPECT_EQ(core.paged, (std::vector<Slice>{{300, 100}}));
  core.paged.clear();
  pages.show(0, 30);
  pages.show(990, 999);
  EXPECT_EQ(core.paged, (std::vector<Slice>{{0, 100}, {900, 100}}));
  EXPECT_FALSE(pages.row(1000));

  // A reload drops every page; the first row, which it selects, is read again with the rows on
  // screen.
  core.paged.clear();
  nextRevision();
  pages.show(250, 260);
  EXPECT_EQ(core.paged, (std::vector<Slice>{{0, 100}, {200, 100}}));
}

TEST_F(MailListPages, CountsOncePerRevisionAndAFailedCountIsAnEmptyList) {
  auto& core = startWith(150);
  ListPages pages(model());
  EXPECT_EQ(core.counted, (std::vector<std::string>{"in:inbox"}));
  EXPECT_EQ(model().list().listCount.get(), 150);

  model().list().setSearch("invoice");
  nextRevision();
  EXPECT_EQ(core.counted,
            (std::vector<std::string>{"in:inbox", "in:inbox invoice", "in:inbox invoice"}));

  core.failCount = true;
  core.paged.clear();
  int reloads = 0;
  auto c = pages.reloaded.connect([&] { ++reloads; });
  nextRevision();
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(pages.count(), 0u);
  EXPECT_EQ(model().list().listCount.get(), 0);
  pages.show(0, 10);
  EXPECT_FALSE(pages.row(0));
  EXPECT_TRUE(core.paged.empty());
}

TEST_F(MailListPages, AFailedPageShowsNoRowsAndIsNotAskedForAgain) {
  auto& core = startWith(50);
  ListPages pages(model());
  core.failPages = true;
  EXPECT_FALSE(pages.row(3));
  EXPECT_FALSE(pages.row(4));
  EXPECT_EQ(core.paged.size(), 1u);
  core.failPages = false;
  nextRevision();
  ASSERT_TRUE(pages.row(3));
}

TEST_F(MailListPages, SelectingSetsTheCursorAndOpensOrSelectsSeveral) {
  auto& core = startWith(300);
  ListPages pages(model());

  pages.select({5});
  EXPECT_EQ(model().list().cursor.get(), (Cursor{5, 300}));
  ASSERT_TRUE(model().list().cursorRow.get());
  EXPECT_EQ(model().list().cursorRow.get()->threadId, 1005);
  EXPECT_EQ(model().list().selectedThreadID.get(), 1005);
  EXPECT_EQ(model().list().selectedThreads.get(), (std::vector<int64_t>{1005}));

  // A row whose conversation the reader already has is not opened again.
  model().list().selectedThreads.set({});
  pages.select({5});
  EXPECT_TRUE(model().list().selectedThreads->empty());

  // Several rows: their ids by runs, and no conversation open.
  pages.select({0, 1, 2, 207}, 1);
  EXPECT_EQ(pages.cursor(), 1u);
  EXPECT_EQ(model().list().cursor.get(), (Cursor{1, 300}));
  EXPECT_EQ(core.idRuns, (std::vector<Slice>{{0, 3}, {207, 1}}));
  EXPECT_EQ(model().list().selectedThreads.get(), (std::vector<int64_t>{1000, 1001, 1002, 1207}));
  EXPECT_FALSE(model().list().selectedThreadID.get());

  // Rows past the end are not selectable; nothing selected leaves no row under the cursor.
  pages.select({300, 301});
  EXPECT_TRUE(pages.selection().empty());
  EXPECT_FALSE(model().list().cursorRow.get());
}

TEST_F(MailListPages, AReloadFindsTheSelectionAgain) {
  auto& core = startWith(10);
  ListPages pages(model());
  pages.select({5});
  ASSERT_EQ(model().list().selectedThreadID.get(), 1005);

  // Moved down two rows: the same conversation stays selected, and is not opened again.
  core.list.insert(core.list.begin(), {2000, 2001});
  int opened = 0;
  auto c = model().list().selectedThreadID.observe([&] { ++opened; });
  nextRevision();
  EXPECT_EQ(pages.selection(), (std::set<uint32_t>{7}));
  EXPECT_EQ(model().list().cursor.get(), (Cursor{7, 12}));
  EXPECT_EQ(opened, 0);

  // Gone: the row that took its place is selected and opened.
  std::erase(core.list, 1005);
  nextRevision();
  EXPECT_EQ(pages.selection(), (std::set<uint32_t>{7}));
  EXPECT_EQ(model().list().selectedThreadID.get(), 1006);

  // Gone from a list that got shorter: the last row.
  core.list.resize(4);
  nextRevision();
  EXPECT_EQ(pages.selection(), (std::set<uint32_t>{3}));
  EXPECT_EQ(model().list().selectedThreadID.get(), core.list[3]);

  // A multi-selection found again stays one.
  pages.select({0, 1});
  nextRevision();
  EXPECT_EQ(pages.selection(), (std::set<uint32_t>{0, 1}));
  EXPECT_FALSE(model().list().selectedThreadID.get());

  // Empty: the reader closes.
  pages.select({2});
  model().reader().openThread.set(client::ThreadView{});
  core.list.clear();
  nextRevision();
  EXPECT_TRUE(pages.selection().empty());
  EXPECT_FALSE(model().list().selectedThreadID.get());
  EXPECT_FALSE(model().reader().openThread.get());
  EXPECT_EQ(model().list().cursor.get(), (Cursor{0, 0}));
}

TEST_F(MailListPages, AnotherListStartsAtItsTopUnlessItHoldsTheOpenConversation) {
  auto& core = startWith(300);
  ListPages pages(model());
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<int64_t> list;  // the new list's conversations
    uint32_t row;               // where its cursor lands
    std::string searched = "";  // the search before the change
  };
  const std::vector<int64_t> without = {5000, 5001, 5002};
  const std::vector<int64_t> with = {5000, 5001, 1189, 5002};
  const std::vector<Case> cases = {
      {"a search", [&] { model().list().setSearch("invoice"); }, without, 0},
      {"each keystroke of it", [&] { model().list().setSearch("invoices"); }, without, 0},
      {"a search that holds it", [&] { model().list().setSearch("in"); }, with, 2},
      {"leaving the search", [&] { model().list().setSearch(""); }, without, 0, "invoice"},
      {"another source", [&] { model().list().setSource(ListSource::starred()); }, without, 0},
      {"another source that holds it", [&] { model().list().setSource(ListSource::allMail()); },
       with, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core.list.resize(300);
    std::iota(core.list.begin(), core.list.end(), 1000);
    model().list().setSource(ListSource::unifiedInbox());
    model().list().setSearch(c.searched);
    pages.select({189});
    ASSERT_EQ(model().list().selectedThreadID.get(), 1189);
    core.list = c.list;
    c.change();
    EXPECT_EQ(pages.selection(), (std::set<uint32_t>{c.row}));
    EXPECT_EQ(model().list().selectedThreadID.get(), c.list[c.row]);
    EXPECT_EQ(model().list().cursor.get(), (Cursor{c.row, static_cast<uint32_t>(c.list.size())}));
  }
}

// With nothing selected a reload selects and opens the first row (mail arriving in an empty
// list); a multi-selection that left gives way to the row that took the place of its first; a
// conversation the user closed keeps its row selected and is not opened again.
TEST_F(MailListPages, AReloadFallsBackToTheLowestSelectedRowOrTheFirst) {
  auto& core = startWith(10);
  ListPages pages(model());
  nextRevision();
  EXPECT_EQ(core.positionCalls, 0);
  EXPECT_EQ(pages.selection(), (std::set<uint32_t>{0}));
  EXPECT_EQ(model().list().selectedThreadID.get(), 1000);

  pages.select({3, 4, 5}, 5);
  core.list.erase(core.list.begin() + 3, core.list.begin() + 6);
  nextRevision();
  EXPECT_EQ(pages.selection(), (std::set<uint32_t>{3}));
  EXPECT_EQ(model().list().selectedThreadID.get(), 1006);

  model().reader().closeThread();
  nextRevision();
  EXPECT_EQ(pages.selection(), (std::set<uint32_t>{3}));
  EXPECT_FALSE(model().list().selectedThreadID.get());
  EXPECT_FALSE(model().reader().openThread.get());
}

// A core whose list is "is:unread": marking read takes a conversation out, as any move does.
class UnreadCore : public ListCore {
 public:
  std::vector<int64_t> perform(client::ThreadAction action, std::vector<int64_t> ids,
                               client::ListContext) override {
    for (const int64_t id : ids) {
      acted.emplace_back(testing::actionName(action), id);
      if (!std::holds_alternative<client::ThreadAction::Flag>(action.value)) std::erase(list, id);
    }
    listener->onEvent({client::CoreEvent::ListsChanged{}});
    return {1};
  }
  std::vector<std::pair<std::string, int64_t>> acted;
};

class MailListKeepsWhatIsRead : public MailListPages {
 protected:
  UnreadCore& startUnread(size_t rows) {
    auto core = std::make_shared<UnreadCore>();
    core->list.resize(rows);
    std::iota(core->list.begin(), core->list.end(), 1000);
    auto& started = start<UnreadCore>(core);
    pages = std::make_unique<ListPages>(model());
    model().list().setSearch("from:ada is:unread");
    time.runUntilIdle();
    return started;
  }
  void aSecond() {
    time.advance(std::chrono::milliseconds(1100));
    time.runUntilIdle();
  }
  // The drawn list's conversations, and which of them are drawn unread.
  std::vector<int64_t> drawn() {
    std::vector<int64_t> ids;
    for (uint32_t r = 0; r < pages->count(); ++r) ids.push_back(pages->row(r)->threadId);
    return ids;
  }
  int64_t shown() { return model().list().selectedThreadID.get().value_or(-1); }
  std::unique_ptr<ListPages> pages;
};

// The conversation being read stays in the unread list, drawn read, under the cursor and in the
// reader, however long it is read and whatever else arrives or leaves; the next key acts on it.
TEST_F(MailListKeepsWhatIsRead, TheConversationReadStaysWhereItIs) {
  auto& core = startUnread(5);
  pages->select({1});
  ASSERT_EQ(shown(), 1001);
  aSecond();
  EXPECT_EQ(core.acted, (decltype(core.acted){{"markRead", 1001}}));
  EXPECT_EQ(drawn(), (std::vector<int64_t>{1000, 1001, 1002, 1003, 1004}));
  EXPECT_EQ(pages->row(1)->unreadCount, 0u);
  EXPECT_EQ(pages->selection(), (std::set<uint32_t>{1}));
  EXPECT_EQ(model().list().cursor.get(), (Cursor{1, 5}));
  for (int second = 0; second < 30; ++second) aSecond();
  EXPECT_EQ(shown(), 1001);
  EXPECT_EQ(core.acted.size(), 1u);

  // New mail above it and a row above it leaving keep it between its neighbours.
  core.list.insert(core.list.begin(), 2000);
  nextRevision();
  EXPECT_EQ(drawn(), (std::vector<int64_t>{2000, 1000, 1001, 1002, 1003, 1004}));
  std::erase(core.list, 1000);
  nextRevision();
  EXPECT_EQ(drawn(), (std::vector<int64_t>{2000, 1001, 1002, 1003, 1004}));
  EXPECT_EQ(pages->selection(), (std::set<uint32_t>{1}));
  EXPECT_EQ(shown(), 1001);

  // Reading the next one keeps both; a star on one leaves it where it is.
  pages->select({2});
  aSecond();
  EXPECT_EQ(drawn(), (std::vector<int64_t>{2000, 1001, 1002, 1003, 1004}));
  EXPECT_EQ(shown(), 1002);
  model().act(client::ThreadAction{client::ThreadAction::Flag{}}, "Starred", std::nullopt);
  time.runUntilIdle();
  EXPECT_EQ(drawn(), (std::vector<int64_t>{2000, 1001, 1002, 1003, 1004}));
  // Drawn starred, and the row under the cursor says so: the next s unstars.
  EXPECT_TRUE(pages->row(2)->flagged);
  ASSERT_TRUE(model().list().cursorRow.get());
  EXPECT_TRUE(model().list().cursorRow.get()->flagged);
  model().act(client::ThreadAction{client::ThreadAction::Unflag{}}, "Unstarred", std::nullopt);
  time.runUntilIdle();
  EXPECT_EQ(drawn(), (std::vector<int64_t>{2000, 1001, 1002, 1003, 1004}));
  EXPECT_FALSE(pages->row(2)->flagged);
  EXPECT_FALSE(model().list().cursorRow.get()->flagged);

  // Several selected across kept and core rows give their conversations in row order.
  pages->select({1, 2, 3}, 3);
  EXPECT_EQ(model().list().selectedThreads.get(), (std::vector<int64_t>{1001, 1002, 1003}));

  // Another query is another list: what was read is gone from it.
  model().list().setSearch("is:unread");
  time.runUntilIdle();
  EXPECT_EQ(drawn(), (std::vector<int64_t>{2000, 1003, 1004}));
}

// e e e through an unread list archives the conversation shown each time; the one that takes its
// place opens and is read after its second, and stays in turn.
TEST_F(MailListKeepsWhatIsRead, ArchivingActsOnTheConversationShownAndTheNextIsRead) {
  auto& core = startUnread(6);
  pages->select({0});
  aSecond();
  for (const int64_t expected : {1000, 1001, 1002}) {
    SCOPED_TRACE(expected);
    ASSERT_EQ(shown(), expected);
    model().act(client::ThreadAction{client::ThreadAction::Archive{}}, "Archived", std::nullopt);
    time.runUntilIdle();
    EXPECT_EQ(shown(), expected + 1);
    aSecond();
    EXPECT_EQ(shown(), expected + 1);
  }
  EXPECT_EQ(core.acted, (decltype(core.acted){{"markRead", 1000},
                                              {"archive", 1000},
                                              {"markRead", 1001},
                                              {"archive", 1001},
                                              {"markRead", 1002},
                                              {"archive", 1002},
                                              {"markRead", 1003}}));
  EXPECT_EQ(drawn(), (std::vector<int64_t>{1003, 1004, 1005}));
  EXPECT_EQ(pages->row(0)->unreadCount, 0u);
}

// Only a list narrowed by read state keeps a conversation: elsewhere one that leaves, read or
// not, leaves the list, and the row in its place opens and is read after its second.
TEST_F(MailListKeepsWhatIsRead, AListNotNarrowedByReadStateKeepsNothing) {
  auto& core = startUnread(4);
  model().list().setSearch("");
  time.runUntilIdle();
  pages->select({1});
  aSecond();
  ASSERT_EQ(drawn(), (std::vector<int64_t>{1000, 1002, 1003}));
  EXPECT_EQ(shown(), 1002);
  aSecond();
  EXPECT_EQ(core.acted, (decltype(core.acted){{"markRead", 1001}, {"markRead", 1002}}));
}

}  // namespace
}  // namespace vorel::app
