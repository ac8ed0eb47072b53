// The start task through the window and the tray: Starting with its indicator, Failed with the
// reason, a retry when the main window is opened again, Settings without a model, and Ready for
// good once the model exists.
#include "app/views/shell/app_start.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "app/state/testing/app_fixture.h"
#include "app/state/theme/theme_store.h"
#include "app/views/desktop/tray.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shell/main_window.h"
#include "app/views/testing/mail_core.h"
#include "app/views/testing/spin.h"
#include "platform/instance/instance.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

class StartTask : public app::testing::AppFixture {
 protected:
  app::AppEnvironment environment() override {
    auto env = AppFixture::environment();
    auto open = env.openCore;
    env.openCore = [this, open](const std::string& dir,
                                std::shared_ptr<client::CoreListener> listener) {
      ++opens;
      if (busy) {
        throw client::CoreError(client::CoreError::Failed{
            "Osty is still using its data. Quit Osty, then open Vorel again."});
      }
      return open(dir, std::move(listener));
    };
    return env;
  }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      time.runUntilIdle();
    }
  }
  void openFromTray(Tray& tray) {
    for (QAction* item : tray.items()) {
      if (item->text() == "Open Vorel") item->trigger();
    }
    settle();
  }

  int opens = 0;
  bool busy = true;
};

TEST_F(StartTask, StartsFailsAndRetriesWhenTheWindowOpensAgain) {
  core_ = std::make_shared<app::testing::QuietCore>();
  app::ThemeStore theme(defaults, app::ThemeMode::light);
  int readies = 0;
  AppStart start(
      theme, [this] { return app::AppModel::create(environment()); },
      [&readies](app::AppModel&, MainWindow&) { ++readies; });
  ShellActions shell;
  shell.openMain = [&start] { start.openMain(); };
  Tray tray(nullptr, nullptr, shell, theme);
  // The frame the main window was last left at: the start window takes it.
  {
    QWidget last;
    last.resize(1320, 810);
    defaults.set(MainWindow::kFrameName, last.saveGeometry().toBase64().toStdString());
  }
  start.keepFramesIn(defaults);

  start.openMain();
  EXPECT_EQ(start.startWindow()->size(), QSize(1320, 810));
  // Starting: the window is up with its busy indicator before the core is opened.
  ASSERT_TRUE(start.startWindow());
  EXPECT_EQ(start.window(), start.startWindow());
  EXPECT_TRUE(start.startWindow()->isVisible());
  // A spinner, turning: the start has no end it could show.
  StartSpinner* indicator = start.startWindow()->indicator();
  EXPECT_TRUE(indicator->isVisible());
  EXPECT_TRUE(indicator->turning());
  EXPECT_EQ(opens, 0);
  // Taken as it is drawn now: the start task runs once the event loop turns.
  QDir().mkpath(QStringLiteral(VOREL_SCREENSHOT_DIR));
  EXPECT_TRUE(start.startWindow()->grab().toImage().save(QStringLiteral(VOREL_SCREENSHOT_DIR) +
                                                         "/start-starting-light.png"));
  EXPECT_EQ(opens, 0);

  settle();
  EXPECT_EQ(opens, 1);
  EXPECT_FALSE(start.model());
  QLabel* failure = start.startWindow()->failure();
  EXPECT_TRUE(failure->isVisible());
  EXPECT_EQ(failure->text().toStdString(),
            "Vorel could not open its data: Osty is still using its data. Quit Osty, then open "
            "Vorel again.");
  EXPECT_EQ(failure->textFormat(), Qt::PlainText);
  testing::writeScreenshot(*start.startWindow(), "start-failed-light");
  theme.setSystemDark(true);
  settle();
  testing::writeScreenshot(*start.startWindow(), "start-failed-dark");
  theme.setSystemDark(false);

  // Settings opens without a model.
  start.openSettings(nullptr);
  settle();
  SettingsWindow* settings = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* found = dynamic_cast<SettingsWindow*>(top); found && found->isVisible())
      settings = found;
  }
  ASSERT_TRUE(settings);
  // It keeps its frame where the model will: the next one opens there.
  settings->resize(940, 640);
  settle();
  settings->close();
  settle();
  start.openSettings(nullptr);
  settle();
  settings = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* found = dynamic_cast<SettingsWindow*>(top); found && found->isVisible())
      settings = found;
  }
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->size(), QSize(940, 640));
  settings->close();
  settle();

  // Still busy: the closed window opened again from the tray tries again and says so again.
  start.startWindow()->close();
  openFromTray(tray);
  EXPECT_EQ(opens, 2);
  EXPECT_TRUE(start.startWindow()->isVisible());
  EXPECT_TRUE(start.startWindow()->failure()->isVisible());

  // The other program let go: opened again, Vorel is ready, for good.
  busy = false;
  start.startWindow()->close();
  openFromTray(tray);
  EXPECT_EQ(opens, 3);
  ASSERT_TRUE(start.model());
  EXPECT_EQ(readies, 1);
  ASSERT_TRUE(start.mainWindow());
  EXPECT_EQ(start.window(), start.mainWindow());
  EXPECT_TRUE(start.mainWindow()->isVisible());
  start.mainWindow()->close();
  openFromTray(tray);
  EXPECT_EQ(opens, 3);
  EXPECT_EQ(readies, 1);
  EXPECT_TRUE(start.mainWindow()->isVisible());
}

// The data opens on a thread of its own: the window draws and its spinner turns while it does,
// what the core says meanwhile reaches the model once it exists, and a failed opening is Failed.
TEST_F(StartTask, TheDataOpensOffTheWindowsThread) {
  core_ = std::make_shared<app::testing::QuietCore>();
  app::ThemeStore theme(defaults, app::ThemeMode::light);
  std::mutex gate;
  gate.lock();  // held until the test lets the opening finish
  std::atomic<bool> fail = false;
  std::atomic<int> openings = 0;
  AppStart start(
      theme,
      [&](std::shared_ptr<client::CoreListener> listener) -> std::shared_ptr<client::CoreApi> {
        ++openings;
        std::lock_guard wait(gate);
        if (fail)
          throw client::CoreError(client::CoreError::Failed{"database: database is locked"});
        listener->onEvent({client::CoreEvent::AgentRequest{4, "Sorter"}});
        return core_;
      },
      [this](auto openCore) {
        auto env = environment();
        env.openCore = std::move(openCore);
        return app::AppModel::create(env);
      },
      nullptr);
  start.openMain();
  ASSERT_TRUE(vorel::testing::spinUntil([&] { return openings == 1; }, 10'000));
  // The opening waits; the window's thread goes on: the spinner turns.
  StartSpinner* spinner = start.startWindow()->indicator();
  const int angle = spinner->angle();
  EXPECT_TRUE(vorel::testing::spinUntil([&] { return spinner->angle() != angle; }, 10'000));
  EXPECT_FALSE(start.model());
  gate.unlock();
  ASSERT_TRUE(vorel::testing::spinUntil([&] { return start.model() != nullptr; }, 10'000));
  settle();
  EXPECT_EQ(start.model()->pendingAgent.get(), (app::PendingAgent{4, "Sorter"}));
  ASSERT_TRUE(start.mainWindow());
  EXPECT_TRUE(start.mainWindow()->isVisible());
}

TEST_F(StartTask, AnOpeningThatFailsOffTheThreadIsFailed) {
  app::ThemeStore theme(defaults, app::ThemeMode::light);
  AppStart start(
      theme,
      [](std::shared_ptr<client::CoreListener>) -> std::shared_ptr<client::CoreApi> {
        throw client::CoreError(client::CoreError::Failed{"database: database is locked"});
      },
      [this](auto openCore) {
        auto env = environment();
        env.openCore = std::move(openCore);
        return app::AppModel::create(env);
      },
      nullptr);
  start.openMain();
  ASSERT_TRUE(vorel::testing::spinUntil([&] { return start.startWindow()->failure()->isVisible(); },
                                        10'000));
  EXPECT_EQ(start.startWindow()->failure()->text().toStdString(),
            "Vorel could not open its data: another program is using it. Close that program, "
            "then open Vorel again.");
  EXPECT_FALSE(start.model());
}

// A data folder path that is a file: the start window says so in words for a person, the file
// named, through the claim and the opening main() makes, and no core is opened there.
TEST_F(StartTask, ADataFolderThatIsAFileIsSaidForAPerson) {
  vorel::testing::TempDir temp;
  std::ofstream(temp / "Vorel") << "not a folder";
  auto claimed = claimFolder(temp / "Vorel", {}, {});
  ASSERT_TRUE(claimed);  // not handed over: there is no other Vorel to hand it to
  EXPECT_FALSE(claimed->owner);
  app::ThemeStore theme(defaults, app::ThemeMode::light);
  AppStart start(
      theme, openCoreIn((temp / "Vorel").string(), claimed->failure),
      [this](auto openCore) {
        auto env = environment();
        env.openCore = std::move(openCore);
        return app::AppModel::create(env);
      },
      nullptr);
  start.openMain();
  ASSERT_TRUE(vorel::testing::spinUntil([&] { return start.startWindow()->failure()->isVisible(); },
                                        10'000));
  EXPECT_EQ(start.startWindow()->failure()->text().toStdString(),
            "Vorel could not open its data: " + (temp / "Vorel").string() +
                " is a file, not a folder. Move or rename that file, then open Vorel again.");
  EXPECT_FALSE(start.model());
}

}  // namespace
}  // namespace vorel::views
