/*
 * Starts an AppModel with launch settings given as a map of defaults and checks what it then does
 * by itself: which list, search, settings page, palette or theme it shows, and which conversation
 * it opens or acts on. A fake core answers in place of the mail engine and stamps the calls it
 * records with virtual time, counted from its own construction. launch() builds a new core and
 * model for each case and runs the work already due; the test then moves the clock and compares
 * the records. Since time is virtual, moments such as 2 s can be compared for equality.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using testing::QuietCore;

// One account with an inbox and a trash; a list whose first row is conversation 31. Records what
// the launch settings make of them, with the virtual moment of each call.
class LaunchCore : public QuietCore {
 public:
  // The start moment is taken before the model exists, so recorded moments read as time since
  // launch even when earlier cases have already moved the shared clock.
  explicit LaunchCore(platform::VirtualTime& time) : time_(time), started_(time.uptime()) {}

  std::vector<client::AccountInfo> accounts() override { return {{.id = 1, .address = "a@x"}}; }
  std::vector<client::MailboxInfo> mailboxes(int64_t) override {
    return {{.id = 11, .accountId = 1, .name = "INBOX", .role = "inbox"},
            {.id = 12, .accountId = 1, .name = "Trash", .role = "trash"}};
  }
  // The answer is the same single row whatever the search, sort, offset or limit. The rows field
  // works as a switch, not a count: 0 gives an empty list, and any other value gives conversation
  // 31 alone.
  std::vector<client::ThreadRow> queryPage(std::string, client::ListSort, uint32_t offset,
                                           uint32_t limit) override {
    pages.push_back({offset, limit});
    if (rows == 0) return {};
    return {client::ThreadRow{.threadId = 31}};
  }
  void openThread(int64_t threadId, std::string, int32_t,
                  std::function<void(client::Outcome<client::ThreadView>)> done) override {
    // Recorded before done runs, because done is called synchronously and could lead the model
    // into further calls.
    opened.push_back({threadId, at()});
    done(client::ThreadView{.threadId = threadId});
  }
  std::vector<int64_t> perform(client::ThreadAction action, std::vector<int64_t> threadIds,
                               client::ListContext) override {
    // Opening marks read after a second; only the launch's own action counts here.
    if (std::holds_alternative<client::ThreadAction::MarkRead>(action.value)) return {};
    performed.push_back({action, threadIds, at()});
    // The token that the undo toast has to carry; the last test looks for it.
    return {77};
  }
  void replyCompose(int64_t threadId, client::ReplyMode mode, int32_t,
                    std::function<void(client::Outcome<client::ComposeData>)> done) override {
    replies.push_back({threadId, mode, at()});
    done(client::ComposeData{});
  }

  // The moment takes part in the comparison, so an action that is right but early, late or doubled
  // fails a test.
  struct Performed {
    client::ThreadAction action;
    std::vector<int64_t> threads;
    std::chrono::milliseconds at;
    bool operator==(const Performed&) const = default;
  };
  struct Reply {
    int64_t thread;
    client::ReplyMode mode;
    std::chrono::milliseconds at;
    bool operator==(const Reply&) const = default;
  };
  int rows = 1;
  // Offset and limit of each page asked for, in order, noted also when the list is empty.
  std::vector<std::pair<uint32_t, uint32_t>> pages;
  std::vector<std::pair<int64_t, std::chrono::milliseconds>> opened;
  std::vector<Performed> performed;
  std::vector<Reply> replies;

 private:
  std::chrono::milliseconds at() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time_.uptime() - started_);
  }
  platform::VirtualTime& time_;
  std::chrono::steady_clock::time_point started_;
};

class AppLaunch : public AppFixture {
 protected:
  // The returned reference is kept alive by core_, which the next launch() replaces, so a test
  // must read one core's records before it launches again.
  LaunchCore& launch(platform::TextMap arguments, int rows = 1) {
    defaults = platform::MemoryDefaults(std::move(arguments));
    // The previous model goes first, so that it adds nothing to previewed once that is cleared for
    // the new case.
    model_.reset();
    auto core = std::make_shared<LaunchCore>(time);
    // Set before the model is made, since the model may ask for its first page as soon as it runs.
    core->rows = rows;
    previewed.clear();
    core_ = core;
    auto env = environment();
    env.previewTheme = [this](const std::string& id) { previewed.push_back(id); };
    auto made = AppModel::create(env);
    EXPECT_TRUE(made);
    model_ = std::move(*made);
    // Runs what is due now and leaves later timers waiting, so the tests decide when the one- and
    // two-second steps happen.
    time.runUntilIdle();
    return *core;
  }

  std::vector<std::string> previewed;
};

// The clock is not advanced in this test: the effect of these settings has to be there when
// launch() returns, and they must leave no timer behind.
TEST_F(AppLaunch, SettingsThatShowSomethingApplyAtOnce) {
  struct Case {
    platform::TextMap arguments;
    ListSource source;
    std::string search;
    std::optional<SettingsPage> page;
    std::optional<PaletteMode> palette;
    std::vector<std::string> previewed;
  };
  using K = SettingsPage::Kind;
  const auto inbox = ListSource::unifiedInbox();
  // The rows for "general" and "sendLater" expect the same state as the row without settings:
  // these values open nothing. A search also moves the list from the inbox to all mail.
  const std::vector<Case> cases = {
      {{}, inbox, "", {}, {}, {}},
      {{{"VorelSearch", "from:ann"}}, ListSource::allMail(), "from:ann", {}, {}, {}},
      {{{"VorelSettings", "ai"}}, inbox, "", SettingsPage{K::ai}, {}, {}},
      {{{"VorelSettings", "appearance"}}, inbox, "", SettingsPage{K::appearance}, {}, {}},
      {{{"VorelSettings", "calendar"}}, inbox, "", SettingsPage{K::calendar}, {}, {}},
      {{{"VorelSettings", "general"}}, inbox, "", {}, {}, {}},
      {{{"VorelPalette", "commands"}}, inbox, "", {}, PaletteMode::commands, {}},
      {{{"VorelPalette", "snooze"}}, inbox, "", {}, PaletteMode::snooze, {}},
      {{{"VorelPalette", "move"}}, inbox, "", {}, PaletteMode::move, {}},
      {{{"VorelPalette", "label"}}, inbox, "", {}, PaletteMode::label, {}},
      {{{"VorelPalette", "themes"}}, inbox, "", {}, PaletteMode::themes, {}},
      {{{"VorelPalette", "sendLater"}}, inbox, "", {}, {}, {}},
      {{{"VorelTheme", "dusk"}}, inbox, "", {}, {}, {"dusk"}},
  };
  // What every start leaves waiting: the calendar's clock and its reminder planning.
  launch({});
  // Measured on a launch without settings, so a different count in a later case means that its
  // setting started or stopped a timer.
  const auto calendarTimers = time.pendingTimers();
  for (const auto& c : cases) {
    // The first row has no settings, so its map has no first element to read.
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.begin()->second);
    launch(c.arguments);
    EXPECT_EQ(model().list().source().get(), c.source);
    EXPECT_EQ(model().list().search().get(), c.search);
    EXPECT_EQ(model().settingsRequest.get(), c.page);
    EXPECT_EQ(model().palette.get(), c.palette);
    EXPECT_EQ(previewed, c.previewed);
    EXPECT_EQ(time.pendingTimers(), calendarTimers);
  }
}

// Nothing is emptied here: what is checked is the question held in confirmEmpty, which has to come
// at exactly 2 s.
TEST_F(AppLaunch, EmptyTrashIsAskedForTwoSecondsInOnlyOnTestData) {
  struct Case {
    platform::TextMap arguments;
    bool asks;
  };
  // The value has to be a whole number with at most one sign in front: "+12" counts as 12, while a
  // trailing letter, a leading space, two signs or empty text are refused. 99 is a proper number
  // but no mailbox of the fake core has that id.
  const std::vector<Case> cases = {
      {{{"VorelTestData", "YES"}, {"VorelEmpty", "12"}}, true},
      {{{"VorelTestData", "YES"}, {"VorelEmpty", "+12"}}, true},
      {{{"VorelTestData", "YES"}, {"VorelEmpty", "99"}}, false},  // no such folder
      {{{"VorelTestData", "YES"}, {"VorelEmpty", "12x"}}, false},
      {{{"VorelTestData", "YES"}, {"VorelEmpty", " 12"}}, false},
      {{{"VorelTestData", "YES"}, {"VorelEmpty", "+-12"}}, false},
      {{{"VorelTestData", "YES"}, {"VorelEmpty", ""}}, false},
      {{{"VorelEmpty", "12"}}, false},  // the user's real mail
  };
  const auto trash = ListSource::mailbox(12, "Trash");
  for (const auto& c : cases) {
    // Each row needs a VorelEmpty entry, because at() throws when the key is absent.
    SCOPED_TRACE(c.arguments.at("VorelEmpty"));
    launch(c.arguments);
    // Stopping 1 ms short fixes the moment from below: no question at 1,999 ms, the question at
    // 2,000 ms.
    time.advance(2s - 1ms);
    EXPECT_FALSE(model().list().confirmEmpty.get());
    time.advance(1ms);
    EXPECT_EQ(model().list().source().get(), c.asks ? trash : ListSource::unifiedInbox());
    EXPECT_EQ(model().list().confirmEmpty.get(), c.asks ? std::optional(trash) : std::nullopt);
  }
}

TEST_F(AppLaunch, OpenFirstWithTimingOpensSixTimesOneSecondApart) {
  auto& core = launch({{"VorelOpenFirst", "YES"}, {"VorelTiming", "YES"}});
  // The launch finds its first conversation by asking for one row at offset 0, and that is the
  // sole page requested.
  EXPECT_EQ(core.pages, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
  time.advance(10s);
  std::vector<std::pair<int64_t, std::chrono::milliseconds>> expected;
  // The opens are due at 0, 1, 2, 3, 4 and 5 s. The clock has gone on to 10 s, so a seventh would
  // show.
  for (int i = 0; i < 6; ++i) expected.push_back({31, std::chrono::seconds(i)});
  EXPECT_EQ(core.opened, expected);
  EXPECT_EQ(model().list().selectedThreadID.get(), 31);
}

TEST_F(AppLaunch, OpenFirstAloneOpensOnceAndAnEmptyListOpensNothing) {
  auto& core = launch({{"VorelOpenFirst", "YES"}});
  time.advance(10s);
  EXPECT_EQ(core.opened.size(), 1u);

  // These settings would open and archive a first conversation, so the empty list is what keeps
  // both records empty.
  auto& empty = launch({{"VorelOpenFirst", "YES"},
                        {"VorelTiming", "YES"},
                        {"VorelTestData", "YES"},
                        {"VorelAction", "archive"}},
                       0);
  time.advance(10s);
  EXPECT_TRUE(empty.opened.empty());
  EXPECT_TRUE(empty.performed.empty());
}

// VorelAction takes effect together with VorelOpenFirst and VorelTestData; the last two rows each
// leave one of them out and expect no call.
TEST_F(AppLaunch, AnActionOnTheFirstConversationRunsTwoSecondsInOnlyOnTestData) {
  using A = client::ThreadAction;
  using Performed = LaunchCore::Performed;
  struct Case {
    platform::TextMap arguments;
    std::vector<Performed> performed;
    std::vector<LaunchCore::Reply> replies;
  };
  const platform::TextMap first{{"VorelOpenFirst", "YES"}, {"VorelTestData", "YES"}};
  // Copies the shared settings for each row, so one row's action does not end up in another.
  const auto with = [&](std::string action) {
    auto arguments = first;
    arguments["VorelAction"] = std::move(action);
    return arguments;
  };
  // Mail actions are expected in performed and a reply in replies, each once and at 2 s. "explode"
  // names no action, so both stay empty.
  const std::vector<Case> cases = {
      {with("archive"), {{A{A::Archive{}}, {31}, 2s}}, {}},
      {with("trash"), {{A{A::Trash{}}, {31}, 2s}}, {}},
      {with("unread"), {{A{A::MarkUnread{}}, {31}, 2s}}, {}},
      {with("star"), {{A{A::Flag{}}, {31}, 2s}}, {}},
      {with("reply"), {}, {{31, client::ReplyMode::reply, 2s}}},
      {with("explode"), {}, {}},
      {{{"VorelTestData", "YES"}, {"VorelAction", "archive"}}, {}, {}},   // nothing opened
      {{{"VorelOpenFirst", "YES"}, {"VorelAction", "archive"}}, {}, {}},  // the user's mail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.contains("VorelAction") ? c.arguments.at("VorelAction") : "");
    auto& core = launch(c.arguments);
    // Goes well past 2 s, so an action that ran a second time by then would appear as an extra
    // record.
    time.advance(5s);
    EXPECT_EQ(core.performed, c.performed);
    EXPECT_EQ(core.replies, c.replies);
  }
}

TEST_F(AppLaunch, ArchivingTheFirstConversationShowsItsNameWithUndo) {
  launch({{"VorelOpenFirst", "YES"}, {"VorelTestData", "YES"}, {"VorelAction", "archive"}});
  time.advance(2s);
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast.get()->text, "archive");
  // get_if gives null when the undo is of another kind, which the next check catches before the
  // tokens are read.
  const auto* undo = std::get_if<ToastUndo::Action>(&model().toast.get()->undo->value);
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->tokens, (std::vector<int64_t>{77}));
}

}  // namespace
}  // namespace vorel::app
