#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>

#include "app/state/compose/compose_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/testing/app_fixture.h"
#include "app/state/testing/list_core.h"

namespace vorel::app {
namespace {

using client::ListSort;
using client::SectionInfo;
using client::SortKey;
using testing::AppFixture;
using testing::ListCore;

const SectionInfo kBoss{1, "Boss", "from:boss"};
const SectionInfo kNews{2, "News", "label:news"};

class MailList : public AppFixture {
 protected:
  ListCore& startList(std::vector<SectionInfo> sections = {}) {
    auto core = std::make_shared<ListCore>();
    core->sectionList = std::move(sections);
    return start<ListCore>(core);
  }
  std::vector<int64_t> mailboxIds(const std::vector<client::MailboxInfo>& folders) {
    std::vector<int64_t> ids;
    for (const auto& f : folders) ids.push_back(f.id);
    return ids;
  }
};

using MailListQuery = MailList;
using MailListSort = MailList;
using MailListSections = MailList;
using MailListRows = MailList;
using MailListCounts = MailList;
using MailListFolders = MailList;
using MailListCommands = MailList;

TEST_F(MailListQuery, JoinsSourceSectionAndTheSearchTrimmedOfBlanks) {
  startList({kBoss, kNews});
  struct Case {
    ListSource source;
    std::optional<SectionInfo> section;
    std::string search;
    std::string query;
  };
  const Case cases[] = {
      {ListSource::unifiedInbox(), kBoss, "", "in:inbox from:boss"},
      {ListSource::unifiedInbox(), std::nullopt, "", "in:inbox"},
      {ListSource::allMail(), std::nullopt, "  invoice  ", "invoice"},
      {ListSource::allMail(), std::nullopt, "", ""},
      {ListSource::starred(), std::nullopt, " \tword \t", "is:starred -in:trash -in:spam word"},
      // A section never joins a search.
      {ListSource::unifiedInbox(), kBoss, "report", "in:inbox report"},
      // Only spaces and tabs are trimmed.
      {ListSource::role("sent"), std::nullopt, " to:ann\n", "in:sent to:ann\n"},
      {ListSource::mailbox(14, "Work"), std::nullopt, "", "mailbox:14"},
      // A search that names its own folder looks there, not in the list on screen.
      {ListSource::unifiedInbox(), std::nullopt, "in:sent ann", "in:sent ann"},
      {ListSource::unifiedInbox(), kBoss, "IN:Archive", "IN:Archive"},
      {ListSource::mailbox(14, "Work"), std::nullopt, "report mailbox:9", "report mailbox:9"},
      {ListSource::starred(), std::nullopt, "in:trash", "in:trash"},
      // Excluding a folder, an empty one, or one inside a phrase still searches the list.
      {ListSource::unifiedInbox(), std::nullopt, "-in:spam ann", "in:inbox -in:spam ann"},
      {ListSource::unifiedInbox(), std::nullopt, "in: ann", "in:inbox in: ann"},
      {ListSource::unifiedInbox(), std::nullopt, "\"in:sent\"", "in:inbox \"in:sent\""},
  };
  for (const auto& c : cases) {
    model().list().setSource(c.source);
    model().list().setSection(c.section);
    model().list().setSearch(c.search);
    EXPECT_EQ(model().list().query(), c.query) << "search '" << c.search << "'";
  }
  // Clearing the search brings the section back.
  model().list().setSource(ListSource::unifiedInbox());
  model().list().setSection(kBoss);
  model().list().setSearch("x");
  model().list().setSearch("");
  EXPECT_EQ(model().list().query(), "in:inbox from:boss");
}

TEST_F(MailListSort, ReadsTheStoredTextOfTheSource) {
  struct Case {
    std::optional<std::string> stored;
    ListSort sort;
  };
  const Case cases[] = {
      {std::nullopt, {SortKey::date, false}},  {"date", {SortKey::date, false}},
      {"-subject", {SortKey::subject, true}},  {"sender", {SortKey::sender, false}},
      {"bogus", {SortKey::date, false}},       {"-", {SortKey::date, true}},
      {"--sender-", {SortKey::sender, true}},  {"", {SortKey::date, false}},
      {"subject-", {SortKey::subject, false}},
  };
  for (const auto& c : cases) {
    defaults = platform::MemoryDefaults();
    platform::TextMap sorts{{"in:sent", "-sender"}};
    if (c.stored) sorts["in:inbox"] = *c.stored;
    defaults.set("ListSorts", sorts);
    model_.reset();
    startList();
    EXPECT_EQ(model().list().sort(), c.sort) << c.stored.value_or("(absent)");
  }
}

TEST_F(MailListSort, ANewSortIsStoredUnderTheSourcesQueryAndReloadsTheList) {
  defaults.set("ListSorts", platform::TextMap{{"in:sent", "subject"}});
  startList({kBoss});
  const auto revision = model().list().listRevision.get();
  model().list().setSort({SortKey::sender, true});
  EXPECT_EQ(model().list().listRevision.get(), revision + 1);
  EXPECT_EQ(defaults.textMap("ListSorts"),
            (platform::TextMap{{"in:inbox", "-sender"}, {"in:sent", "subject"}}));

  // A section tab or a search shares the source's sort.
  model().list().setSection(kBoss);
  EXPECT_EQ(model().list().sort(), (ListSort{SortKey::sender, true}));
  model().list().setSearch("x");
  EXPECT_EQ(model().list().sort(), (ListSort{SortKey::sender, true}));
  model().list().setSource(ListSource::role("sent"));
  EXPECT_EQ(model().list().sort(), (ListSort{SortKey::subject, false}));
  // All mail's query is the empty text; its sort is stored under it.
  model().list().setSource(ListSource::allMail());
  model().list().setSort({SortKey::date, true});
  EXPECT_EQ(defaults.textMap("ListSorts")->at(""), "-date");
}

TEST_F(MailListSort, TheKeyIsTheSameInTestMode) {
  defaults = platform::MemoryDefaults(platform::TextMap{{"VorelTestData", "YES"}});
  startList();
  model().list().setSort({SortKey::subject, false});
  EXPECT_EQ(defaults.textMap("ListSorts"), (platform::TextMap{{"in:inbox", "subject"}}));
  EXPECT_FALSE(defaults.value("Test.ListSorts"));
}

TEST_F(MailListSections, TabWalksEverythingAndTheSectionsAndWraps) {
  startList({kBoss, kNews});
  ASSERT_TRUE(model().list().showsSections());
  auto tab = [&] {
    return model().list().section().get() ? model().list().section().get()->id : 0;
  };
  model().list().nextSection(false);
  EXPECT_EQ(tab(), 1);
  model().list().nextSection(false);
  EXPECT_EQ(tab(), 2);
  model().list().nextSection(false);
  EXPECT_EQ(tab(), 0);
  model().list().nextSection(true);
  EXPECT_EQ(tab(), 2);

  // A section that is gone counts as "Everything".
  model().list().setSection(SectionInfo{9, "Gone", "x"});
  model().list().nextSection(false);
  EXPECT_EQ(tab(), 1);
  model().list().setSection(SectionInfo{9, "Gone", "x"});
  model().list().nextSection(true);
  EXPECT_EQ(tab(), 2);

  // No tabs while searching or on another list.
  model().list().setSearch(" ");
  EXPECT_FALSE(model().list().showsSections());
  model().list().nextSection(false);
  EXPECT_EQ(tab(), 2);
  model().list().setSearch("");
  model().list().setSource(ListSource::allMail());
  model().list().nextSection(false);
  EXPECT_EQ(tab(), 0);
}

TEST_F(MailListSections, WithoutSavedSectionsTabDoesNothing) {
  startList();
  const auto revision = model().list().listRevision.get();
  model().list().nextSection(false);
  model().list().nextSection(true);
  EXPECT_FALSE(model().list().section().get());
  EXPECT_EQ(model().list().listRevision.get(), revision);
}

TEST_F(MailListRows, IdsComeByRunsOfRowsAndAFailedRunLosesOnlyItself) {
  auto& core = startList();
  core.list = {100, 101, 102, 103, 104, 105, 106, 107, 108};
  model().list().setSort({SortKey::subject, false});
  EXPECT_EQ(model().list().threadIDs({0, 1, 2, 7}), (std::vector<int64_t>{100, 101, 102, 107}));
  EXPECT_EQ(core.idRuns, (std::vector<ListCore::Slice>{{0, 3}, {7, 1}}));
  EXPECT_EQ(core.lastQuery, "in:inbox");

  core.idRuns.clear();
  core.failIdsAt = {0};
  EXPECT_EQ(model().list().threadIDs({0, 1, 5, 6}), (std::vector<int64_t>{105, 106}));
  EXPECT_EQ(core.idRuns.size(), 2u);

  // Runs at the top of the u32 range neither wrap round nor merge with row 0.
  core.idRuns.clear();
  constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();
  model().list().threadIDs({0, kTop - 1, kTop});
  EXPECT_EQ(core.idRuns, (std::vector<ListCore::Slice>{{0, 1}, {kTop - 1, 2}}));

  core.idRuns.clear();
  EXPECT_TRUE(model().list().threadIDs({}).empty());
  EXPECT_TRUE(core.idRuns.empty());
}

TEST_F(MailListRows, PositionsAndPagesAskTheCoreAndFailuresGiveNothing) {
  auto& core = startList();
  core.list = {100, 101, 102};
  model().list().setSource(ListSource::role("sent"));
  model().list().setSort({SortKey::sender, false});

  EXPECT_EQ(model().list().rows({102, 999, 100}), (std::set<uint32_t>{0, 2}));
  EXPECT_TRUE(model().list().rows({}).empty());
  EXPECT_EQ(core.positionCalls, 1);  // the empty list asked nothing

  const auto rows = model().list().page(1, 100);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].threadId, 101);
  EXPECT_EQ(core.lastQuery, "in:sent");
  EXPECT_EQ(core.lastSort, (ListSort{SortKey::sender, false}));

  core.failPositions = true;
  core.failPages = true;
  EXPECT_TRUE(model().list().rows({100}).empty());
  EXPECT_TRUE(model().list().page(0, 100).empty());
}

TEST_F(MailListRows, SeveralSelectedCloseTheReaderAndOneLeavesItOpen) {
  startList();
  model().list().selectedThreadID.set(5);
  model().reader().openThread.set(client::ThreadView{});
  model().list().select({5});
  EXPECT_EQ(model().list().selectedThreadID.get(), 5);
  EXPECT_TRUE(model().reader().openThread.get());

  model().list().select({5, 6});
  EXPECT_EQ(model().list().selectedThreads.get(), (std::vector<int64_t>{5, 6}));
  EXPECT_FALSE(model().list().selectedThreadID.get());
  EXPECT_FALSE(model().reader().openThread.get());
}

TEST_F(MailListCounts, UnreadCountsAreCountedFirstThenOncePerListRevisionInTheBackground) {
  auto& core = startList();
  int64_t redraws = 0;
  auto watch = model().list().badgeRevision.observe([&] { ++redraws; });
  // A query's first count is made on the caller's turn: no badge shows a count nobody made.
  EXPECT_EQ(model().list().unreadCount("in:inbox"), 7);
  EXPECT_EQ(model().list().unreadCount(""), 7);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(model().list().unreadCount("in:inbox"), 7);
  time.runUntilIdle();
  EXPECT_EQ(redraws, 0);
  EXPECT_EQ(core.unreadAsked, (std::vector<std::string>{"in:inbox is:unread", " is:unread"}));

  // A new revision asks once more in the background and shows the last count meanwhile; the
  // same count again redraws nothing, a new one redraws.
  model().list().setSearch("x");
  EXPECT_EQ(model().list().unreadCount("in:inbox"), 7);
  EXPECT_EQ(model().list().unreadCount("in:inbox"), 7);
  EXPECT_EQ(core.unreadAsked.size(), 2u);
  time.runUntilIdle();
  EXPECT_EQ(core.unreadAsked.size(), 3u);
  EXPECT_EQ(redraws, 0);

  // A failure counts 0 and is not asked again until the list changes.
  core.failUnread = true;
  core.unreadAsked.clear();
  EXPECT_EQ(model().list().unreadCount("in:sent"), 0);
  time.runUntilIdle();
  EXPECT_EQ(model().list().unreadCount("in:sent"), 0);
  time.runUntilIdle();
  EXPECT_EQ(core.unreadAsked.size(), 1u);
  core.failUnread = false;
  model().handle(client::CoreEvent{client::CoreEvent::ListsChanged{}});
  EXPECT_EQ(model().list().unreadCount("in:sent"), 0);
  time.runUntilIdle();
  EXPECT_EQ(redraws, 1);
  EXPECT_EQ(model().list().unreadCount("in:sent"), 7);
}

TEST_F(MailListFolders, RolesUnsyncedFoldersAndTheSyncFocus) {
  auto& core = startList();
  EXPECT_EQ(model().list().roles(),
            (std::vector<std::string>{"drafts", "sent", "archive", "spam", "trash"}));

  core.folders[1].mailboxes[0].synced = false;  // bob's inbox
  core.folders[0].mailboxes[2].synced = false;  // ann's trash
  model().list().reloadAccounts();
  time.runUntilIdle();
  struct Case {
    ListSource source;
    std::vector<int64_t> unsynced;
    std::optional<int64_t> focus;
  };
  const Case cases[] = {
      {ListSource::unifiedInbox(), {20}, 20},       {ListSource::role("trash"), {12}, 12},
      {ListSource::role("sent"), {}, std::nullopt}, {ListSource::mailbox(12, "Trash"), {12}, 12},
      {ListSource::mailbox(14, "Work"), {}, 14},    {ListSource::allMail(), {}, std::nullopt},
      {ListSource::starred(), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    core.focused.clear();
    model().list().setSource(c.source);
    EXPECT_EQ(mailboxIds(model().list().unsyncedSource()), c.unsynced) << c.source.query();
    EXPECT_EQ(core.focused, (std::vector<std::optional<int64_t>>{c.focus})) << c.source.query();
  }
}

TEST_F(MailListFolders, InboxZeroOnlyForAnEmptySyncedInbox) {
  auto& core = startList();
  auto zero = [&](ListSource source, auto&& change) {
    model().list().setSource(std::move(source));
    model().list().listCount.set(0);
    change();
    return model().list().isInboxZero();
  };
  auto nothing = [] {};
  EXPECT_TRUE(zero(ListSource::unifiedInbox(), nothing));
  EXPECT_TRUE(zero(ListSource::mailbox(10, "INBOX"), nothing));
  EXPECT_FALSE(zero(ListSource::role("inbox"), nothing));
  EXPECT_FALSE(zero(ListSource::mailbox(14, "Work"), nothing));
  EXPECT_FALSE(zero(ListSource::mailbox(99, "Gone"), nothing));
  EXPECT_FALSE(zero(ListSource::unifiedInbox(), [&] { model().list().listCount.set(1); }));
  EXPECT_FALSE(zero(ListSource::unifiedInbox(), [&] { model().list().listCount.set(-1); }));
  EXPECT_FALSE(zero(ListSource::unifiedInbox(), [&] { model().list().setSearch(" "); }));
  model().list().setSearch("");
  EXPECT_FALSE(zero(ListSource::unifiedInbox(), [&] { model().list().setSection(kBoss); }));
  EXPECT_FALSE(zero(ListSource::unifiedInbox(),
                    [&] { model().composer().setCompose(client::ComposeData{}); }));
  model().composer().setCompose(std::nullopt);

  core.folders[0].mailboxes[0].synced = false;
  model().list().reloadAccounts();
  time.runUntilIdle();
  EXPECT_FALSE(zero(ListSource::unifiedInbox(), nothing));

  core.folders.clear();
  model().list().reloadAccounts();
  time.runUntilIdle();
  EXPECT_FALSE(zero(ListSource::unifiedInbox(), nothing));
}

TEST_F(MailListFolders, TrashFoldersAndTheEmptyTrashQuestion) {
  auto& core = startList();
  EXPECT_EQ(mailboxIds(model().list().trashFolders(ListSource::role("trash"))),
            (std::vector<int64_t>{12, 22}));
  EXPECT_EQ(mailboxIds(model().list().trashFolders(ListSource::mailbox(22, "Bin"))),
            (std::vector<int64_t>{22}));
  EXPECT_TRUE(model().list().trashFolders(ListSource::mailbox(14, "Work")).empty());
  EXPECT_TRUE(model().list().trashFolders(ListSource::unifiedInbox()).empty());
  EXPECT_TRUE(model().list().trashFolders(ListSource::role("spam")).empty());

  EXPECT_EQ(model().list().emptyTrashMessage(ListSource::role("trash")),
            "Everything in Trash in ann@example.com and bob@example.com is deleted for good, on "
            "this computer and on the server. You can't undo this.");

  // Asking first: only a trash list can be asked about, and asking deletes nothing.
  model().list().setConfirmEmpty(ListSource::unifiedInbox());
  EXPECT_FALSE(model().list().confirmEmpty.get());
  model().list().setConfirmEmpty(ListSource::role("trash"));
  EXPECT_EQ(model().list().confirmEmpty.get(), ListSource::role("trash"));
  EXPECT_TRUE(core.emptied.empty());

  model().list().emptyTrash(ListSource::role("trash"));
  EXPECT_EQ(core.emptied, (std::vector<std::vector<int64_t>>{{12, 22}}));
  EXPECT_EQ(model().toast.get()->text, "Trash emptied");
  EXPECT_FALSE(model().toast.get()->undo);
  EXPECT_FALSE(model().list().confirmEmpty.get());

  core.emptyError = "server said no";
  model().list().emptyTrash(ListSource::mailbox(12, "Trash"));
  EXPECT_EQ(model().toast.get()->text, "server said no");

  // A list with no trash folders makes no call at all.
  core.emptied.clear();
  model().list().emptyTrash(ListSource::mailbox(14, "Work"));
  EXPECT_TRUE(core.emptied.empty());
}

TEST_F(MailListCommands, MarkAllReadNamesTheListAndOffersUndo) {
  auto& core = startList({kBoss});
  struct Case {
    std::optional<ListSource> chosen;
    std::vector<int64_t> tokens;
    std::string asked;
    std::string text;
  };
  model().list().setSection(kBoss);
  const Case cases[] = {
      // The palette: the list as shown, section included.
      {std::nullopt, {}, "in:inbox from:boss", "Nothing unread in Inbox"},
      {std::nullopt, {4, 5}, "in:inbox from:boss", "Marked all read in Inbox"},
      // A sidebar row: that list's own query.
      {ListSource::role("sent"), {6}, "in:sent", "Marked all read in Sent"},
      {ListSource::role("all mail"), {}, "in:all mail", "Nothing unread in All Mail"},
      {ListSource::mailbox(14, "Work"), {7}, "mailbox:14", "Marked all read in Work"},
      {ListSource::allMail(), {}, "", "Nothing unread in All mail"},
      {ListSource::starred(), {}, "is:starred -in:trash -in:spam", "Nothing unread in Starred"},
  };
  for (const auto& c : cases) {
    core.markTokens = c.tokens;
    core.markedRead.clear();
    model().list().markAllRead(c.chosen);
    EXPECT_EQ(core.markedRead, (std::vector<std::string>{c.asked}));
    ASSERT_TRUE(model().toast.get());
    EXPECT_EQ(model().toast.get()->text, c.text);
    const auto expected =
        c.tokens.empty() ? std::nullopt : std::optional(ToastUndo{ToastUndo::Action{c.tokens}});
    EXPECT_EQ(model().toast.get()->undo, expected) << c.text;
  }

  // A search that names its own folder marks that folder, and the toast names it.
  model().list().setSource(ListSource::unifiedInbox());
  const std::pair<const char*, const char*> typed[] = {
      {"in:sent invoice", "Marked all read in Sent"},
      {"invoice IN:Archive", "Marked all read in Archive"},
      {"mailbox:14", "Marked all read in Work"},
      {"in:\"work\" from:bob", "Marked all read in Work"},
      {"in:anywhere", "Marked all read in All mail"},
      {"in:Elsewhere", "Marked all read in Elsewhere"},
      {"-in:trash invoice", "Marked all read in Inbox"},
  };
  for (const auto& [search, text] : typed) {
    model().list().setSearch(search);
    core.markTokens = {8};
    core.markedRead.clear();
    model().list().markAllRead(std::nullopt);
    EXPECT_EQ(core.markedRead, (std::vector<std::string>{model().list().query()})) << search;
    EXPECT_EQ(model().toast.get()->text, text) << search;
  }
  model().list().setSearch("");

  core.markError = "mailbox is read-only";
  model().list().markAllRead(std::nullopt);
  EXPECT_EQ(model().toast.get()->text, "mailbox is read-only");
  EXPECT_FALSE(model().toast.get()->undo);
}

TEST(ListSources, EqualSourcesHashAlike) {
  const std::hash<ListSource> hash;
  // A name with its accent composed and one with it combining are the same folder.
  const std::pair<ListSource, ListSource> same[] = {
      {ListSource::mailbox(3, "Caf\u00e9"), ListSource::mailbox(3, "Cafe\u0301")},
      {ListSource::role("sent"), ListSource::role("sent")},
      {ListSource::unifiedInbox(), ListSource::unifiedInbox()},
  };
  for (const auto& [a, b] : same) {
    ASSERT_EQ(a, b);
    EXPECT_EQ(hash(a), hash(b)) << a.query();
  }
  const std::unordered_set<ListSource> sources = {
      ListSource::unifiedInbox(),
      ListSource::allMail(),
      ListSource::starred(),
      ListSource::role("sent"),
      ListSource::role("archive"),
      ListSource::mailbox(3, "Work"),
      ListSource::mailbox(3, "Cafe\u0301"),
      ListSource::mailbox(4, "Work"),
  };
  EXPECT_EQ(sources.size(), 8u);
  EXPECT_TRUE(sources.contains(ListSource::mailbox(3, "Caf\u00e9")));
  EXPECT_FALSE(sources.contains(ListSource::role("trash")));
}

TEST_F(MailListCommands, TheLabelPickerOpensOnlyForAnAccountWithLabels) {
  auto& core = startList();
  model().list().openLabels();
  EXPECT_TRUE(core.labelsAsked.empty());  // no row under the cursor

  model().list().cursorRow.set(ListCore::rowFor(42));
  core.labelsError = "This account has no labels";
  model().list().openLabels();
  EXPECT_EQ(core.labelsAsked, (std::vector<int64_t>{42}));
  EXPECT_EQ(model().toast.get()->text, "This account has no labels");
  EXPECT_FALSE(model().palette.get());

  core.labelsError.reset();
  model().list().openLabels();
  EXPECT_EQ(model().palette.get(), PaletteMode::label);
}

}  // namespace
}  // namespace vorel::app
