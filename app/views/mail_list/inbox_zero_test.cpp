// The empty inbox's scene and the empty list's texts in the main window over a fake core on
// virtual time: when the scene shows, its line through the hours, its compose button, and
// pictures of the scene and of the empty lists in light and dark.
#include "app/views/mail_list/inbox_zero.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>

#include "app/state/ai/ai_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/testing/list_core.h"
#include "app/views/kit/motion.h"
#include "app/views/mail_list/empty_list.h"
#include "app/views/mail_list/mail_list_view.h"
#include "app/views/mail_list/search_field.h"
#include "app/views/palette/palette_view.h"
#include "app/views/shell/help_sheet.h"
#include "app/views/shell/main_window.h"
#include "app/views/testing/mail_core.h"

namespace vorel::views {
namespace {

using app::ListSource;

// A core with an empty list whose AI search fails on the spot. Tests read `composed` to see that a
// new message was asked for, and fill `ai` before `reloadAI()` to make a provider available.
class EmptyCore : public app::testing::ListCore {
 public:
  client::ComposeData newCompose() override {
    ++composed;
    return {};
  }
  client::AiSettingsInfo aiSettings() override { return ai; }
  void aiSearchQuery(
      std::string, int32_t,
      std::function<void(client::Outcome<std::optional<std::string>>)> done) override {
    // Answers before returning, so the failure path runs without any waiting in virtual time.
    done(std::unexpected(
        app::testing::failed("OpenAI had a problem answering (500). Try again in a minute.")));
  }
  int composed = 0;
  client::AiSettingsInfo ai;
};

// Runs the real main window over the fake core with a light theme. The tests drive the model and
// the virtual clock, call `settle()`, and then look at the scene or the empty list.
class InboxZeroWindow : public app::testing::AppFixture {
 protected:
  void SetUp() override {
    core = &start(std::make_shared<EmptyCore>());
    theme = std::make_unique<app::ThemeStore>(defaults, app::ThemeMode::light);
    window = std::make_unique<MainWindow>(model(), *theme);
    window->resize(MainWindow::kMinWidth + 60, 720);
    window->show();
    settle();
  }
  void TearDown() override {
    // The window goes first because its views hold references to the theme store and subscriptions
    // on it.
    window.reset();
    theme.reset();
  }
  // Work on the virtual clock can post Qt events, and handling those can queue more work on the
  // clock, so the clock is run once more after the events.
  void settle() {
    time.runUntilIdle();
    QApplication::processEvents();
    time.runUntilIdle();
  }
  InboxZero& scene() { return *window->inboxZero(); }
  // The window hands out a plain widget; the cast relies on the list view being a `MailListView`.
  EmptyList& emptyList() { return *static_cast<MailListView*>(window->listView())->emptyState(); }
  void shoot(const QString& name) {
    settle();
    // Ends a running fade first, or the picture could catch the scene half transparent.
    scene().finishFades();
    testing::writeScreenshot(*window, name);
  }
  // Marks the folders with these ids not yet downloaded, as a new account's are.
  void unsynced(std::set<int64_t> ids) {
    // Sets the flag on each mailbox, so a call replaces the earlier choice and does not add to it;
    // an empty set marks them all downloaded.
    for (auto& folder : core->folders)
      for (auto& box : folder.mailboxes) box.synced = !ids.contains(box.id);
    model().list().reloadAccounts();
    settle();
  }

  EmptyCore* core = nullptr;
  std::unique_ptr<app::ThemeStore> theme;
  std::unique_ptr<MainWindow> window;
};

// Walks through the reasons for the scene to show or stay away, one at a time from the same
// starting point, and then checks how it shares the window with the palette, the day panel and
// arriving mail.
TEST_F(InboxZeroWindow, SceneShowsExactlyWhileTheInboxIsEmptyInMailMode) {
  EXPECT_TRUE(scene().shown());
  EXPECT_TRUE(scene().isVisible());
  // It covers the list and the reader and leaves the sidebar in sight.
  EXPECT_EQ(scene().geometry().left(), window->listView()->parentWidget()->geometry().left());
  // A QRect's right edge is its left plus its width less one, hence the 1 here and in the day
  // panel check below.
  EXPECT_EQ(scene().geometry().right(), window->centralWidget()->width() - 1);

  // `set` makes a single change to the plain empty inbox and `shown` is the outcome expected after
  // it.
  struct Case {
    const char* name;
    std::function<void()> set;
    bool shown;
  };
  const Case cases[] = {
      {"an inbox folder", [&] { model().list().setSource(ListSource::mailbox(20, "INBOX")); },
       true},
      {"another folder", [&] { model().list().setSource(ListSource::mailbox(14, "Work")); }, false},
      {"starred", [&] { model().list().setSource(ListSource::starred()); }, false},
      {"a search", [&] { model().list().setSearch("lunch"); }, false},
      {"a draft open", [&] { model().composer().setCompose(client::ComposeData{}); }, false},
      {"calendar mode", [&] { model().setMode(app::AppMode::calendar); }, false},
      {"an inbox not yet downloaded", [&] { unsynced({10}); }, false},
  };
  for (const auto& c : cases) {
    c.set();
    settle();
    // `shown()` tells where the scene is heading, so the result holds even while the fade is still
    // running.
    EXPECT_EQ(scene().shown(), c.shown) << c.name;
    // Back to the plain empty inbox.
    model().list().setSource(ListSource::unifiedInbox());
    model().list().setSearch("");
    model().composer().setCompose(std::nullopt);
    // All the things a case may have touched are put back, not just the one it changed, so the
    // cases do not depend on their order.
    model().setMode(app::AppMode::mail);
    unsynced({});
    settle();
    // Stops the test if the way back failed, since the cases after it would start from the wrong
    // state.
    ASSERT_TRUE(scene().shown()) << c.name;
  }

  // The palette opens over the scene, and stays over it when the overlays are placed again.
  model().palette.set(app::PaletteMode::commands);
  settle();
  model().show(app::Toast{app::newUuid(), "Archived", std::nullopt, std::nullopt});
  settle();
  QWidget* palette = window->paletteView();
  // `childAt()` gives the innermost widget on top at that point. That may be a part of the palette
  // and not the palette itself, so both answers are accepted below.
  QWidget* top = window->centralWidget()->childAt(palette->geometry().center());
  ASSERT_TRUE(palette->isVisible());
  EXPECT_TRUE(top == palette || palette->isAncestorOf(top))
      << (top ? top->metaObject()->className() : "none") << " at "
      << palette->geometry().center().x() << "," << palette->geometry().center().y();
  model().palette.set(std::nullopt);
  settle();

  // With the day panel the scene stops short of it.
  model().setShowsDayPanel(true);
  settle();
  // The day panel takes 300 points from the right edge.
  EXPECT_EQ(scene().geometry().right(), window->centralWidget()->width() - 1 - 300);
  model().setShowsDayPanel(false);

  // Mail arrives: the list reloads and the scene goes.
  core->list = {1, 2};
  // Changing the core's list alone shows nothing; the event makes the model load it again.
  model().handle(client::CoreEvent{client::CoreEvent::ListsChanged{}});
  settle();
  EXPECT_FALSE(scene().shown());
  // The scene stays visible until its fade out is over, and only the end of the fade hides the
  // widget.
  scene().finishFades();
  EXPECT_FALSE(scene().isVisible());
  // The list now has mail, so its own empty state must not take the scene's place.
  EXPECT_FALSE(emptyList().isVisible());
}

// Steps through a whole day without touching the scene, so each change has to come from the
// refresh the scene booked for itself.
TEST_F(InboxZeroWindow, LineFollowsTheHourOnTheModelsClock) {
  // Virtual time starts at 08:00 UTC; the fixture's zone is an hour east, so 09:00 here.
  const char* const dawn = "Nothing waiting. A quiet start to the day.";
  const char* const day = "Nothing waiting. Go do something else.";
  const char* const dusk = "Nothing waiting. Enjoy your evening.";
  const char* const night = "Nothing waiting. Time to rest.";
  // Indexed by the local hour, 0 to 23, to pin both ends of each period.
  const char* const expected[24] = {night, night, night, night, night, dawn,  dawn,  dawn,
                                    dawn,  day,   day,   day,   day,   day,   day,   day,
                                    day,   dusk,  dusk,  dusk,  dusk,  night, night, night};
  const app::Scenery& scenery = theme->tokens().scenery;
  for (int step = 0; step < 24; ++step) {
    // Starts at 9 and wraps past midnight: step 15 is hour 0 and the last step, 23, is hour 8.
    const int hour = (9 + step) % 24;
    EXPECT_EQ(scene().sky().line, expected[hour]) << "at " << hour << ":00";
    EXPECT_EQ(scene().sky().stars, expected[hour] == night) << "at " << hour << ":00";
    // Compares the whole sky, colours included, so a right line over the wrong colours would still
    // fail.
    EXPECT_EQ(scene().sky(), Sky::at(hour, scenery)) << "at " << hour << ":00";
    // A minute before the next hour nothing has changed; on the hour it has.
    time.advance(std::chrono::minutes(59));
    settle();
    EXPECT_EQ(scene().sky().line, expected[hour]) << "at " << hour << ":59";
    // The last minute brings the clock exactly to the hour. A booking that came late, even by a
    // second, would fail the next round.
    time.advance(std::chrono::minutes(1));
    settle();
  }
}

// An expected 12 means the setting was passed over and the clock used; the other numbers come from
// the setting.
TEST_F(InboxZeroWindow, SkyHourSettingOverridesTheClockOnlyWithAWholeNumber) {
  struct Case {
    platform::DefaultValue value;
    int64_t hour;
  };
  // A whole number of days since 1970 plus 12 hours, which is 12:00 UTC and differs from each hour
  // set below.
  const auto noon = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000 + 12));
  // Besides plain numbers this covers both signs, a number beyond the day that must come back
  // unclamped, and text that starts like a number or holds none. The final 2.5 is stored as a
  // decimal, neither an integer nor text.
  const Case cases[] = {
      {std::string("7"), 7}, {std::string("+17"), 17}, {std::string("-3"), -3},
      {int64_t{25}, 25},     {std::string("2.5"), 12}, {std::string("dawn"), 12},
      {std::string(""), 12}, {std::string("++4"), 12}, {2.5, 12},
  };
  for (const auto& c : cases) {
    platform::MemoryDefaults settings;
    settings.set("VorelSkyHour", c.value);
    EXPECT_EQ(Sky::hour(noon, 0, settings), c.hour) << c.hour;
  }
  platform::MemoryDefaults none;
  // Thirteen hours before noon is 23:00 on the day before, so the offset has to carry across
  // midnight.
  EXPECT_EQ(Sky::hour(noon, -13 * 3600, none), 23);
  // Hours out of range are night.
  const auto& scenery = theme->tokens().scenery;
  // Tries both sides of the valid range, including 24, the first hour past its end.
  for (const int64_t hour : {-3, 24, 25, 100})
    EXPECT_EQ(Sky::at(hour, scenery).line, "Nothing waiting. Time to rest.") << hour;
}

// Clicks the real button, then follows the bolt's timer through hiding, showing again and both
// settings of reduced motion.
TEST_F(InboxZeroWindow, ComposeButtonStartsANewMessageAndMotionStopsWhenHiddenOrUnwanted) {
  ASSERT_TRUE(scene().composeButton()->isVisible());
  EXPECT_EQ(scene().composeButton()->accessibleName(), "Write something");
  const QPoint middle = scene().composeButton()->rect().center();
  // The events go straight to the button, so neither the window's place on screen nor its focus
  // matters. Press and release share one point inside it, which makes them a click.
  QMouseEvent down(QEvent::MouseButtonPress, middle, scene().composeButton()->mapToGlobal(middle),
                   Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // On release the list of buttons still held is empty, as it is with a real mouse.
  QMouseEvent up(QEvent::MouseButtonRelease, middle, scene().composeButton()->mapToGlobal(middle),
                 Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(scene().composeButton(), &down);
  QCoreApplication::sendEvent(scene().composeButton(), &up);
  settle();
  EXPECT_EQ(core->composed, 1);
  EXPECT_TRUE(model().composer().compose().get().has_value());
  // A draft open is no inbox zero.
  EXPECT_FALSE(scene().shown());
  // The bolt keeps moving during the fade out. Ending the fade hides the scene, and the hide event
  // is what stops the timer.
  scene().finishFades();
  EXPECT_FALSE(scene().animating());

  model().composer().setCompose(std::nullopt);
  settle();
  scene().finishFades();
  // Set outright, because the machine running the test may have animations turned off.
  scene().setReduceMotion(false);
  EXPECT_TRUE(scene().animating());
  scene().setReduceMotion(true);
  EXPECT_FALSE(scene().animating());
}

// Turning animations off on the desktop while the app runs stills the bolt, and turning them on
// again sets it moving: the switch is followed, not read once.
TEST_F(InboxZeroWindow, TheBoltFollowsTheDesktopsAnimationsSwitchWhileRunning) {
  // The schema is looked up first because `g_settings_new()` ends the whole program when it is not
  // installed; this way the test fails with a message.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  ASSERT_TRUE(source);
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  ASSERT_TRUE(schema) << "gsettings-desktop-schemas is needed";
  // The lookup returned a reference of our own. It was needed only to prove that the schema
  // exists.
  g_settings_schema_unref(schema);
  GSettings* desktop = g_settings_new("org.gnome.desktop.interface");
  g_settings_set_boolean(desktop, "enable-animations", TRUE);
  // Starts from motion allowed whatever was in force before, so the change seen below comes from
  // the desktop's switch.
  setReducedMotion(false);
  settle();
  scene().finishFades();
  ASSERT_TRUE(scene().shown());
  EXPECT_TRUE(scene().animating());

  g_settings_set_boolean(desktop, "enable-animations", FALSE);
  settle();
  // Checked apart from the bolt, so a failure shows whether the switch went unnoticed or the scene
  // did not react to it.
  EXPECT_TRUE(reducedMotion());
  EXPECT_FALSE(scene().animating());
  g_settings_set_boolean(desktop, "enable-animations", TRUE);
  settle();
  EXPECT_FALSE(reducedMotion());
  EXPECT_TRUE(scene().animating());
  g_object_unref(desktop);
}

// Sets up each reason for an empty list and checks the text twice: from the function alone and
// from the widget on screen.
TEST_F(InboxZeroWindow, EmptyListSaysWhyTheListIsEmpty) {
  struct Case {
    const char* name;
    ListSource source;
    std::set<int64_t> unsynced;
    std::set<int64_t> syncing;
    std::string search;
    bool request;
    EmptyListTexts texts;
  };
  // Used when no account that is syncing owns the missing folder; the other text needs one that
  // does.
  const std::string notYet = "Vorel hasn't downloaded this folder yet. It starts on the next sync.";
  const std::string next =
      "Vorel is downloading this folder next. Mail shows up here as it arrives.";
  // The unified inbox counts as downloading when just one account's inbox is missing, 10 or 20.
  // All mail and starred ignore missing folders, and a search is quoted with its spaces kept.
  const Case cases[] = {
      {"new inbox",
       ListSource::unifiedInbox(),
       {10},
       {},
       "",
       false,
       {true, "Downloading Inbox…", notYet}},
      {"new inbox, syncing",
       ListSource::unifiedInbox(),
       {20},
       {2},
       "",
       false,
       {true, "Downloading Inbox…", next}},
      {"role", ListSource::role("sent"), {11}, {}, "", false, {true, "Downloading Sent…", notYet}},
      {"folder",
       ListSource::mailbox(14, "Work"),
       {14},
       {1},
       "",
       false,
       {true, "Downloading Work…", next}},
      {"all mail never downloads",
       ListSource::allMail(),
       {10, 20},
       {},
       "",
       false,
       {false, "No conversations", ""}},
      {"starred never downloads",
       ListSource::starred(),
       {10, 20},
       {},
       "",
       false,
       {false, "No conversations", ""}},
      {"downloaded folder",
       ListSource::mailbox(14, "Work"),
       {},
       {},
       "",
       false,
       {false, "No conversations", ""}},
      {"search, untrimmed",
       ListSource::allMail(),
       {},
       {},
       " lunch  ",
       false,
       {false, "Nothing matches “ lunch  ”", ""}},
      {"request",
       ListSource::allMail(),
       {},
       {},
       "mail from ann about lunch",
       true,
       {false, "Nothing matches “mail from ann about lunch”",
        "Press Ctrl+J in the search field to search with AI."}},
  };
  for (const auto& c : cases) {
    model().list().setSource(c.source);
    model().list().setSearch(c.search);
    model().list().syncing.set(c.syncing);
    // Comes last because it reloads the accounts and settles, so the source, search and syncing
    // set above take effect together.
    unsynced(c.unsynced);
    EXPECT_EQ(emptyListTexts(model(), c.request), c.texts) << c.name;
    // The request flag is passed by hand to the function, while the widget decides it for itself.
    // With no AI provider set up in this test, its texts are compared only where the flag is
    // false.
    if (!c.request) {
      EXPECT_EQ(emptyList().texts(), c.texts) << c.name;
    }
    // The list is empty and no scene covers it: its empty state is on screen.
    EXPECT_EQ(emptyList().isVisible(), true) << c.name;
  }
}

// Makes pictures for people to look at and compares nothing: four hours of the scene and three
// empty lists, with the theme switched between light and dark.
TEST_F(InboxZeroWindow, Screenshots) {
  struct Hour {
    int64_t hour;
    const char* name;
  };
  window->resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
  for (const bool dark : {false, true}) {
    theme->setSystemDark(dark);
    for (const Hour& h : {Hour{6, "dawn"}, Hour{12, "day"}, Hour{18, "dusk"}, Hour{23, "night"}}) {
      defaults.set("VorelSkyHour", h.hour);
      // Setting the hour does not repaint anything by itself; `refresh()` reads the setting again.
      scene().refresh();
      shoot(QString("inbox-zero-%1-%2").arg(h.name, dark ? "dark" : "light"));
    }
  }
  // Removed once the scene's pictures are done, so the hour comes from the clock again.
  defaults.remove("VorelSkyHour");
  theme->setSystemDark(false);
  model().list().setSearch("quarterly figures");
  shoot("empty-list-search-light");
  model().list().setSearch("");
  model().list().setSource(ListSource::mailbox(14, "Work"));
  shoot("empty-list-none-light");
  theme->setSystemDark(true);
  // Account 1 is marked as syncing before its folder 14 is marked missing, so the picture shows
  // the text for a download that comes next.
  model().list().syncing.set({1});
  unsynced({14});
  shoot("empty-list-downloading-dark");
}

// Covers how long the failure stays: it replaces the offer, outlasts the toast and gives way when
// the search text changes.
TEST_F(InboxZeroWindow, AFailedAiSearchStaysInTheListUntilTheSearchChanges) {
  core->ai.provider = client::AiProvider::openAi;
  // The provider was changed in the core, and the model learns of it only by reading the settings
  // again.
  model().ai().reloadAI();
  model().list().setSource(ListSource::allMail());
  model().list().setSearch("mail from ann about lunch");
  settle();
  const std::string offer = "Press Ctrl+J in the search field to search with AI.";
  // Without the offer the AI search would not be available and the checks on its failure would
  // mean nothing, so the test stops here.
  ASSERT_EQ(emptyList().texts().detail, offer);
  model().ai().searchWithAI();
  settle();
  const std::string failure =
      "Searching with AI didn't work: OpenAI had a problem answering (500). Try again in a "
      "minute.";
  EXPECT_EQ(emptyList().texts().detail, failure);
  EXPECT_TRUE(emptyList().isVisible());
  // The toast has come and gone; the list still says what happened.
  time.advance(std::chrono::seconds(10));
  settle();
  EXPECT_EQ(emptyList().texts().detail, failure);
  for (const bool dark : {false, true}) {
    theme->setSystemDark(dark);
    shoot(QString("empty-list-ai-search-failed-%1").arg(dark ? "dark" : "light"));
  }
  theme->setSystemDark(false);
  // A single different word is enough. The failure belongs to the old text, and the new one earns
  // a fresh offer.
  model().list().setSearch("mail from ann about dinner");
  settle();
  EXPECT_EQ(emptyList().texts().detail, offer);
}

// Typed into the search field of a unified inbox whose inbox has never been downloaded: the
// field offers AI search with this desktop's key, and a failed AI search says so in the list.
TEST_F(InboxZeroWindow, AnAiSearchFailureShowsWhileAnInboxIsStillToCome) {
  core->ai.provider = client::AiProvider::openAi;
  model().ai().reloadAI();
  unsynced({10});
  // A field has keyboard focus only in the active window, and a test run may have no window
  // manager to activate it.
  QApplication::setActiveWindow(window.get());
  QLineEdit* field = window->searchField()->edit();
  QTest::mouseClick(field, Qt::LeftButton);
  settle();
  // Key presses on a field without focus would not follow the path a user takes, so the test stops
  // here if the click did not focus it.
  ASSERT_TRUE(field->hasFocus());
  QTest::keyClicks(field, "mail from ann about lunch");
  settle();
  EXPECT_EQ(window->searchField()->cap(), "Ctrl+J");
  model().ai().searchWithAI();
  settle();
  EXPECT_EQ(emptyList().texts().title, "Downloading Inbox…");
  // The two messages are joined by a line break with the download first, so the failure does not
  // hide why the folder is empty.
  EXPECT_EQ(emptyList().texts().detail,
            "Vorel hasn't downloaded this folder yet. It starts on the next sync.\n"
            "Searching with AI didn't work: OpenAI had a problem answering (500). Try again in a "
            "minute.");
  EXPECT_TRUE(emptyList().isVisible());
  for (const bool dark : {false, true}) {
    theme->setSystemDark(dark);
    shoot(QString("empty-list-downloading-ai-failed-%1").arg(dark ? "dark" : "light"));
  }
}

// The shortcut sheet in a short window: all of it on screen, scrolled when it must be.
TEST_F(InboxZeroWindow, HelpSheetFitsAShortWindow) {
  struct Case {
    QSize window;
    const char* shot;
  };
  // The two shorter windows get a picture; the tall one has a null name and is only measured.
  for (const Case& c :
       {Case{{1140, 720}, "help-sheet-1140x720-light"},
        Case{{1140, 600}, "help-sheet-1140x600-light"}, Case{{1440, 900}, nullptr}}) {
    window->resize(c.window);
    model().showsHelp.set(true);
    settle();
    HelpSheet* sheet = window->helpSheet();
    ASSERT_TRUE(sheet->isVisible());
    // The panel is given in the sheet's own coordinates. Adding the sheet's position makes it
    // comparable with the central widget's height.
    const QRect panel = sheet->panel().toRect().translated(sheet->pos());
    EXPECT_GE(panel.top(), 0) << c.window.height();
    EXPECT_LE(panel.bottom(), window->centralWidget()->height()) << c.window.height();
    // Checks that belong to one size: two columns at 900, and no scrolling at 720. At 600 the
    // sheet may scroll, so only its edges are checked.
    if (c.window.height() == 900) {
      EXPECT_EQ(sheet->columns(), 2);
    }
    if (c.window.height() == 720) {
      EXPECT_EQ(sheet->scrollRange(), 0);
    }
    if (c.shot) shoot(c.shot);
    // Closed after each size, so the next one opens the sheet anew in the resized window.
    model().showsHelp.set(false);
    settle();
  }
}

}  // namespace
}  // namespace vorel::views
