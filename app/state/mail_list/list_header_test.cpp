#include "app/state/mail_list/list_header.h"

#include <gtest/gtest.h>

#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/testing/app_fixture.h"
#include "app/state/testing/list_core.h"

namespace vorel::app {
namespace {

using client::ListSort;
using client::SortKey;

TEST(ListHeaderSortMenu, TheCurrentKeyTurnsRoundAndAnotherStartsInItsNaturalOrder) {
  struct Case {
    ListSort current;
    std::string label;
    std::vector<SortItem> keys;
    std::vector<SortItem> direction;
  };
  const std::vector<Case> cases = {
      {{SortKey::date, false},
       "Date",
       {{"Date", true, {SortKey::date, true}},
        {"Sender", false, {SortKey::sender, false}},
        {"Subject", false, {SortKey::subject, false}}},
       {{"Newest First", true, {SortKey::date, false}},
        {"Oldest First", false, {SortKey::date, true}}}},
      {{SortKey::sender, true},
       "Sender",
       {{"Date", false, {SortKey::date, false}},
        {"Sender", true, {SortKey::sender, false}},
        {"Subject", false, {SortKey::subject, false}}},
       {{"A to Z", false, {SortKey::sender, false}}, {"Z to A", true, {SortKey::sender, true}}}},
      {{SortKey::subject, false},
       "Subject",
       {{"Date", false, {SortKey::date, false}},
        {"Sender", false, {SortKey::sender, false}},
        {"Subject", true, {SortKey::subject, true}}},
       {{"A to Z", true, {SortKey::subject, false}}, {"Z to A", false, {SortKey::subject, true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sortTitle(c.current.key), c.label);
    const SortMenuItems menu = sortMenu(c.current);
    EXPECT_EQ(menu.keys, c.keys);
    EXPECT_EQ(menu.direction, c.direction);
  }
}

class ListHeaderTabs : public testing::AppFixture {};

TEST_F(ListHeaderTabs, EverythingAndTheSavedSectionsOnlyInTheUnsearchedInbox) {
  auto core = std::make_shared<testing::ListCore>();
  core->sectionList = {{1, "People", "from:boss"}, {2, "Bare", ""}};
  start(core);
  auto names = [&] {
    std::string out;
    for (const auto& tab : sectionTabs(model())) {
      out += (out.empty() ? "" : ", ") + tab.name + (tab.selected ? "*" : "") + " [" +
             tab.countQuery + "]";
    }
    return out;
  };
  EXPECT_EQ(names(), "Everything* [in:inbox], People [in:inbox from:boss], Bare [in:inbox]");
  model().list().nextSection(false);
  EXPECT_EQ(names(), "Everything [in:inbox], People* [in:inbox from:boss], Bare [in:inbox]");
  model().list().setSearch("invoice");
  EXPECT_EQ(names(), "");
  model().list().setSearch("");
  model().list().setSource(ListSource::starred());
  EXPECT_EQ(names(), "");
  core->sectionList.clear();
  model().list().setSource(ListSource::unifiedInbox());
  model().list().reloadAccounts();
  time.runUntilIdle();
  EXPECT_EQ(names(), "");
}

}  // namespace
}  // namespace vorel::app
