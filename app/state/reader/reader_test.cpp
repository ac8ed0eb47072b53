#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/state/compose/compose_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/commands/commands.h"
#include "app/state/testing/app_fixture.h"
#include "tests/support/temp_dir.h"

namespace vorel::app {
namespace {

using client::CoreError;
using client::Outcome;
using client::ThreadAction;
using client::ThreadView;
using std::chrono::milliseconds;
using testing::AppFixture;
using testing::QuietCore;

client::Failure notFound(std::string text) {
  return CoreError(CoreError::NotFound{std::move(text)});
}

ThreadView view(int64_t id, std::string html, uint32_t messages = 1) {
  ThreadView v;
  v.threadId = id;
  v.html = std::move(html);
  v.messageCount = messages;
  return v;
}

// A core whose reader calls answer inline, as a fake may, or, with `bridge` set, later from the
// background as the bridge's threads do. Open calls can be held and answered in any order.
struct ReaderCore : QuietCore {
  platform::VirtualTime* bridge = nullptr;
  bool holding = false;
  std::map<int64_t, ThreadView> views;  // what an open of each conversation answers

  struct Open {
    int64_t id;
    std::string css;
    int32_t offset;
    std::function<void(Outcome<ThreadView>)> done;
  };
  std::vector<Open> opens;
  std::vector<std::pair<std::vector<int64_t>, client::ListContext>> markedRead;
  std::vector<std::pair<ThreadAction, std::vector<int64_t>>> performed;
  std::vector<int64_t> tokens{41};
  std::optional<Outcome<client::AttachmentData>> attachmentAnswer;
  std::optional<Outcome<std::vector<std::string>>> savedAnswer;
  std::vector<std::string> savedInto;
  std::optional<Outcome<client::UnsubscribeResult>> unsubscribeAnswer;
  std::vector<int64_t> unsubscribed;
  std::optional<std::vector<int64_t>> list;  // the list on screen; unset: asking fails

  std::vector<uint32_t> listPositions(std::string, client::ListSort,
                                      std::vector<int64_t> ids) override {
    if (!list) throw CoreError(CoreError::Failed{"no list"});
    std::vector<uint32_t> rows;
    for (auto id : ids) {
      if (auto at = std::find(list->begin(), list->end(), id); at != list->end())
        rows.push_back(static_cast<uint32_t>(at - list->begin()));
    }
    return rows;
  }

  void answer(std::function<void()> work) {
    if (bridge) return bridge->background(std::move(work));
    work();
  }
  void openThread(int64_t id, std::string css, int32_t offset,
                  std::function<void(Outcome<ThreadView>)> done) override {
    opens.push_back({id, css, offset, done});
    if (!holding) release(opens.size() - 1);
  }
  // Answers open call `index` with `outcome`, or with what `views` holds for its conversation.
  void release(size_t index, std::optional<Outcome<ThreadView>> outcome = std::nullopt) {
    const auto& call = opens.at(index);
    if (!outcome) {
      auto found = views.find(call.id);
      outcome = found != views.end() ? Outcome<ThreadView>(found->second)
                                     : std::unexpected(notFound("no such conversation"));
    }
    answer([done = call.done, o = *outcome] { done(o); });
  }
  std::vector<int64_t> perform(ThreadAction action, std::vector<int64_t> ids,
                               client::ListContext context) override {
    if (std::holds_alternative<ThreadAction::MarkRead>(action.value)) {
      markedRead.emplace_back(ids, context);
      return {7};
    }
    performed.emplace_back(action, ids);
    return tokens;
  }
  void attachment(int64_t, uint32_t,
                  std::function<void(Outcome<client::AttachmentData>)> done) override {
    answer([done, o = *attachmentAnswer] { done(o); });
  }
  void saveAttachments(int64_t, std::string directory,
                       std::function<void(Outcome<std::vector<std::string>>)> done) override {
    savedInto.push_back(directory);
    answer([done, o = *savedAnswer] { done(o); });
  }
  void unsubscribe(int64_t id,
                   std::function<void(Outcome<client::UnsubscribeResult>)> done) override {
    unsubscribed.push_back(id);
    answer([done, o = *unsubscribeAnswer] { done(o); });
  }
};

class ReaderFixture : public AppFixture {
 protected:
  AppEnvironment environment() override {
    auto env = AppFixture::environment();
    env.appCss = "main { color: var(--tx) }";
    env.temporaryFolder = temp.path().string();
    env.openFile = [this](const std::string& path) { openedFiles.push_back(path); };
    env.openURL = [this](const std::string& url) { openedURLs.push_back(url); };
    env.revealFiles = [this](const std::vector<std::string>& paths, std::function<void()> failed) {
      revealed.push_back(paths);
      if (revealFails) failed();
    };
    env.chooseFolder = [this](std::function<void(std::optional<std::string>)> chosen) {
      ++panels;
      chosen(folderChoice);
    };
    return env;
  }

  ReaderCore& startReader(bool bridge = false) {
    auto core = std::make_shared<ReaderCore>();
    if (bridge) core->bridge = &time;
    return start(core);
  }

  vorel::testing::TempDir temp;
  std::vector<std::string> openedFiles;
  std::vector<std::string> openedURLs;
  std::vector<std::vector<std::string>> revealed;
  std::optional<std::string> folderChoice;
  bool revealFails = false;  // no file manager, and no program for the folder
  int panels = 0;
};

// ---- Opening, marking read, closing.

using ReaderOpening = ReaderFixture;

TEST_F(ReaderOpening, MarksReadOnlyTheLastOfQuickSelectionsAfterASecond) {
  auto& core = startReader();
  model().list().setSource(ListSource::mailbox(12, "Lists"));
  for (int64_t id : {1, 2, 3}) {
    model().reader().open(id);
    time.advance(milliseconds(400));
  }
  EXPECT_TRUE(core.markedRead.empty());
  time.advance(milliseconds(599));
  EXPECT_TRUE(core.markedRead.empty());
  time.advance(milliseconds(1));
  ASSERT_EQ(core.markedRead.size(), 1u);
  EXPECT_EQ(core.markedRead[0].first, std::vector<int64_t>{3});
  EXPECT_EQ(core.markedRead[0].second, client::ListContext{client::ListContext::Mailbox{12}});
  EXPECT_FALSE(model().toast.get());  // marking read on opening is silent

  // Opening the open conversation again restarts the wait; closing calls it off.
  model().reader().open(3);
  time.advance(milliseconds(500));
  model().reader().open(3);
  time.advance(milliseconds(900));
  EXPECT_EQ(core.markedRead.size(), 1u);
  time.advance(milliseconds(100));
  EXPECT_EQ(core.markedRead.size(), 2u);
  model().reader().open(4);
  model().reader().closeThread();
  time.advance(milliseconds(2000));
  EXPECT_EQ(core.markedRead.size(), 2u);
}

TEST_F(ReaderOpening, ReadStateSetByHandCancelsTheMarkReadOfOpening) {
  // u on a read conversation, and on an unread one: either way the hand wins.
  for (uint32_t unread : {0u, 2u}) {
    auto& core = startReader();
    model().reader().open(5);
    model().list().cursorRow.set(client::ThreadRow{.threadId = 5, .unreadCount = unread});
    model().run(Command::toggleRead);
    const size_t byHand = core.markedRead.size();
    time.advance(milliseconds(2000));
    EXPECT_EQ(core.markedRead.size(), byHand) << unread;
    EXPECT_EQ(model().toast.get()->text, unread ? "Marked read" : "Marked unread");
  }
}

TEST_F(ReaderOpening, AnotherConversationStartsFreshTheSameOneKeepsItsLayout) {
  auto& core = startReader();
  core.views = {{1, view(1, "<p>one</p>")}, {2, view(2, "<p>two</p>")}};
  model().reader().open(1);
  time.runUntilIdle();
  model().reader().expandedMessages.set({{10, true}});

  core.holding = true;
  model().reader().open(1);
  EXPECT_EQ(model().reader().expandedMessages.get(), (std::map<int64_t, bool>{{10, true}}));
  model().reader().open(2);
  EXPECT_TRUE(model().reader().expandedMessages->empty());
  EXPECT_EQ(model().list().selectedThreads.get(), std::vector<int64_t>{2});
  // While the new conversation loads, the reader keeps what it showed.
  ASSERT_TRUE(model().reader().openThread.get());
  EXPECT_EQ(model().reader().openThread->value().threadId, 1);
  EXPECT_EQ(core.opens.back().css, "main { color: var(--tx) }");
  EXPECT_EQ(core.opens.back().offset, 3600);
}

TEST_F(ReaderOpening, ClosingEmptiesTheReaderAndResetsTheCursor) {
  auto& core = startReader();
  core.views = {{1, view(1, "<p>one</p>")}};
  model().reader().open(1);
  time.runUntilIdle();
  model().reader().expandedMessages.set({{10, true}});
  model().list().cursor.assign(Cursor{4, 9});
  model().list().cursorRow.set(client::ThreadRow{.threadId = 1});
  int cursorReports = 0;
  auto watch = model().list().cursor.observe([&] { ++cursorReports; });

  model().reader().closeThread();
  EXPECT_FALSE(model().list().selectedThreadID.get());
  EXPECT_TRUE(model().list().selectedThreads->empty());
  EXPECT_FALSE(model().reader().openThread.get());
  EXPECT_FALSE(model().list().cursorRow.get());
  EXPECT_EQ(model().list().cursor.get(), (Cursor{0, 0}));
  EXPECT_EQ(cursorReports, 1);
  EXPECT_EQ(model().reader().expandedMessages->size(),
            1u);  // the next open of another one resets them
}

// A change of stored mail, or a calendar synced or changed (the cards are read against the
// calendars), reloads the open conversation; while a message is written it waits. (Which row the
// list then selects is the list view's: the row that took a removed one's place.)
TEST_F(ReaderOpening, AChangeReloadsTheOpenConversationExceptWhileComposing) {
  const client::CoreEvent changes[] = {{client::CoreEvent::ListsChanged{}},
                                       {client::CoreEvent::CalendarSynced{3, std::nullopt}},
                                       {client::CoreEvent::CalendarChanged{{3}}}};
  for (const auto& change : changes)
    for (const bool composing : {false, true}) {
      SCOPED_TRACE("event " + std::to_string(change.value.index()) +
                   (composing ? " composing" : ""));
      model_.reset();
      auto& core = startReader();
      core.views = {{1, view(1, "<p>one</p>")}};
      core.list = std::vector<int64_t>{1, 2};
      model().reader().open(1);
      time.runUntilIdle();
      if (composing) model().composer().setCompose(client::ComposeData{});
      core.list = std::vector<int64_t>{2};
      core.views = {{1, view(1, "<p>one, archived</p>")}};
      model().handle(change);
      time.runUntilIdle();
      ASSERT_TRUE(model().reader().openThread.get());
      EXPECT_EQ(model().list().selectedThreadID.get(), 1);
      EXPECT_EQ(model().reader().openThread->value().html,
                composing ? "<p>one</p>" : "<p>one, archived</p>");
    }
}

TEST_F(ReaderOpening, AFailedOpenKeepsTheConversationShownAndSaysWhy) {
  auto& core = startReader();
  core.views = {{1, view(1, "<p>one</p>")}};
  model().reader().open(1);
  time.runUntilIdle();
  model().reader().open(2);  // gone from the store: the core cannot open it
  time.runUntilIdle();
  EXPECT_EQ(model().list().selectedThreadID.get(), std::optional<int64_t>(2));
  ASSERT_TRUE(model().reader().openThread.get());
  EXPECT_EQ(model().reader().openThread.get()->threadId, 1);
  EXPECT_TRUE(model().list().lastError.get());
}

// ---- Loads and their answers, answered inline and from the bridge's threads.

class ReaderLoads : public ReaderFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ReaderLoads, ALateAnswerNeverReplacesANewerOne) {
  auto& core = startReader(GetParam());
  core.holding = true;

  // Another conversation selected meanwhile: the first answer is dropped.
  model().reader().open(5);
  model().reader().open(6);
  core.release(1, view(6, "six"));
  time.runUntilIdle();
  core.release(0, view(5, "five"));
  time.runUntilIdle();
  ASSERT_TRUE(model().reader().openThread.get());
  EXPECT_EQ(model().reader().openThread->value().html, "six");

  // The same conversation asked twice, or opened while a reload runs: whichever answers last,
  // the newest request's view stays.
  model().reader().open(6);
  model().reader().refreshOpenThread();
  core.release(3, view(6, "six, reloaded"));
  time.runUntilIdle();
  core.release(2, view(6, "six, as opened"));
  time.runUntilIdle();
  EXPECT_EQ(model().reader().openThread->value().html, "six, reloaded");

  // A failure is reported whatever is selected, and the reader keeps its view.
  model().reader().open(7);
  model().reader().open(6);
  core.release(4, std::unexpected(notFound("This conversation is gone")));
  time.runUntilIdle();
  EXPECT_EQ(model().list().lastError.get(), "This conversation is gone");
  EXPECT_EQ(model().reader().openThread->value().html, "six, reloaded");
}

TEST_P(ReaderLoads, AnAnswerAfterTheModelWentTouchesNothing) {
  auto& core = startReader(GetParam());
  core.holding = true;
  model().reader().open(5);
  model_.reset();
  core.release(0, view(5, "five"));
  time.runUntilIdle();
  time.advance(milliseconds(2000));
  EXPECT_TRUE(core.markedRead.empty());
}

// At shutdown the main thread object goes before the core has stopped answering.
class ReaderShutdown : public ReaderFixture {
 protected:
  AppEnvironment environment() override {
    auto env = ReaderFixture::environment();
    env.main = main.get();
    return env;
  }
  std::unique_ptr<platform::VirtualTime> main = std::make_unique<platform::VirtualTime>();
};

TEST_F(ReaderShutdown, AnAnswerAfterTheMainThreadWentIsDropped) {
  auto& core = startReader();
  main->runUntilIdle();
  core.holding = true;
  model().reader().open(5);
  ASSERT_EQ(core.opens.size(), 1u);
  model_.reset();
  main.reset();
  core.release(0, view(5, "five"));  // ASan: nothing posted into the gone main thread
  EXPECT_TRUE(core.markedRead.empty());
}

TEST_P(ReaderLoads, ReloadsOnlyWhenTheConversationsPageChanged) {
  auto& core = startReader(GetParam());
  core.views = {{1, view(1, "first")}};

  // Nothing open: nothing to reload.
  model().reader().refreshOpenThread();
  time.runUntilIdle();
  EXPECT_TRUE(core.opens.empty());

  model().reader().open(1);
  time.runUntilIdle();
  int reports = 0;
  auto watch = model().reader().openThread.observe([&] { ++reports; });

  core.views[1].remoteImages = 2;  // the same page: the view stays as it is
  model().reader().refreshOpenThread();
  time.runUntilIdle();
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(model().reader().openThread->value().remoteImages, 0u);

  core.views[1].html = "second";
  model().composer().setCompose(client::ComposeData{.subject = "Draft"});
  model().reader().refreshOpenThread();  // a message being written holds the reader still
  time.runUntilIdle();
  EXPECT_EQ(model().reader().openThread->value().html, "first");
  model().composer().setCompose(std::nullopt);
  model().reader().refreshOpenThread();
  time.runUntilIdle();
  EXPECT_EQ(model().reader().openThread->value().html, "second");
  EXPECT_EQ(reports, 1);

  // A failed reload changes nothing and reports nothing.
  core.views.clear();
  model().reader().refreshOpenThread();
  time.runUntilIdle();
  EXPECT_EQ(model().reader().openThread->value().html, "second");
  EXPECT_FALSE(model().list().lastError.get());

  // While another conversation loads, there is nothing of it to reload.
  core.holding = true;
  model().reader().open(2);
  const auto calls = core.opens.size();
  model().reader().refreshOpenThread();
  EXPECT_EQ(core.opens.size(), calls);
}

INSTANTIATE_TEST_SUITE_P(Answered, ReaderLoads, ::testing::Values(false, true),
                         [](const auto& answered) {
                           return answered.param ? "fromTheBridge" : "inline";
                         });

// ---- The timing log.

class ReaderTiming : public ReaderFixture {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    defaults = platform::MemoryDefaults(
        platform::TextMap{{"VorelTestData", "ReaderTiming"}, {"VorelTiming", "YES"}});
    std::filesystem::create_directories(data / "Vorel/ReaderTiming");
  }
  void TearDown() override {
    if (saved) {
      setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  std::string lines() {
    std::ifstream in(data / "Vorel/ReaderTiming/timing.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  vorel::testing::TempDir data;
  std::optional<std::string> saved;
};

TEST_F(ReaderTiming, EachOpenWritesItsTimeOrItsFailure) {
  auto& core = startReader(true);
  core.holding = true;
  model().reader().open(5);
  model().reader().open(6);
  time.advance(milliseconds(250));
  core.release(1, view(6, "six", 3));
  core.release(0, view(5, "five"));  // moved on: dropped, no line
  time.runUntilIdle();
  model().reader().open(8);
  core.release(2, std::unexpected(notFound("no such conversation")));
  time.runUntilIdle();
  EXPECT_EQ(lines(),
            "open thread 6: 250.0 ms (3 messages)\n"
            "open thread 8 failed: no such conversation\n");
}

// ---- Attachments.

using ReaderFiles = ReaderFixture;

TEST_F(ReaderFiles, AsksFirstThenOpensFromItsOwnPrivateFolderUnderASafeName) {
  auto& core = startReader(true);
  struct Case {
    std::string name;
    std::string written;  // under attachments/57-2
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"q3/../report.pdf", "q3-..-report.pdf"},
      {"..", "attachment"},
      {"", "attachment"},
      {"a\\b\x01\n.pdf. ", "a-b.pdf"},
      {".hidden.pdf", "hidden.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openedFiles.clear();
    core.attachmentAnswer = client::AttachmentData{c.name, "application/pdf", {'%', 'P', 'D', 'F'}};
    model().reader().openAttachment(57, 2);
    time.runUntilIdle();
    // Nothing is written or opened before the user says yes.
    ASSERT_TRUE(model().reader().attachmentToOpen.get());
    EXPECT_EQ(model().reader().attachmentToOpen->value().name, c.written);
    EXPECT_TRUE(openedFiles.empty());
    model().reader().confirmAttachment(*model().reader().attachmentToOpen.get());
    EXPECT_FALSE(model().reader().attachmentToOpen.get());
    const auto path = temp / "attachments/57-2" / c.written;
    EXPECT_EQ(openedFiles, std::vector<std::string>{path.string()});
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF");
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& folder : {temp / "attachments", temp / "attachments/57-2"}) {
      EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    }
  }

  // Saying no writes nothing.
  openedFiles.clear();
  core.attachmentAnswer = client::AttachmentData{"no.pdf", "application/pdf", {'%', 'P'}};
  model().reader().openAttachment(57, 2);
  time.runUntilIdle();
  model().reader().attachmentToOpen.set(std::nullopt);
  EXPECT_TRUE(openedFiles.empty());
  EXPECT_FALSE(std::filesystem::exists(temp / "attachments/57-2/no.pdf"));

  // The same name again replaces the earlier copy; a link planted at the name is replaced, and
  // what it pointed at is left alone.
  std::ofstream(temp / "target") << "keep";
  std::filesystem::remove(temp / "attachments/57-2/report.pdf");
  std::filesystem::create_symlink(temp / "target", temp / "attachments/57-2/report.pdf");
  core.attachmentAnswer = client::AttachmentData{"report.pdf", "application/pdf", {'v', '2'}};
  model().reader().openAttachment(57, 2);
  time.runUntilIdle();
  model().reader().confirmAttachment(*model().reader().attachmentToOpen.get());
  EXPECT_FALSE(std::filesystem::is_symlink(temp / "attachments/57-2/report.pdf"));
  std::ifstream again(temp / "attachments/57-2/report.pdf", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "v2");
  std::ifstream target(temp / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "keep");
}

TEST_F(ReaderFiles, ProgramsScriptsAndLaunchersAreNeverHandedToTheDesktop) {
  auto& core = startReader(true);
  const std::vector<uint8_t> pdf{'%', 'P', 'D', 'F', '-', '1'};
  const std::vector<uint8_t> elf{0x7f, 'E', 'L', 'F', 2, 1, 1};
  const std::string entry = "# made by hand\n[Desktop Entry]\nType=Application\nExec=sh -c x\n";
  const std::vector<uint8_t> desktop(entry.begin(), entry.end());
  const std::vector<uint8_t> script{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'};
  struct Case {
    std::string name;
    std::string type;
    std::vector<uint8_t> bytes;
  };
  const Case refused[] = {
      {"invoice.desktop", "application/pdf", pdf},               // by extension
      {"Invoice.PDF.Desktop", "application/octet-stream", pdf},  // any case
      {"invoice.pdf", "application/x-desktop", pdf},             // by type
      {"invoice.pdf", "application/x-shellscript; charset=utf-8", pdf},
      {"invoice.pdf", "application/pdf", desktop},  // by content
      {"invoice.pdf", "application/pdf", elf},
      {"invoice.pdf", "application/pdf", script},
      {"run.sh", "text/plain", {'e', 'c', 'h', 'o'}},
      {"setup.exe", "application/octet-stream", {'M', 'Z'}},
      // A right-to-left override making "fdp.desktop" read backwards.
      {"invoice\u202efdp.desktop", "application/pdf", pdf},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name + " " + c.type);
    model().toast.set(std::nullopt);
    core.attachmentAnswer = client::AttachmentData{c.name, c.type, c.bytes};
    model().reader().openAttachment(57, 4);
    time.runUntilIdle();
    EXPECT_FALSE(model().reader().attachmentToOpen.get());
    ASSERT_TRUE(model().toast.get());
    EXPECT_NE(model().toast->value().text.find("\u201d could run as a program"), std::string::npos)
        << model().toast->value().text;
  }
  EXPECT_TRUE(openedFiles.empty());
  EXPECT_FALSE(std::filesystem::exists(temp / "attachments/57-4"));

  // A text that only mentions an entry further in, or a PDF, is asked about.
  for (const auto& bytes : {pdf, std::vector<uint8_t>{'h', 'i'}}) {
    core.attachmentAnswer = client::AttachmentData{"notes.txt", "text/plain", bytes};
    model().reader().openAttachment(57, 5);
    time.runUntilIdle();
    EXPECT_TRUE(model().reader().attachmentToOpen.get());
    model().reader().attachmentToOpen.set(std::nullopt);
  }
}

TEST_F(ReaderFiles, AFailureAtAnyStepIsAToastAndNothingOpens) {
  auto& core = startReader(true);
  core.attachmentAnswer = std::unexpected(notFound("The message is gone"));
  model().reader().openAttachment(57, 2);
  time.runUntilIdle();
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast->value().text, "The message is gone");
  EXPECT_FALSE(model().toast->value().undo);

  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* says;
  };
  const Case cases[] = {
      {"a file where the folder should be",
       [&] { std::ofstream(temp / "attachments") << "in the way"; }, "Not a directory"},
      {"a link where the folder should be",
       [&] {
         std::filesystem::create_directory(temp / "elsewhere");
         std::filesystem::create_directory_symlink(temp / "elsewhere", temp / "attachments");
       },
       "it is a link, not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(temp / "attachments");
    c.plant();
    core.attachmentAnswer = client::AttachmentData{"a.txt", "text/plain", {'a'}};
    model().reader().openAttachment(57, 3);
    time.runUntilIdle();
    model().reader().confirmAttachment(*model().reader().attachmentToOpen.get());
    EXPECT_EQ(model().toast->value().text,
              "Could not create the folder " + (temp / "attachments").string() + ": " + c.says);
    EXPECT_TRUE(openedFiles.empty());
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp / "elsewhere"));
}

TEST_F(ReaderFiles, SavesAllIntoTheChosenFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> folder;
    Outcome<std::vector<std::string>> saved;
    std::optional<std::string> toast;
    size_t revealed;
    bool revealFails;
  };
  const std::vector<Case> cases = {
      {"one file", "/home/ann/Invoices", std::vector<std::string>{"/home/ann/Invoices/a.pdf"},
       "Saved 1 attachment to Invoices", 1, false},
      {"several, the folder given with a trailing slash", "/home/ann/Invoices/",
       std::vector<std::string>{"/x/a", "/x/b", "/x/c"}, "Saved 3 attachments to Invoices", 1,
       false},
      {"none written", "/home/ann/Invoices", std::vector<std::string>{},
       "Saved 0 attachments to Invoices", 0, false},
      {"the core fails", "/home/ann/Invoices", std::unexpected(notFound("Disk full")), "Disk full",
       0, false},
      {"the panel cancelled", std::nullopt, std::vector<std::string>{}, std::nullopt, 0, false},
      {"nothing shows the file", "/home/ann/Invoices",
       std::vector<std::string>{"/home/ann/Invoices/a.pdf"},
       "Saved 1 attachment to /home/ann/Invoices. No file manager could show it.", 1, true},
      {"nothing shows the files", "/home/ann/Invoices/",
       std::vector<std::string>{"/home/ann/Invoices/a.pdf", "/home/ann/Invoices/b.pdf"},
       "Saved 2 attachments to /home/ann/Invoices. No file manager could show them.", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_.reset();
    revealed.clear();
    revealFails = c.revealFails;
    auto& core = startReader(true);
    core.savedAnswer = c.saved;
    folderChoice = c.folder;
    model().reader().saveAttachments(57);
    time.runUntilIdle();
    EXPECT_EQ(core.savedInto.size(), c.folder ? 1u : 0u);
    EXPECT_EQ(model().toast.get() ? std::optional(model().toast->value().text) : std::nullopt,
              c.toast);
    EXPECT_EQ(revealed.size(), c.revealed);
  }
}

// ---- Leaving a mailing list.

using ReaderUnsubscribe = ReaderFixture;

TEST_F(ReaderUnsubscribe, EachResultHasItsToastAndArchivesOnlyWhenLeft) {
  using R = client::UnsubscribeResult;
  struct Case {
    const char* what;
    Outcome<R> result;
    std::string toast;
    bool archived;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"one click",
       R{R::Unsubscribed{"Weekly News"}},
       "Unsubscribed from Weekly News and archived",
       true,
       {}},
      {"by mail",
       R{R::Emailed{"Weekly News", "leave@news.example"}},
       "Sent an unsubscribe email to leave@news.example and archived",
       true,
       {}},
      {"a page",
       R{R::OpenPage{"Weekly News", "https://news.example/leave?id=1"}},
       "Opened Weekly News's unsubscribe page and archived",
       true,
       {"https://news.example/leave?id=1"}},
      {"a page that is no web address",
       R{R::OpenPage{"Weekly News", "file:///etc/passwd"}},
       "Opened Weekly News's unsubscribe page and archived",
       true,
       {}},
      {"a page with a space in it",
       R{R::OpenPage{"Weekly News", "https://a.example/x y"}},
       "Opened Weekly News's unsubscribe page and archived",
       true,
       {}},
      {"no list", R{R::NotAList{}}, "This conversation has no unsubscribe link", false, {}},
      {"a failure",
       std::unexpected(notFound("The list's server did not answer")),
       "Couldn't unsubscribe: The list's server did not answer",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_.reset();
    openedURLs.clear();
    auto& core = startReader(true);
    core.unsubscribeAnswer = c.result;
    model().reader().open(9);
    model().reader().unsubscribe();
    EXPECT_EQ(model().toast->value().text, "Unsubscribing…");
    time.runUntilIdle();
    EXPECT_EQ(core.unsubscribed, std::vector<int64_t>{9});
    ASSERT_TRUE(model().toast.get());
    EXPECT_EQ(model().toast->value().text, c.toast);
    EXPECT_EQ(model().toast->value().undo.has_value(), c.archived);
    EXPECT_EQ(core.performed.size(), c.archived ? 1u : 0u);
    EXPECT_EQ(openedURLs, c.opened);
  }
}

TEST_F(ReaderUnsubscribe, TakesTheCursorRowWhenNothingIsOpenAndTellsTheResultWithNothingToUndo) {
  auto& core = startReader(true);
  core.unsubscribeAnswer = client::UnsubscribeResult{client::UnsubscribeResult::Unsubscribed{"L"}};

  model().reader().unsubscribe();  // nothing open, no row under the cursor
  time.runUntilIdle();
  EXPECT_TRUE(core.unsubscribed.empty());
  EXPECT_FALSE(model().toast.get());

  // Already archived: the archive changes nothing, yet the user learns the list was left.
  core.tokens = {};
  model().list().cursorRow.set(client::ThreadRow{.threadId = 31});
  model().reader().unsubscribe();
  time.runUntilIdle();
  EXPECT_EQ(core.unsubscribed, std::vector<int64_t>{31});
  ASSERT_EQ(core.performed.size(), 1u);
  EXPECT_EQ(core.performed[0].second, std::vector<int64_t>{31});
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast->value().text, "Unsubscribed from L and archived");
  EXPECT_FALSE(model().toast->value().undo);
}

}  // namespace
}  // namespace vorel::app
