/*
 * Builds AppModel on a fake core and checks what start-up leaves behind, what its setters set off
 * and how its failures read. Tests that need a running model go through the fixture's start() and
 * then read the model's observed values, counting changes with an observer or by the difference in
 * listRevision. Tests of a failed start-up call AppModel::create() themselves, to get at the error
 * text it returns instead of a model. One of these opens the real core on a folder that cannot be
 * made, and the last test checks the wording of the failure message alone.
 */
#include "app/state/shell/app_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/mail_list/list_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "app/state/shell/data_folder.h"
#include "app/state/testing/app_fixture.h"
#include "tests/support/temp_dir.h"

namespace vorel::app {
namespace {

using testing::AppFixture;
using testing::QuietCore;

using AppModelState = AppFixture;

TEST_F(AppModelState, StartsWithItsStartingValues) {
  auto& core = start();
  EXPECT_EQ(core.starts, 1);
  EXPECT_EQ(model().list().listCount.get(), -1);
  // The initial text of mcpStatus survives create() because startMCP is skipped in test mode and
  // returns early when the environment has no agentFolder; its other paths overwrite the text.
  EXPECT_EQ(model().mcpStatus.get(), "MCP server not started");
  EXPECT_EQ(model().mode().get(), AppMode::mail);
  EXPECT_EQ(model().list().source().get(), ListSource::unifiedInbox());
}

TEST_F(AppModelState, AssignmentsReportRealChangesAndSettersDoTheirWork) {
  start();
  int searchChanges = 0;
  auto c = model().list().search().observe([&] { ++searchChanges; });
  model().list().setSearch("");
  EXPECT_EQ(searchChanges, 0);  // the same text redraws nothing

  // The list already shown, assigned again: the section clears and the list reloads once.
  model().list().setSection(client::SectionInfo{4, "News", "from:news"});
  // Read after setSection, which moves listRevision itself, so that the check below counts
  // setSource alone: one reload, not a second one for the cleared section.
  const auto revision = model().list().listRevision.get();
  model().list().setSource(ListSource::unifiedInbox());
  EXPECT_FALSE(model().list().section().get());
  EXPECT_EQ(model().list().listRevision.get(), revision + 1);

  int cursorChanges = 0;
  auto cc = model().list().cursor.observe([&] { ++cursorChanges; });
  // assign() reports even when the value equals the one held; set() would stay silent here.
  model().list().cursor.assign({});
  EXPECT_EQ(cursorChanges, 1);

  // Opening a draft while the calendar shows switches to mail; closing it does not switch back.
  model().setMode(AppMode::calendar);
  model().composer().setCompose(client::ComposeData{});
  EXPECT_EQ(model().mode().get(), AppMode::mail);
  // Opening the draft left the mode at mail, so calendar is set again; otherwise the check after
  // closing could not show that the mode is kept.
  model().setMode(AppMode::calendar);
  model().composer().setCompose(std::nullopt);
  EXPECT_EQ(model().mode().get(), AppMode::calendar);
}

TEST_F(AppModelState, TheListReloadsOnEveryChangeOfWhatItShows) {
  start();
  struct Case {
    const char* name;
    std::function<void(AppModel&)> change;
  };
  // The rows share one model and run in order: "no section" clears what the row before it set, and
  // "the same search" repeats a text already in place, which still reloads the list.
  const std::vector<Case> cases = {
      {"the same source", [](AppModel& m) { m.list().setSource(ListSource::unifiedInbox()); }},
      {"another source", [](AppModel& m) { m.list().setSource(ListSource::starred()); }},
      {"a section",
       [](AppModel& m) {
         m.list().setSection(client::SectionInfo{4, "News", "x"});
       }},
      {"no section", [](AppModel& m) { m.list().setSection(std::nullopt); }},
      {"a search", [](AppModel& m) { m.list().setSearch("from:ann"); }},
      {"the same search", [](AppModel& m) { m.list().setSearch("from:ann"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = model().list().listRevision.get();
    c.change(model());
    EXPECT_EQ(model().list().listRevision.get(), before + 1);
  }
}

TEST_F(AppModelState, TheDayPanelIsStoredUnderTheTestFolderKey) {
  // Replaced before start(), since create() reads the day panel flag and picks the data folder
  // from these defaults.
  defaults = platform::MemoryDefaults(platform::TextMap{{"VorelTestData", "YES"}});
  auto& core = start();
  EXPECT_TRUE(core.dataDir.ends_with("/Vorel/Test")) << core.dataDir;
  model().setShowsDayPanel(false);
  EXPECT_EQ(defaults.boolean("Test.DayPanel"), false);
}

TEST_F(AppModelState, AFailedOpenSettingsReadOrStartIsTheErrorsTextAndNoModel) {
  struct FailingStart : QuietCore {
    void start() override { throw client::CoreError(client::CoreError::Failed{"disk full"}); }
  };
  // aiSettings() is read before the core is started, and its failure ends create(); a failing
  // localModels() would only be logged.
  struct FailingSettings : QuietCore {
    client::AiSettingsInfo aiSettings() override {
      throw client::CoreError(client::CoreError::Failed{"database disk image is malformed"});
    }
  };
  struct Case {
    std::shared_ptr<QuietCore> core;
    std::string text;
  };
  // Held outside the table so that its count of starts can be read after the loop.
  auto failingSettings = std::make_shared<FailingSettings>();
  for (const auto& c : {Case{std::make_shared<FailingStart>(), "disk full"},
                        Case{failingSettings, "database disk image is malformed"}}) {
    core_ = c.core;
    auto made = AppModel::create(environment());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.text);
  }
  // Start-up stopped before the core was started.
  EXPECT_EQ(failingSettings->starts, 0);

  auto env = environment();
  // Here the opening itself throws, before create() has built the list, reader or other feature
  // models.
  env.openCore = [](const std::string&,
                    std::shared_ptr<client::CoreListener>) -> std::shared_ptr<client::CoreApi> {
    throw client::CoreError(client::CoreError::NotFound{"no such folder"});
  };
  auto failed = AppModel::create(env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no such folder");
}

TEST_F(AppModelState, AnUnwritableDataFolderIsAMessageNotACrash) {
  // The real core, on a data folder whose parent is a file: a reason to refuse that even root
  // cannot write past.
  vorel::testing::TempDir dir;
  std::ofstream(dir / "blocker") << "not a folder";
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied, because the pointer from getenv may not outlast the setenv below.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_DATA_HOME", (dir / "blocker").c_str(), 1);

  auto env = environment();
  env.openCore = [](const std::string& dataDir, std::shared_ptr<client::CoreListener> listener) {
    return std::shared_ptr<client::CoreApi>(client::Core::open(dataDir, std::move(listener)));
  };
  auto made = AppModel::create(env);
  // Put back before the assertions: a failing ASSERT_FALSE returns at once and would leave later
  // tests with a data home inside this test's folder. A variable that was absent is removed again,
  // not left empty.
  if (saved) {
    setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  ASSERT_FALSE(made);
  EXPECT_EQ(openFailureText(made.error()), "Vorel could not open its data: I/O: Not a directory");
}

// A database another process holds is said as what to do about it, not in SQLite's words.
TEST(OpenFailureText, ADatabaseHeldElsewhereSaysWhatToDo) {
  const std::string held =
      "Vorel could not open its data: another program is using it. Close that program, then open "
      "Vorel again.";
  struct Case {
    std::string reason;
    std::string text;
  };
  // Both the locked and the busy wording give the fixed advice with the reason dropped, while the
  // keychain reason follows the prefix unchanged.
  for (const Case& c :
       {Case{"database: database is locked", held}, Case{"database: database is busy", held},
        Case{"keychain: no Secret Service",
             "Vorel could not open its data: keychain: no Secret Service"}}) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(openFailureText(c.reason), c.text);
  }
}

}  // namespace
}  // namespace vorel::app
