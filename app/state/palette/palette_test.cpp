/*
 * Checks the palette's scoring with a table of worked numbers, then its rows and its highlight
 * through an AppModel that talks to a scripted core. The fixture starts the model, points the
 * palette's services at a fake theme store and builds rows with paletteItems, as Palette does.
 * What a row did is then read from the calls the core recorded, the model's state or the toast.
 * Rows are snapshots, so tests build them again to see a change in the model. State carries over
 * between the steps of a test, so their order matters.
 */
#include "app/state/palette/palette.h"
#include "app/state/kit/when_format.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/state/ai/ai_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

TEST(PaletteScoring, TheWorkedScores) {
  struct Case {
    const char* title;
    const char* query;
    std::optional<int> expected;
  };
  // Three of these by hand: "sy now" meets "sync now" at 0, 1, 4, 5, 6 and 7 with four adjacent
  // steps, so 5 * 4 - 8 = 12. "rpl" meets "reply all" at 0, 2 and 3 with one, so 5 - 9 = -4. "gtc"
  // has none, which leaves minus the title's length, -14.
  const Case cases[] = {
      {"Archive", "arc", 993},
      {"Go to Archive", "arc", 487},
      {"Café", "cafe", 996},
      {"Go to Calendar", "gocal", 1},
      {"Sync now", "sy now", 12},
      {"Reply All", "rpl", -4},
      {"Go to Calendar", "gtc", -14},
      {"Go to Mail", "gocal", std::nullopt},
      {"Go to Calendar", "cg", std::nullopt},  // only in the other order
      {"Café", "CAFE", 996},            // upper case without accents finds the accented title
      {"Sync now", "syncnow", 25 - 8},  // inner spaces count: a subsequence, not a prefix
      {"Cafe\u0301s", "cafes", 995},    // a decomposed accent folds away as well
  };
  for (const auto& c : cases) {
    // Folds and trims in the same order as paletteItems, so the table holds for text as a person
    // types it; score itself expects folded input.
    EXPECT_EQ(score(fold(c.title), trimmed(fold(c.query))), c.expected)
        << c.title << " / " << c.query;
  }
  EXPECT_EQ(trimmed(" \t a b \u00a0"), "a b");
  EXPECT_EQ(trimmed("a\n"), "a\n");  // line breaks are not trimmed
}

// ---- The lists.

// The action's name with its mailbox or time, when it has one.
std::string actionLine(const client::ThreadAction& action) {
  std::string name = testing::actionName(action);
  std::visit(
      [&](const auto& a) {
        // Both requires tests are settled at compile time for the action's type, so a number
        // appears where the action has that field: "moveTo 14" and "snooze 1800086400", but plain
        // "archive".
        if constexpr (requires { a.mailboxId; }) name += " " + std::to_string(a.mailboxId);
        if constexpr (requires { a.until; }) name += " " + std::to_string(a.until);
      },
      action.value);
  return name;
}

constexpr int64_t kTomorrow =
    1800086400;  // Sat 16 Jan 2027 09:00 at UTC+1, the day after the tests' now
// 174600 seconds after kTomorrow, that is two days and half an hour. With two distinct times, one
// recorded send shows which was the send time and which the reminder.
constexpr int64_t kNextWeek = 1800261000;  // Mon 18 Jan 2027 09:30 at UTC+1

// Answers with fixed data and writes actions into calls, in order. The texts given to parseTime go
// to parsed instead, so building time rows leaves calls untouched. Building label rows does add a
// threadLabels entry, so the label test looks at the last entry.
class PaletteCore : public testing::QuietCore {
 public:
  std::vector<client::AccountInfo> accounts() override {
    // The label command is offered for account 1 and not for account 2, which the tests of the
    // command list rely on.
    client::AccountInfo gmail{1,
                              client::AccountKind::gmail,
                              client::AccountProvider::google,
                              "Gmail",
                              "me@gmail.com",
                              "Me",
                              true};
    client::AccountInfo imap{
        2,    client::AccountKind::imap, client::AccountProvider::imap, "IMAP", "me@home.org", "Me",
        false};
    return {gmail, imap};
  }
  std::vector<client::MailboxInfo> mailboxes(int64_t account) override {
    auto box = [account](int64_t id, std::string name, std::optional<std::string> role) {
      client::MailboxInfo b;
      b.id = id;
      b.accountId = account;
      b.name = std::move(name);
      b.role = std::move(role);
      return b;
    };
    // Account 1 covers the cases of moveItems: drafts and snoozed are skipped, Projects has no
    // role, and the others have one. Account 2 shows that the command list takes in the folders of
    // further accounts while the move list does not.
    if (account == 1) {
      return {box(11, "Inbox", "inbox"),         box(12, "Drafts", "drafts"),
              box(13, "Snoozed", "snoozed"),     box(14, "Archive", "archive"),
              box(15, "Projects", std::nullopt), box(16, "Trash", "trash")};
    }
    return {box(21, "Alpha", std::nullopt)};
  }
  std::vector<client::SectionInfo> sections() override { return {{3, "News", "from:news"}}; }

  std::vector<int64_t> perform(client::ThreadAction action, std::vector<int64_t> ids,
                               client::ListContext) override {
    std::string line = "perform " + actionLine(action);
    for (auto id : ids) line += " " + std::to_string(id);
    calls.push_back(line);
    return {1};
  }
  std::optional<int64_t> parseTime(std::string text, int32_t utcOffset) override {
    // This expectation inside the fake checks at each call that the environment's offset, one hour
    // in seconds, is what timeItems passes on.
    EXPECT_EQ(utcOffset, 3600);
    parsed.push_back(text);
    if (text == "tomorrow" || text == "TOMORROW") return kTomorrow;
    return std::nullopt;
  }
  std::vector<client::SnoozeChoice> snoozePresets(int32_t) override {
    return {{"Later today", kTomorrow - 3600 * 6},
            {"Tomorrow", kTomorrow},
            {"Mañana", kTomorrow},
            {"Next week", kNextWeek}};
  }
  std::vector<client::LabelChoice> threadLabels(int64_t thread) override {
    if (labelsFail) throw client::CoreError(client::CoreError::Failed{"No labels here"});
    calls.push_back("threadLabels " + std::to_string(thread));
    return {{31, "Work", true}, {32, "Home", false}};
  }
  std::vector<client::SnippetInfo> snippets() override {
    // The first body starts with blank lines and the second holds nothing else, so the first-line
    // search in snippetItems is tried both with a line to find and without one.
    return {{1, "Thanks", "\n\nThanks for this!\nBest"}, {2, "Empty", "\n\n"}};
  }
  std::vector<client::TextSpan> bodySpans(std::string body) override {
    // One span carries the whole body, newlines included, so the tests can compare plain strings.
    return {client::TextSpan{body, false, false, false, std::nullopt}};
  }
  std::string expandSnippet(std::string body, std::string to) override {
    // The address is written into the text, so the inserted span shows which recipient the row
    // passed on.
    return body + " [for " + to + "]";
  }
  int64_t send(client::ComposeData, std::optional<int64_t> sendAt,
               std::optional<int64_t> remindAt) override {
    // A missing time is written as 0.
    calls.push_back("send " + std::to_string(sendAt.value_or(0)) + " remind " +
                    std::to_string(remindAt.value_or(0)));
    return 9;
  }
  std::vector<int64_t> markAllRead(std::string query) override {
    calls.push_back("markAllRead " + query);
    return {};
  }
  void syncNow() override { calls.push_back("syncNow"); }

  bool labelsFail = false;
  std::vector<std::string> calls;
  std::vector<std::string> parsed;
};

class FakeThemes : public PaletteThemes {
 public:
  std::vector<Theme> all() const override {
    return {{"graphite-light", "Graphite", false},
            {"graphite-dark", "Graphite Night", true},
            {"paper", "Paper", false}};
  }
  bool pinned() const override { return pinnedNow; }
  std::pair<std::string, std::string> matchSystem() override {
    pinnedNow = false;
    return {"Paper", "Graphite Night"};
  }
  bool pick(const std::string& id) override {
    picked.push_back(id);
    // The old value is read before the pin is set: the first pick answers true, as it ended
    // following the system, and later picks answer false until matchSystem clears the pin.
    const bool was = pinnedNow;
    pinnedNow = true;
    return !was;
  }
  bool pinnedNow = false;
  std::vector<std::string> picked;
};

class PaletteItems : public testing::AppFixture {
 protected:
  void SetUp() override {
    // core is a plain pointer to the core given to start. A test that calls start again must
    // assign it anew, or it would look at the calls of the earlier core.
    core = &start(std::make_shared<PaletteCore>());
    services.themes = &themes;
  }

  // The conversation under the cursor, on the Gmail account, with two selected.
  void cursorOnGmail() {
    // The cursor is on 7 while 7 and 8 are selected, so a recorded call shows whether an action
    // took the selection or the cursor's conversation alone.
    client::ThreadRow row;
    row.threadId = 7;
    row.accountId = 1;
    row.subject = "Hello";
    model().list().cursorRow.set(row);
    model().list().selectedThreads.set({7, 8});
  }

  std::vector<PaletteItem> items(PaletteMode mode, const std::string& text = "") {
    return paletteItems(model(), mode, text, services);
  }
  static std::vector<std::string> ids(const std::vector<PaletteItem>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
  // The pointer leads into rows. With a temporary list it lasts until the end of the full
  // expression, so find(items(...), id)->run() works, but such a pointer must not be kept.
  static const PaletteItem* find(const std::vector<PaletteItem>& rows, const std::string& id) {
    for (const auto& r : rows) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  std::string toastText() const { return model_->toast.get() ? model_->toast.get()->text : ""; }
  // A time as every chosen time is written (the formatter's own tests pin its text).
  std::string at(int64_t when) const { return whenFormat(when, model_->environment()); }

  PaletteCore* core = nullptr;
  FakeThemes themes;
  PaletteServices services;
};

TEST_F(PaletteItems, TypingArcAndReturnArchivesTheSelection) {
  cursorOnGmail();
  model().palette.set(PaletteMode::commands);
  Palette palette(model(), PaletteMode::commands, services);
  // "arc" is a prefix of "archive" (993) but lies further inside "go to archive" (487), so the
  // command leads the list.
  palette.setText("arc");
  ASSERT_EQ(palette.items().front().title, "Archive");
  palette.choose();
  // choose closes the palette before it runs the row, so this call also shows that the row
  // survives the closing.
  EXPECT_EQ(core->calls, std::vector<std::string>{"perform archive 7 8"});
  EXPECT_EQ(toastText(), "Archived: 2 conversations");
  EXPECT_FALSE(model().palette.get());
  EXPECT_EQ(model().focusListRequest.get(), 1);
}

TEST_F(PaletteItems, TheCommandListInOrder) {
  cursorOnGmail();
  // Rows whose condition is not met are missing: the inbox has no trash to empty, no draft is
  // open, selectedThreadID is unset, no invitation is shown and the themes follow the system. A
  // new command or fixed row needs its line here, at its place in the builder's order.
  const std::vector<std::string> expected = {"search",
                                             "archive",
                                             "trash",
                                             "toggleRead",
                                             "star",
                                             "snooze",
                                             "move",
                                             "label",
                                             "undo",
                                             "compose",
                                             "reply",
                                             "replyAll",
                                             "forward",
                                             "toggleVIP",
                                             "unsubscribe",
                                             "summarize",
                                             "saveAttachments",
                                             "nextSection",
                                             "goInbox",
                                             "goStarred",
                                             "goSnoozed",
                                             "goSent",
                                             "goDrafts",
                                             "goArchive",
                                             "section-3",
                                             "box-11",
                                             "box-12",
                                             "box-13",
                                             "box-14",
                                             "box-15",
                                             "box-16",
                                             "box-21",
                                             "mark-all-read",
                                             "join-next",
                                             "calendar",
                                             "day-panel",
                                             "calendar-settings",
                                             "sync",
                                             "help",
                                             "themes",
                                             "appearance-settings"};
  const auto rows = items(PaletteMode::commands);
  EXPECT_EQ(ids(rows), expected);
  EXPECT_EQ(*find(rows, "archive")->keys, "e");
  EXPECT_EQ(find(rows, "box-21")->detail, "me@home.org");
  EXPECT_EQ(find(rows, "section-3")->title, "Show News");
  EXPECT_EQ(find(rows, "section-3")->detail, "from:news");
  EXPECT_EQ(find(rows, "mark-all-read")->detail, "Inbox");
  // An all-space text is no query: the same list, and no search row.
  EXPECT_EQ(ids(items(PaletteMode::commands, "  \t")), expected);
}

// Summarize and the invitation commands act on the conversation under the cursor: without one
// they are not offered, even while the reader still shows an invitation.
TEST_F(PaletteItems, ConversationCommandsNeedTheCursorEvenWithACardOnScreen) {
  client::ThreadView view;
  view.threadId = 7;
  client::InvitationInfo card;
  card.messageId = 70;
  card.expanded = true;
  card.newTime = client::TimeSlot{1'800'000'000, 1'800'003'600};
  view.invitations = {card};
  model().reader().openThread.set(view);
  // Without this check the expectations that follow would also pass if the card were not shown at
  // all.
  ASSERT_TRUE(model().invitations().shownInvitation());
  auto has = [&](const char* id) { return find(items(PaletteMode::commands), id) != nullptr; };
  const char* commands[] = {"summarize", "accept", "maybe", "decline", "propose"};
  for (const char* id : commands) EXPECT_FALSE(has(id)) << id;
  cursorOnGmail();
  for (const char* id : commands) EXPECT_TRUE(has(id)) << id;
  // With the cursor but no card: summarize stays, the invitation commands go.
  view.invitations.clear();
  model().reader().openThread.set(view);
  EXPECT_TRUE(has("summarize"));
  for (const char* id : {"accept", "maybe", "decline", "propose"}) EXPECT_FALSE(has(id)) << id;
  // Summarize needs the cursor only, not a conversation open in the reader.
  model().reader().openThread.set(std::nullopt);
  EXPECT_TRUE(has("summarize"));
}

TEST_F(PaletteItems, CommandsFollowWhatIsOnScreen) {
  auto has = [&](const char* id) { return find(items(PaletteMode::commands), id) != nullptr; };
  // No conversation under the cursor: no conversation command at all.
  for (const char* id : {"archive", "move", "label", "reply", "saveAttachments", "accept"}) {
    EXPECT_FALSE(has(id)) << id;
  }
  EXPECT_TRUE(has("undo"));

  // An account without labels offers moving but not labelling.
  cursorOnGmail();
  auto row = *model().list().cursorRow.get();
  row.accountId = 2;
  model().list().cursorRow.set(row);
  EXPECT_TRUE(has("move"));
  EXPECT_FALSE(has("label"));

  // Empty Trash only over a trash list.
  EXPECT_FALSE(has("empty-trash"));
  // Folder 16 has the trash role, so a source by role and a source by folder both lead to the row.
  model().list().setSource(ListSource::role("trash"));
  EXPECT_TRUE(has("empty-trash"));
  model().list().setSource(ListSource::mailbox(16, "Trash"));
  EXPECT_TRUE(has("empty-trash"));
  find(items(PaletteMode::commands), "empty-trash")->run();
  EXPECT_EQ(model().list().confirmEmpty.get(), ListSource::mailbox(16, "Trash"));

  // The day panel's row follows the panel; calendar mode offers mail instead.
  auto panel = [&] { return find(items(PaletteMode::commands), "day-panel")->title; };
  // panel and has build a new list at each call, so the title follows the toggle made in between.
  EXPECT_EQ(panel(), "Show today beside mail");
  find(items(PaletteMode::commands), "day-panel")->run();
  EXPECT_EQ(panel(), "Hide today beside mail");
  EXPECT_EQ(defaults.boolean("DayPanel"), true);
  model().setMode(AppMode::calendar);
  EXPECT_TRUE(has("mail"));
  EXPECT_FALSE(has("calendar"));
  EXPECT_FALSE(has("day-panel"));
}

TEST_F(PaletteItems, ListNamesOfMarkAllRead) {
  const std::pair<ListSource, std::string> cases[] = {
      {ListSource::role("sent"), "Sent"},
      {ListSource::role("all mail"), "All Mail"},
      {ListSource::mailbox(15, "Projects"), "Projects"},
      {ListSource::unifiedInbox(), "Inbox"},
      {ListSource::allMail(), "All mail"},
      {ListSource::starred(), "Starred"},
  };
  for (const auto& [source, name] : cases) {
    model().list().setSource(source);
    EXPECT_EQ(find(items(PaletteMode::commands), "mark-all-read")->detail, name);
  }
  // The loop leaves the starred list as the source, so the recorded query is that list's.
  find(items(PaletteMode::commands), "mark-all-read")->run();
  EXPECT_EQ(core->calls.back(), "markAllRead is:starred -in:trash -in:spam");
}

TEST_F(PaletteItems, RankingKeepsTheBuildersOrderForEqualScores) {
  cursorOnGmail();
  // Go to Sent (10 characters) first; then the 11- and 12-character titles in the builder's
  // order, commands before folders.
  auto order = ids(items(PaletteMode::commands, "go to"));
  // resize would pad a shorter list with empty ids, so the length is checked first. The seven ids
  // form three groups of equal scores: one at 990, four at 989 and two at 988.
  ASSERT_GE(order.size(), 7u);
  order.resize(7);
  EXPECT_EQ(order, (std::vector<std::string>{"goSent", "goInbox", "box-11", "box-16", "box-21",
                                             "goDrafts", "box-12"}));
}

TEST_F(PaletteItems, TheSearchRowSearchesForTheTextAsTyped) {
  auto rows = items(PaletteMode::commands, "  nothing like it ");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "Search for “  nothing like it ”");
  EXPECT_EQ(rows[0].icon, "magnifyingglass");
  rows[0].run();
  EXPECT_EQ(model().list().source().get(), ListSource::allMail());
  EXPECT_EQ(model().list().search().get(), "  nothing like it ");

  // The other modes have no search row.
  cursorOnGmail();
  // The cursor is set because move and label have no rows without it, and their checks would then
  // prove nothing.
  EXPECT_TRUE(items(PaletteMode::move, "zzz").empty());
  EXPECT_TRUE(items(PaletteMode::label, "zzz").empty());
  EXPECT_TRUE(items(PaletteMode::snippets, "zzz").empty());
  EXPECT_TRUE(items(PaletteMode::themes, "zzz").empty());
}

TEST_F(PaletteItems, TimeRowsComeFromTheTypedWordsAndThePresets) {
  struct Case {
    const char* text;
    std::vector<std::string> titles;
  };
  // The fake core reads no time in "week", so just the preset remains; " tomorrow " gives both the
  // time read from it and the preset of that name.
  const Case cases[] = {
      {"", {"Later today", "Tomorrow", "Mañana", "Next week"}},
      {" tomorrow ", {"Snooze until " + at(kTomorrow), "Tomorrow"}},
      {"TOMORROW", {"Snooze until " + at(kTomorrow), "Tomorrow"}},
      {"week", {"Next week"}},
      {"manana", {}},  // accents count here
      {"mañana", {"Mañana"}},
      {"xyz", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> titles;
    for (const auto& r : items(PaletteMode::snooze, c.text)) titles.push_back(r.title);
    EXPECT_EQ(titles, c.titles) << c.text;
  }
  // Seven cases leave six entries, because empty text is not sent to the core. The first entry
  // also shows that the spaces were trimmed before the call, and the second that the case was
  // kept.
  EXPECT_EQ(core->parsed,
            (std::vector<std::string>{"tomorrow", "TOMORROW", "week", "manana", "mañana", "xyz"}));
  const auto presets = items(PaletteMode::remind);
  EXPECT_EQ(presets[3].id, "preset-Next week");
  EXPECT_EQ(presets[3].detail, at(kNextWeek));
  EXPECT_EQ(presets[3].icon, "bell");
  EXPECT_EQ(items(PaletteMode::sendLater, "tomorrow")[0].title, "Send " + at(kTomorrow));
}

TEST_F(PaletteItems, ChoosingATime) {
  cursorOnGmail();
  items(PaletteMode::snooze, "tomorrow")[0].run();
  EXPECT_EQ(core->calls.back(), "perform snooze 1800086400 7 8");
  EXPECT_EQ(toastText(), "Snoozed until " + at(kTomorrow) + ": 2 conversations");

  // Typed or preset, the same time gives the same reminder text.
  items(PaletteMode::remind, "tomorrow")[0].run();
  // Copied before the next choice replaces the reminder, so the comparison is between two separate
  // choices. Row 1 without typed text is the Tomorrow preset.
  const auto typed = model().composer().composeReminder.get();
  items(PaletteMode::remind)[1].run();
  EXPECT_EQ(model().composer().composeReminder.get(), typed);
  EXPECT_EQ(typed, (Reminder{kTomorrow, at(kTomorrow)}));

  model().composer().setCompose(client::ComposeData{});
  items(PaletteMode::sendLater)[3].run();
  // The reminder chosen above is still set and goes out with the send: the send time is kNextWeek
  // and the reminder kTomorrow.
  EXPECT_EQ(core->calls.back(), "send 1800261000 remind 1800086400");
  // rfind from position 0 tests just the beginning, so the toast may go on after the time.
  EXPECT_EQ(toastText().rfind("Scheduled for " + at(kNextWeek), 0), 0u) << toastText();
}

TEST_F(PaletteItems, MoveTargetsAreTheCursorAccountsFolders) {
  EXPECT_TRUE(items(PaletteMode::move).empty());
  cursorOnGmail();
  const auto rows = items(PaletteMode::move);
  // Folders 12 and 13 are skipped for their roles, and 21 belongs to the other account.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"move-11", "move-14", "move-15", "move-16"}));
  EXPECT_EQ(rows[1].detail, "archive");
  EXPECT_EQ(rows[1].icon, "archivebox");
  EXPECT_EQ(rows[2].detail, "");
  EXPECT_EQ(rows[2].icon, "folder");
  rows[1].run();
  EXPECT_EQ(core->calls.back(), "perform moveTo 14 7 8");
  EXPECT_EQ(toastText(), "Moved to Archive: 2 conversations");
}

TEST_F(PaletteItems, LabelsActOnTheCursorsConversation) {
  EXPECT_TRUE(items(PaletteMode::label).empty());
  cursorOnGmail();
  const auto rows = items(PaletteMode::label);
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"label-31", "label-32"}));
  EXPECT_TRUE(rows[0].checked);
  EXPECT_FALSE(rows[1].checked);
  rows[0].run();
  // Moves and snoozes take the selection, 7 and 8, but a label change names the cursor's
  // conversation, so 8 is absent here.
  EXPECT_EQ(core->calls.back(), "perform removeLabel 31 7");
  EXPECT_EQ(toastText(), "Removed Work");
  rows[1].run();
  EXPECT_EQ(core->calls.back(), "perform addLabel 32 7");
  EXPECT_EQ(toastText(), "Labelled Home");

  core->labelsFail = true;
  EXPECT_TRUE(items(PaletteMode::label).empty());
}

TEST_F(PaletteItems, SnippetsShowTheirFirstLineAndFillTheDraft) {
  std::vector<std::vector<client::TextSpan>> inserted;
  // A snippet row copies this function when it is built, so it has to be set before items is
  // called.
  services.insertIntoDraft = [&](const auto& spans) { inserted.push_back(spans); };
  const auto rows = items(PaletteMode::snippets);
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"snippet-1", "snippet-2"}));
  EXPECT_EQ(rows[0].detail, "Thanks for this!");
  EXPECT_EQ(rows[1].detail, "");
  EXPECT_EQ(rows[0].icon, "text.badge.plus");

  rows[0].run();  // no draft open
  EXPECT_TRUE(inserted.empty());
  client::ComposeData draft;
  draft.to = "ann@example.com";
  model().composer().setCompose(draft);
  // The same row did nothing before and works now, because it looks for the draft at the time it
  // runs.
  rows[0].run();
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].at(0).text, "\n\nThanks for this!\nBest [for ann@example.com]");
}

TEST_F(PaletteItems, ThemeRows) {
  EXPECT_EQ(ids(items(PaletteMode::themes)),
            (std::vector<std::string>{"back", "theme-graphite-light", "theme-graphite-dark",
                                      "theme-paper"}));
  // A space hides the rows that only an empty field shows, yet matches every theme.
  EXPECT_EQ(
      ids(items(PaletteMode::themes, " ")),
      (std::vector<std::string>{"theme-graphite-light", "theme-graphite-dark", "theme-paper"}));
  const auto paper = items(PaletteMode::themes, "pap");
  ASSERT_EQ(paper.size(), 1u);
  EXPECT_EQ(paper[0].theme, "paper");
  EXPECT_EQ(paper[0].detail, "Light");
  paper[0].run();
  EXPECT_EQ(toastText(), "Always using Paper. Match the desktop again in Settings › Appearance.");

  // Pinned now: a second pick says nothing, and matching the system is offered in both lists.
  model().toast.set(std::nullopt);
  // The toast of the first pick was cleared above, so an empty one afterwards means that this pick
  // showed none.
  items(PaletteMode::themes, "night")[0].run();
  EXPECT_EQ(themes.picked, (std::vector<std::string>{"paper", "graphite-dark"}));
  EXPECT_FALSE(model().toast.get());
  EXPECT_EQ(ids(items(PaletteMode::themes))[1], "match-system");
  const auto commands = items(PaletteMode::commands);
  ASSERT_NE(find(commands, "match-system"), nullptr);
  find(commands, "match-system")->run();
  EXPECT_EQ(toastText(),
            "Matching the system again, with Paper in light mode and Graphite Night in dark mode.");
  // matchSystem cleared the pin, so a newly built list no longer holds the row.
  EXPECT_EQ(find(items(PaletteMode::commands), "match-system"), nullptr);
}

TEST_F(PaletteItems, RowsThatKeepThePaletteOpenSwitchItsMode) {
  model().palette.set(PaletteMode::commands);
  // A Palette's mode is fixed at construction and does not follow the model's value, so the test
  // makes a new one for each mode it tries.
  Palette commands(model(), PaletteMode::commands, services);
  commands.setText("change theme");
  commands.choose();
  EXPECT_EQ(model().palette.get(), PaletteMode::themes);
  EXPECT_EQ(model().focusListRequest.get(), 0);  // never closed

  Palette themesPalette(model(), PaletteMode::themes, services);
  themesPalette.setText("x");
  EXPECT_FALSE(themesPalette.backspace());  // the field deletes a character
  themesPalette.setText("");
  EXPECT_TRUE(themesPalette.backspace());
  EXPECT_EQ(model().palette.get(), PaletteMode::commands);
  Palette move(model(), PaletteMode::move, services);
  EXPECT_FALSE(move.backspace());
}

TEST_F(PaletteItems, TheHighlightStaysInsideTheList) {
  cursorOnGmail();
  Palette palette(model(), PaletteMode::move, services);  // four rows
  palette.moveUp();
  EXPECT_EQ(palette.selected(), 0);
  for (int i = 0; i < 6; ++i) palette.moveDown();
  EXPECT_EQ(palette.selected(), 3);
  palette.setText("arch");
  EXPECT_EQ(palette.selected(), 0);  // new text, first row

  // The list shrank under the highlight: Return does nothing.
  palette.setText("");
  // setSelected takes the index unchecked, and clearing the cursor then empties the move list, so
  // choose finds index 3 outside the list and returns before closing or running anything.
  palette.setSelected(3);
  model().list().cursorRow.set(std::nullopt);
  palette.choose();
  EXPECT_TRUE(core->calls.empty());
  palette.moveDown();
  EXPECT_EQ(palette.selected(), 0);  // an empty list's last index
}

// Every row of the command list does something that shows: run each on a fresh model and
// look for a change anywhere a person would see one.
TEST_F(PaletteItems, EveryCommandRowActs) {
  // Writes the visible state into one string, so a single comparison catches a change in whichever
  // of these parts a row touches. The number of recorded calls counts too, for rows whose effect
  // lies in the core.
  auto seen = [this] {
    const AppModel& m = model();
    std::string out;
    auto add = [&out](const std::string& part) { out += part + "|"; };
    add(m.list().source().get().query());
    add(m.list().section().get() ? std::to_string(m.list().section().get()->id) : "-");
    add(m.list().search().get());
    add(std::to_string(static_cast<int>(m.mode().get())));
    add(m.palette.get() ? std::to_string(static_cast<int>(*m.palette.get())) : "-");
    add(std::to_string(m.showsHelp.get()) + std::to_string(m.showsDayPanel().get()) +
        std::to_string(m.composer().compose().get().has_value()) +
        std::to_string(m.settingsRequest.get().has_value()) +
        std::to_string(m.addAccountRequest.get().has_value()) +
        std::to_string(m.list().confirmEmpty.get().has_value()) +
        std::to_string(m.invitations().rsvpPanel.get().has_value()) +
        std::to_string(m.invitations().findTime.get().has_value()));
    add(std::to_string(m.focusSearchRequest.get()));
    add(m.toast.get() ? m.toast.get()->text : "-");
    add(std::to_string(core->calls.size()));
    const auto& summary = m.ai().summary.get();
    add(summary ? std::to_string(summary->state->index()) : "-");
    return out;
  };
  cursorOnGmail();
  // With a conversation selected the find-time row is in the list and gets tried as well.
  model().list().selectedThreadID.set(7);
  const auto listed = items(PaletteMode::commands);
  ASSERT_FALSE(listed.empty());
  // Over the inbox and over another list, so that going to a list is tried from elsewhere.
  for (const auto& entry : listed) {
    bool acted = false;
    // A row that leads to the list already shown may change nothing, as Go to Inbox over the
    // inbox, so a change in one of the two runs is enough.
    for (const ListSource& from : {ListSource::unifiedInbox(), ListSource::role("archive")}) {
      // A new model and core for each run, so a row is not judged by what the one before it left
      // behind.
      core = &start(std::make_shared<PaletteCore>());
      model().list().setSource(from);
      cursorOnGmail();
      auto cursor = *model().list().cursorRow.get();
      cursor.fromAddr = "ann@example.com";  // a sender to make a VIP
      model().list().cursorRow.set(cursor);
      model().list().selectedThreads.set({7});
      model().list().selectedThreadID.set(7);
      client::ThreadView open;
      open.threadId = 7;
      model().reader().openThread.set(open);  // what summarize summarises
      // What undo takes back.
      model().show(Toast{"t", "Archived", ToastUndo{ToastUndo::Action{{4}}}, std::nullopt});
      const auto rows = items(PaletteMode::commands);
      const PaletteItem* row = find(rows, entry.id);
      // A row may be missing over one of the two lists; if it is missing over both, acted stays
      // false and the check below fails.
      if (!row) continue;
      // Taken after the setup and after the rows are built, so a difference comes from running the
      // row.
      const std::string before = seen();
      row->run();
      // Work that the row left scheduled gets its turn here, before the state is compared.
      time.runUntilIdle();
      acted = acted || seen() != before;
    }
    EXPECT_TRUE(acted) << entry.id << " did nothing";
  }
}

TEST_F(PaletteItems, RowsThatSetStateOrCallTheCore) {
  // The rows are built once and run one after another while the model changes, so this also shows
  // that their closures act on the live model and not on a snapshot of it.
  const auto rows = items(PaletteMode::commands);
  find(rows, "sync")->run();
  EXPECT_EQ(core->calls.back(), "syncNow");
  find(rows, "help")->run();
  EXPECT_TRUE(model().showsHelp.get());
  find(rows, "calendar-settings")->run();
  EXPECT_EQ(model().settingsRequest.get(), SettingsPage{SettingsPage::Kind::calendar});
  find(rows, "section-3")->run();
  EXPECT_EQ(model().list().section().get()->id, 3);
  find(rows, "box-15")->run();
  EXPECT_EQ(model().list().source().get(), ListSource::mailbox(15, "Projects"));
  find(rows, "calendar")->run();
  EXPECT_EQ(model().mode().get(), AppMode::calendar);
  // With no meeting in the next week, joining says so.
  EXPECT_EQ(find(rows, "join-next")->detail, "");
  EXPECT_EQ(*find(rows, "join-next")->keys, "⇧⌘J");
  // The row is offered without a meeting too, and the model then answers with the toast.
  find(rows, "join-next")->run();
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast.get()->text, "No online meeting in the next week");
}

}  // namespace
}  // namespace vorel::app
