/*
 * Checks the command tables by calling their lookup functions directly, then checks AppModel::run
 * on a whole model. For the second part a fake core writes each call it gets into a list of
 * strings, and a case compares that list and the toast with what it expects. Each dispatch test
 * starts with fresh(), which puts a new core and a new model in place, then sets list or reader
 * state, runs commands and, where work may be queued, lets the test clock run until idle. Answers
 * from the fake core come at once, inside the call, so no case depends on real time or a real
 * mailbox.
 */
#include "app/state/shell/commands/commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/state/compose/compose_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/commands/key_router.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

using client::Outcome;

// The key "e" appears twice because only the prefix tells its two commands apart: alone it
// archives, after "g" it goes to the archive. The rows for "E" and "x" after "g" fix that forKey
// neither folds case nor falls back to the key without its prefix.
TEST(CommandTable, TypedKeysFindTheirCommands) {
  struct Case {
    const char* key;
    std::optional<std::string_view> after;
    std::optional<Command> expected;
  };
  const Case cases[] = {
      {"j", std::nullopt, Command::next},
      {"g", std::nullopt, std::nullopt},  // a prefix alone is no command
      {"i", "g", Command::goInbox},
      {"x", "g", std::nullopt},
      {"e", std::nullopt, Command::archive},
      {"e", "g", Command::goArchive},
      {"#", std::nullopt, Command::trash},
      {"?", std::nullopt, Command::help},
      {"!", std::nullopt, Command::toggleVIP},
      {"E", std::nullopt, std::nullopt},   // the caller lowercases
      {"↩", std::nullopt, Command::open},  // display keys match only as written
      {"⌘U", std::nullopt, Command::unsubscribe},
      {"u", std::nullopt, Command::toggleRead},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forKey(c.key, c.after), c.expected) << c.key << " after " << c.after.value_or("-");
  }
}

TEST(CommandTable, NamesAreExactAndKeysUnique) {
  EXPECT_EQ(commandNamed("toggleVIP"), Command::toggleVIP);
  EXPECT_EQ(commandNamed("ToggleVIP"), std::nullopt);
  std::set<std::string_view> seen;
  for (Command c : allCommands) {
    // The round trip also proves the names unique: commandNamed returns the first match, so a
    // repeated name would give back the earlier command and fail for the later one.
    EXPECT_EQ(commandNamed(text(c)), c);
    // insert() reports false for a text already in the set. A repeated keys text has to fail here
    // because forKey would only ever reach the first of the two commands.
    EXPECT_TRUE(seen.insert(keys(c)).second) << keys(c);
    // A title ends in an ellipsis exactly where a further choice follows.
    const bool choice = c == Command::snooze || c == Command::move || c == Command::label ||
                        c == Command::saveAttachments || c == Command::propose;
    // The ellipsis is the single character "…"; a title ending in three full stops counts as
    // having none.
    EXPECT_EQ(title(c).ends_with("…"), choice) << text(c);
  }
  EXPECT_EQ(calendarCommandNamed("workWeek"), CalendarCommand::workWeek);
  // The escape is an en dash, so a plain hyphen in the table would fail.
  EXPECT_EQ(keys(CalendarCommand::toggleCalendar), "1\u20139");
}

TEST(CommandTable, CalendarKeysMatchByKeyFirstThenByLetter) {
  // Sets the digit and the typed text apart from each other, to show that the digit alone decides.
  // With shift the text is always "#", whatever `d` is, which suits the 3 used in this test;
  // another digit would need its own character.
  auto digitKey = [](int d, bool shift, bool ctrl) {
    KeyPress p = KeyPress::typed(shift ? "#" : std::to_string(d), shift);
    p.topRowDigit = d;
    p.ctrl = ctrl;
    return p;
  };
  // "x" is the letter for workWeek, so a result of move shows that the arrow is recognised before
  // any text is read.
  KeyPress downWithText = KeyPress::named(Key::down);
  downWithText.text = "x";
  struct Case {
    const char* name;
    KeyPress press;
    std::optional<CalendarCommand> expected;
  };
  const Case cases[] = {
      {"down arrow, whatever it types", downWithText, CalendarCommand::move},
      {"keypad enter", KeyPress::named(Key::keypadEnter), CalendarCommand::open},
      {"escape", KeyPress::named(Key::escape), CalendarCommand::close},
      {"top-row 3", digitKey(3, false, false), CalendarCommand::toggleCalendar},
      {"top-row 3 with shift", digitKey(3, true, false), CalendarCommand::toggleCalendar},
      {"top-row 3 with ctrl", digitKey(3, false, true), CalendarCommand::toggleCalendar},
      {"keypad 3", KeyPress::typed("3"), std::nullopt},
      {"shift-c", KeyPress::typed("C", true), CalendarCommand::dayPanel},
      {"c alone", KeyPress::typed("c"), std::nullopt},
      {"shift-t", KeyPress::typed("T", true), CalendarCommand::today},
      {"w", KeyPress::typed("w"), CalendarCommand::week},
      {"no characters", KeyPress::typed(""), std::nullopt},
      {"two characters", KeyPress::typed("tt"), std::nullopt},
      {"a menu shortcut's text", KeyPress::typed("⌘1"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(calendarCommandForKey(c.press), c.expected) << c.name;
  // Shift and ctrl leave the digit as it is, so a caller that gives them a meaning has to look at
  // the modifiers itself.
  EXPECT_EQ(digit(digitKey(3, true, true)), 3);

  // Both ends of the accepted range are checked, 10 giving 1 and 18 giving 9, and then 19, the
  // first value past it.
  EXPECT_EQ(topRowDigit(10), 1);
  EXPECT_EQ(topRowDigit(18), 9);
  EXPECT_EQ(topRowDigit(19), std::nullopt);  // 0
  EXPECT_EQ(topRowDigit(87), std::nullopt);  // keypad 1
}

// ---- Dispatch.

using testing::actionName;

// The comma goes in front of every id but the first, which is known by `out` still being empty:
// {7, 8} gives "[7,8]" and an empty list gives "[]".
std::string joined(const std::vector<int64_t>& ids) {
  std::string out;
  for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return "[" + out + "]";
}

// Records the calls that commands lead to, in order.
class DispatchCore : public testing::QuietCore {
 public:
  // Writes down the ids in the order received, so a case also fixes the order in which the
  // selection is passed. No expectation in these tests reads the 41.
  std::vector<int64_t> perform(client::ThreadAction action, std::vector<int64_t> ids,
                               client::ListContext) override {
    calls.push_back("perform " + actionName(action) + " " + joined(ids));
    return {41};
  }
  void undo(std::vector<int64_t> tokens) override { calls.push_back("undo " + joined(tokens)); }
  // The subject "blank" differs from the "Re: hello" of replyCompose, which lets a test tell from
  // the open draft which of the two calls produced it.
  client::ComposeData newCompose() override {
    calls.push_back("newCompose");
    client::ComposeData draft;
    draft.subject = "blank";
    return draft;
  }
  // The mode is recorded as its number, so the expected strings end in 1 for reply, 2 for reply
  // all and 3 for forward; renumbering ReplyMode means changing those strings. `done` runs before
  // this method returns.
  void replyCompose(int64_t thread, client::ReplyMode mode, int32_t,
                    std::function<void(Outcome<client::ComposeData>)> done) override {
    calls.push_back("replyCompose " + std::to_string(thread) + " " +
                    std::to_string(static_cast<int>(mode)));
    client::ComposeData draft;
    draft.subject = "Re: hello";
    done(draft);
  }
  std::vector<client::LabelChoice> threadLabels(int64_t thread) override {
    calls.push_back("threadLabels " + std::to_string(thread));
    return {};
  }
  // No sender is a VIP to begin with, so toggleVIP can only turn the mark on in these tests.
  bool isVip(std::string) override { return false; }
  // Records the first address only; at() throws on an empty list, so a call without addresses
  // fails the test instead of reading past the end.
  void setVips(std::vector<std::string> addresses, bool vip) override {
    calls.push_back("setVips " + addresses.at(0) + (vip ? " true" : " false"));
  }
  // Answers that the conversation is not a mailing list, which leads to the "no unsubscribe link"
  // toast and to no archive call after it.
  void unsubscribe(int64_t thread,
                   std::function<void(Outcome<client::UnsubscribeResult>)> done) override {
    calls.push_back("unsubscribe " + std::to_string(thread));
    done(client::UnsubscribeResult{client::UnsubscribeResult::NotAList{}});
  }
  // Returns one path inside the chosen folder. The toast's "1 attachment" comes from the length of
  // this list, and its "Downloads" is the last part of the folder's path.
  void saveAttachments(int64_t message, std::string directory,
                       std::function<void(Outcome<std::vector<std::string>>)> done) override {
    calls.push_back("saveAttachments " + std::to_string(message) + " " + directory);
    done(std::vector<std::string>{directory + "/agenda.pdf"});
  }

  std::vector<std::string> calls;
};

class CommandDispatch : public testing::AppFixture {
 protected:
  // The new core is handed over only through `core_`, so that has to be set before
  // AppModel::create runs. The returned reference is good until the next fresh(), which puts
  // another core in its place.
  DispatchCore& fresh() {
    auto core = std::make_shared<DispatchCore>();
    auto env = environment();
    // Stands in for the folder dialog and answers at once, so saving attachments runs through
    // without a user.
    env.chooseFolder = [](auto chosen) { chosen("/home/me/Downloads"); };
    core_ = core;
    model_ = std::move(*AppModel::create(env));
    // Lets the work of starting the model finish first, so that it cannot mix with what a command
    // does later.
    time.runUntilIdle();
    return *core;
  }
  // Only the fields the commands decide by are parameters. The sender is fixed because the VIP
  // case expects this address in both the call and the toast.
  static client::ThreadRow row(int64_t thread, uint32_t unread, bool flagged) {
    client::ThreadRow r;
    r.threadId = thread;
    r.accountId = 1;
    r.fromAddr = "ann@example.com";
    r.unreadCount = unread;
    r.flagged = flagged;
    return r;
  }
};

TEST_F(CommandDispatch, EachCommandReachesItsOperation) {
  using Setup = std::function<void(AppModel&)>;
  const Setup nothing = [](AppModel&) {};
  // One open conversation and a selection of several are separate state in the list; `one` and
  // `two` cover both, since act takes its threads from either.
  const Setup one = [](AppModel& m) { m.list().selectedThreadID.set(7); };
  const Setup two = [](AppModel& m) { m.list().selectedThreads.set({7, 8}); };
  struct Case {
    const char* name;
    Setup setup;
    Command command;
    // The whole list is compared, so an extra call fails a case just as a missing or misplaced one
    // does.
    std::vector<std::string> calls;
    std::string toast;  // "" for none
  };
  const Case cases[] = {
      {"archive the open conversation", one, Command::archive, {"perform archive [7]"}, "Archived"},
      {"trash two",
       two,
       Command::trash,
       {"perform trash [7,8]"},
       "Moved to Trash: 2 conversations"},
      {"archive with nothing selected", nothing, Command::archive, {}, ""},
      {"toggle read without a cursor row marks unread",
       one,
       Command::toggleRead,
       {"perform markUnread [7]"},
       "Marked unread"},
      {"toggle read: the cursor row has unread mail, so the selection is marked read",
       [](AppModel& m) {
         // The cursor is on 8, which has 2 unread messages, yet 7 is marked read along with it:
         // the direction comes from one row, the threads from the selection.
         m.list().selectedThreads.set({7, 8});
         m.list().cursorRow.set(row(8, 2, false));
       },
       Command::toggleRead,
       {"perform markRead [7,8]"},
       "Marked read: 2 conversations"},
      {"toggle read on a read cursor row",
       [](AppModel& m) {
         m.list().selectedThreadID.set(7);
         m.list().cursorRow.set(row(7, 0, false));
       },
       Command::toggleRead,
       {"perform markUnread [7]"},
       "Marked unread"},
      {"star a flagged cursor row",
       [](AppModel& m) {
         m.list().selectedThreadID.set(7);
         m.list().cursorRow.set(row(7, 0, true));
       },
       Command::star,
       {"perform unflag [7]"},
       "Unstarred"},
      {"star an unflagged one",
       [](AppModel& m) {
         m.list().selectedThreadID.set(7);
         m.list().cursorRow.set(row(7, 0, false));
       },
       Command::star,
       {"perform flag [7]"},
       "Starred"},
      {"undo the toast's action",
       [](AppModel& m) {
         // Undo takes its tokens from the toast on screen: 4 and 5 go in here and come out in the
         // recorded call, after which the toast reads "Undone".
         m.show(Toast{"t", "Archived", ToastUndo{ToastUndo::Action{{4, 5}}}, std::nullopt});
       },
       Command::undo,
       {"undo [4,5]"},
       "Undone"},
      {"undo after the toast has gone", nothing, Command::undo, {}, ""},
      {"undo twice",
       [](AppModel& m) {
         // A toast without an undo part is what is left after an undo, so a second undo makes no
         // call and leaves the toast as it was.
         m.show(Toast{"t", "Undone", std::nullopt, std::nullopt});
       },
       Command::undo,
       {},
       "Undone"},
      {"compose", nothing, Command::compose, {"newCompose"}, ""},
      {"reply to the cursor row",
       [](AppModel& m) { m.list().cursorRow.set(row(7, 0, false)); },
       Command::reply,
       {"replyCompose 7 1"},
       ""},
      {"reply all",
       [](AppModel& m) { m.list().cursorRow.set(row(7, 0, false)); },
       Command::replyAll,
       {"replyCompose 7 2"},
       ""},
      {"forward",
       [](AppModel& m) { m.list().cursorRow.set(row(7, 0, false)); },
       Command::forward,
       {"replyCompose 7 3"},
       ""},
      {"label",
       [](AppModel& m) { m.list().cursorRow.set(row(7, 0, false)); },
       Command::label,
       {"threadLabels 7"},
       ""},
      {"VIP",
       [](AppModel& m) { m.list().cursorRow.set(row(7, 0, false)); },
       Command::toggleVIP,
       {"setVips ann@example.com true"},
       "ann@example.com is now a VIP"},
      {"unsubscribe",
       one,
       Command::unsubscribe,
       {"unsubscribe 7"},
       "This conversation has no unsubscribe link"},
      {"save attachments",
       [](AppModel& m) {
         // 5 is a message id and no thread is selected, which shows that the command works from
         // the reader's open conversation and not from the list.
         client::ThreadView view;
         view.filesMessageId = 5;
         m.reader().openThread.set(view);
       },
       Command::saveAttachments,
       {"saveAttachments 5 /home/me/Downloads"},
       "Saved 1 attachment to Downloads"},
      {"save attachments without listed files",
       [](AppModel& m) { m.reader().openThread.set(client::ThreadView{}); },
       Command::saveAttachments,
       {},
       "No attachments in this conversation"},
      {"save attachments with nothing open",
       nothing,
       Command::saveAttachments,
       {},
       "No attachments in this conversation"},
      // Answering invitations and summaries come with later work: nothing happens yet.
      {"decline", one, Command::decline, {}, ""},
      {"summarize", one, Command::summarize, {}, ""},
  };
  for (const auto& c : cases) {
    // A new model for each case keeps calls, selection and toast from carrying over, so the cases
    // can be reordered or removed freely.
    auto& core = fresh();
    c.setup(model());
    model().run(c.command);
    // Queued work has to finish before the comparison. The toast is expected to be still showing
    // after this.
    time.runUntilIdle();
    EXPECT_EQ(core.calls, c.calls) << c.name;
    EXPECT_EQ(model().toast.get() ? model().toast.get()->text : "", c.toast) << c.name;
  }
}

TEST_F(CommandDispatch, ModelStateCommands) {
  auto& core = fresh();
  // The source is set before the observers are attached, so this change is not counted. With all
  // mail shown, nextSection is expected to change none of the watched values.
  model().list().setSource(ListSource::allMail());

  // Commands the list handles itself change nothing.
  int changes = 0;
  // All five observers raise the same counter, so one check of `changes` covers every value
  // watched.
  auto watch = [&](const auto& observed) { return observed.observe([&] { ++changes; }); };
  auto c1 = watch(model().list().source());
  auto c2 = watch(model().palette);
  auto c3 = watch(model().list().listRevision);
  auto c4 = watch(model().showsHelp);
  auto c5 = watch(model().focusSearchRequest);
  for (Command c : {Command::next, Command::previous, Command::open, Command::nextSection}) {
    model().run(c);
  }
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(core.calls.empty());

  model().run(Command::search);
  EXPECT_EQ(model().focusSearchRequest.get(), 1);

  model().run(Command::help);
  EXPECT_TRUE(model().showsHelp.get());
  model().run(Command::help);
  EXPECT_FALSE(model().showsHelp.get());

  // Snooze while the snooze palette is open tells nobody; from another mode it switches.
  model().palette.set(PaletteMode::snooze);
  // Opening the palette the line before has already been counted, so the counter starts again to
  // see the command's effect alone.
  changes = 0;
  model().run(Command::snooze);
  EXPECT_EQ(changes, 0);
  model().palette.set(PaletteMode::move);
  model().run(Command::snooze);
  EXPECT_EQ(model().palette.get(), PaletteMode::snooze);
  model().run(Command::move);
  EXPECT_EQ(model().palette.get(), PaletteMode::move);

  const std::pair<Command, ListSource> places[] = {
      {Command::goInbox, ListSource::unifiedInbox()},
      {Command::goStarred, ListSource::starred()},
      {Command::goSnoozed, ListSource::role("snoozed")},
      {Command::goSent, ListSource::role("sent")},
      {Command::goDrafts, ListSource::role("drafts")},
      {Command::goArchive, ListSource::role("archive")},
  };
  // A search stays: going to a list changes the list it searches.
  model().list().setSearch("invoice");
  // The list is not reset between places, so each command starts from the source the one before it
  // left.
  for (const auto& [command, source] : places) {
    model().run(command);
    EXPECT_EQ(model().list().source().get(), source) << text(command);
    EXPECT_EQ(model().list().search().get(), "invoice") << text(command);
  }
}

// The draft from compose is still open when reply runs, so the second half also shows that the
// reply's draft takes its place. ASSERT_TRUE ends the test when no draft is open, before the next
// line reads through an empty value.
TEST_F(CommandDispatch, ComposeCommandsOpenTheirDraft) {
  fresh();
  model().run(Command::compose);
  ASSERT_TRUE(model().composer().compose().get());
  EXPECT_EQ(model().composer().compose().get()->subject, "blank");

  model().list().cursorRow.set(row(7, 0, false));
  model().run(Command::reply);
  // The reply's draft arrives through a callback, so the queue is run until idle before looking;
  // newCompose returns its draft directly, and the check above needs no such wait.
  time.runUntilIdle();
  ASSERT_TRUE(model().composer().compose().get());
  EXPECT_EQ(model().composer().compose().get()->subject, "Re: hello");
}

}  // namespace
}  // namespace vorel::app
