/*
 * Sends key presses through a KeyRouter and a ListKeys over an app model, then compares the
 * resulting log with the expected text. The fake core logs the actions it is asked to perform,
 * observers log changes to the model, and the router's handler logs the moves and opens that
 * ListKeys hands back. These all write to one shared log, so a check covers the order of effects
 * as well as the effects. A pending prefix, a search or an open palette would carry over from one
 * press to the next, so each table row starts from fresh().
 */
#include "app/state/shell/commands/key_router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

using std::chrono::milliseconds;

// Logs what reaches the core, in the words of the checks below.
class RouterCore : public testing::QuietCore {
 public:
  // Two sections let the tests tell Tab from Shift-Tab: with none chosen, Tab lands on "News" and
  // Shift-Tab wraps to "Later". With one section both would land on the same name.
  std::vector<client::SectionInfo> sections() override {
    return {{1, "News", "from:news"}, {2, "Later", "is:later"}};
  }
  // Turns the call into one line, the action's name and then the ids, so archiving the selected
  // thread gives "perform archive 7". The result is fixed and does not depend on the ids.
  std::vector<int64_t> perform(client::ThreadAction action, std::vector<int64_t> ids,
                               client::ListContext) override {
    // The variant's index picks the name, so this table must keep the order of ThreadAction's
    // alternatives and hold a name for each one a test can reach.
    static const char* names[] = {"archive", "trash",  "markRead", "markUnread",  "flag",
                                  "unflag",  "moveTo", "addLabel", "removeLabel", "snooze"};
    std::string line = std::string("perform ") + names[action.value.index()];
    for (auto id : ids) line += " " + std::to_string(id);
    log->push_back(line);
    return {1};
  }
  // Shared, so the fixture can keep hold of the same lines after handing the core to the model.
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
};

// A main window's keys wired as the views wire them: the router, the list's handler over the
// model, and what the list does with the effects it is handed back.
class KeyRouterRules : public testing::AppFixture {
 protected:
  // Serves the tests without a table; the table tests call fresh() again for each row.
  void SetUp() override { fresh(); }

  // The order matters: the model has to be started before ListKeys and the observers can attach to
  // it, and the observers come last, so they are attached only once the setup is done.
  void fresh() {
    auto core = std::make_shared<RouterCore>();
    log = core->log;
    start(core);
    // The thread that commands act on, hence the 7 in "perform archive 7".
    model().list().selectedThreadID.set(7);
    // ListKeys keeps a reference to its model, so it is made anew after start(). The new one also
    // has no pending prefix.
    keys = std::make_unique<ListKeys>(model());
    // Assigning a new router drops both handlers, including a calendar handler set by a test.
    router = KeyRouter();
    // ListKeys only asks for these three effects and leaves the list to carry them out, so they
    // are logged here. A plain "consumed" adds no line: either its command logs through the core
    // or an observer, or nothing happened, as with a pending "g".
    router.setHandler([this](const KeyPress& press) {
      const auto effect = keys->handle(press);
      if (effect == ListKeys::Effect::moveNext) log->push_back("moveNext");
      if (effect == ListKeys::Effect::movePrevious) log->push_back("movePrevious");
      if (effect == ListKeys::Effect::openSelected) log->push_back("openSelected");
      return effect != ListKeys::Effect::pass;
    });
    // Without this, each call would add another set of connections to those of the call before.
    watches.clear();
    watches.push_back(model().list().source().observe(
        [this] { log->push_back("source " + model().list().source()->query()); }));
    watches.push_back(model().list().search().observe(
        [this] { log->push_back("search \"" + model().list().search().get() + "\""); }));
    // The section is optional, so leaving all sections logs "none" instead of reading a name that
    // is not there.
    watches.push_back(model().list().section().observe([this] {
      log->push_back("section " + (model().list().section().get()
                                       ? model().list().section()->value().name
                                       : std::string("none")));
    }));
    watches.push_back(model().showsHelp.observe(
        [this] { log->push_back(model().showsHelp.get() ? "help on" : "help off"); }));
    // Only the fact that a request was made is logged, not its value.
    watches.push_back(
        model().focusSearchRequest.observe([this] { log->push_back("search focus"); }));
    watches.push_back(model().palette.observe(
        [this] { log->push_back(model().palette.get() ? "palette open" : "palette closed"); }));
  }

  // Joins the lines in the order they came, so "palette closed; help off" also fixes which came
  // first. An empty log gives "", which the tables use for no effect.
  std::string logged() const {
    std::string out;
    for (const auto& line : *log) out += (out.empty() ? "" : "; ") + line;
    return out;
  }

  // Works on its own copy of the press and leaves shift as typed() or named() set it.
  static KeyPress with(KeyPress press, bool ctrl, bool meta, bool alt = false) {
    press.ctrl = ctrl;
    press.meta = meta;
    press.alt = alt;
    return press;
  }

  std::shared_ptr<std::vector<std::string>> log;
  std::unique_ptr<ListKeys> keys;
  KeyRouter router;
  // Declared last and so destroyed first, before the log, the handler and the router.
  std::vector<platform::Signal::Connection> watches;
};

// Runs the same few keys under different focuses and modifiers. The text decides, not the physical
// key: "#" is looked up as typed, and "E" is lowered to "e" before the lookup. Ctrl, Meta and the
// search and compose focuses are turned away by the router itself, while Alt is checked by neither
// class.
TEST_F(KeyRouterRules, WhatEachKeyDoesByFocus) {
  using K = KeyPress;
  struct Case {
    const char* name;
    KeyFocus focus;
    std::vector<KeyPress> presses;
    bool consumed;  // the last press
    // The whole log after all presses, so a stray effect of an earlier press fails the row too.
    std::string effect;
  };
  const std::vector<Case> cases = {
      {"e in the list archives", KeyFocus::list, {K::typed("e")}, true, "perform archive 7"},
      {"e in the reader archives", KeyFocus::reader, {K::typed("e")}, true, "perform archive 7"},
      {"e in the search field is typed", KeyFocus::search, {K::typed("e")}, false, ""},
      {"e anywhere in compose stays there", KeyFocus::compose, {K::typed("e")}, false, ""},
      {"Ctrl-J is the menu's", KeyFocus::list, {with(K::typed("j"), true, false)}, false, ""},
      {"Meta-A is never routed", KeyFocus::reader, {with(K::typed("a"), false, true)}, false, ""},
      {"Shift-3 types # and trashes",
       KeyFocus::list,
       {K::typed("#", true)},
       true,
       "perform trash 7"},
      {"Shift-E acts as e", KeyFocus::list, {K::typed("E", true)}, true, "perform archive 7"},
      {"Alt does not stop routing",
       KeyFocus::list,
       {with(K::typed("e"), false, false, true)},
       true,
       "perform archive 7"},
      {"j moves down", KeyFocus::list, {K::typed("j")}, true, "moveNext"},
      {"k in the reader moves up", KeyFocus::reader, {K::typed("k")}, true, "movePrevious"},
      {"Return opens", KeyFocus::list, {K::named(Key::returnKey)}, true, "openSelected"},
      {"keypad Enter opens", KeyFocus::reader, {K::named(Key::keypadEnter)}, true, "openSelected"},
      {"Return in the search field is the field's",
       KeyFocus::search,
       {K::named(Key::returnKey)},
       false,
       ""},
      {"Tab goes to the next section", KeyFocus::list, {K::named(Key::tab)}, true, "section News"},
      {"Shift-Tab goes back, wrapping",
       KeyFocus::list,
       {K::named(Key::tab, true)},
       true,
       "section Later"},
      {"? shows the shortcuts", KeyFocus::list, {K::typed("?", true)}, true, "help on"},
      {"/ focuses search", KeyFocus::reader, {K::typed("/")}, true, "search focus"},
      {"a key of no command goes on", KeyFocus::list, {K::typed("x")}, false, ""},
      {"the arrows are the list's own", KeyFocus::list, {K::named(Key::down)}, false, ""},
      {"Escape with nothing open goes on", KeyFocus::list, {K::named(Key::escape)}, false, ""},
      {"g then t goes to Sent",
       KeyFocus::list,
       {K::typed("g"), K::typed("t")},
       true,
       "source in:sent"},
      {"g then a key of no pair is swallowed",
       KeyFocus::list,
       {K::typed("g"), K::typed("x")},
       true,
       ""},
      {"g in the search field is typed",
       KeyFocus::search,
       {K::typed("g"), K::typed("t")},
       false,
       ""},
  };
  for (const auto& c : cases) {
    fresh();
    bool consumed = false;
    // Each press overwrites the answer, leaving the last one's. For "g" then "x" that is true
    // although nothing ran: "x" used up the prefix and was swallowed.
    for (const auto& press : c.presses) consumed = router.route(press, KeyTarget::focus(c.focus));
    EXPECT_EQ(consumed, c.consumed) << c.name;
    EXPECT_EQ(logged(), c.effect) << c.name;
  }
}

// Escape is consumed only while there is a search to leave. After "g" then "t" only the source
// changes; a cleared search would add a "search" line and fail the row.
TEST_F(KeyRouterRules, KeysThatLeaveASearchGoToAListOrPageTheReader) {
  using K = KeyPress;
  struct Case {
    const char* name;
    std::string search;  // typed before the keys
    std::vector<KeyPress> presses;
    bool consumed;  // the last press
    std::string effect;
  };
  const std::vector<Case> cases = {
      {"Escape leaves a search", "invoice", {K::named(Key::escape)}, true, "search \"\""},
      {"Escape without a search goes on", "", {K::named(Key::escape)}, false, ""},
      // The go-to keys change the list searched; the search stays.
      {"g then i over the inbox keeps the search",
       "invoice",
       {K::typed("g"), K::typed("i")},
       true,
       ""},
      {"g then t searches Sent", "invoice", {K::typed("g"), K::typed("t")}, true, "source in:sent"},
      {"Space is not the list's", "", {K::typed(" ")}, false, ""},
      {"nor Shift+Space", "", {K::typed(" ", true)}, false, ""},
  };
  for (const auto& c : cases) {
    fresh();
    model().list().setSearch(c.search);
    // Must follow setSearch, whose own change the observer logs as a "search" line before any key
    // is pressed.
    log->clear();
    bool consumed = false;
    for (const auto& press : c.presses) {
      consumed = router.route(press, KeyTarget::focus(KeyFocus::list));
    }
    EXPECT_EQ(consumed, c.consumed) << c.name;
    EXPECT_EQ(logged(), c.effect) << c.name;
  }
}

// The same "e" archives in the first table, so here only the target can be what stops it.
TEST_F(KeyRouterRules, SheetsAndOtherWindowsKeepTheirKeys) {
  EXPECT_FALSE(router.route(KeyPress::typed("e"), KeyTarget::focus(KeyFocus::list, true)));
  // The defaults describe a main window with no sheet and no text field, so clearing this one flag
  // is the only reason for the refusal.
  KeyTarget settings;
  settings.mainWindow = false;
  EXPECT_FALSE(router.route(KeyPress::typed("e"), settings));
  EXPECT_EQ(logged(), "");
}

// The palette and the help are both open, and ListKeys handles them in one branch, so a single
// Escape closes both, the palette first. Other keys are consumed without effect.
TEST_F(KeyRouterRules, AnOpenPaletteOrSheetTakesEveryKeyAndEscapeClosesIt) {
  const auto list = KeyTarget::focus(KeyFocus::list);
  model().palette.set(PaletteMode::snooze);
  model().showsHelp.set(true);
  // Drops the lines logged by opening the two.
  log->clear();
  EXPECT_TRUE(router.route(KeyPress::typed("e"), list));
  EXPECT_EQ(logged(), "");
  EXPECT_TRUE(router.route(KeyPress::named(Key::escape), list));
  EXPECT_EQ(logged(), "palette closed; help off");
}

// The wait is 1500 ms from the first key, measured on the fixture's clock, so no real time passes.
// At 1400 ms "e" completes "g e" and goes to the archive; at 1600 ms the prefix is dropped and "e"
// runs by itself.
TEST_F(KeyRouterRules, APrefixWaitsOneAndAHalfSeconds) {
  const auto list = KeyTarget::focus(KeyFocus::list);
  router.route(KeyPress::typed("g"), list);
  time.advance(milliseconds(1400));
  router.route(KeyPress::typed("e"), list);
  EXPECT_EQ(logged(), "source in:archive");

  log->clear();
  router.route(KeyPress::typed("g"), list);
  time.advance(milliseconds(1600));
  router.route(KeyPress::typed("e"), list);  // the prefix is gone: e alone
  EXPECT_EQ(logged(), "perform archive 7");
}

TEST_F(KeyRouterRules, TheCalendarIsAskedFirst) {
  const auto list = KeyTarget::focus(KeyFocus::list);
  bool calendarTakes = true;
  int asked = 0;
  // Captures locals by reference while the router outlives them, so no key may be routed once this
  // test's body has ended.
  router.setCalendarHandler([&](const KeyPress&) {
    ++asked;
    return calendarTakes;
  });
  EXPECT_TRUE(router.route(KeyPress::typed("e"), list));
  EXPECT_EQ(logged(), "");  // the list never saw it
  calendarTakes = false;
  // A calendar that declines lets the same press go on to the list, so the answer is still true,
  // now from the list's handler.
  EXPECT_TRUE(router.route(KeyPress::typed("e"), list));
  EXPECT_EQ(logged(), "perform archive 7");
  // Asked once for each press, whether it took the key or not.
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace vorel::app
