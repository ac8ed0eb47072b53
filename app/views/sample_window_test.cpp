// The first look a newcomer gets: the sample mail that ./run --sample makes, opened by the real
// core through the bridge, in the main window. Writes its screenshots to build/screenshots.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>

#include <cstdlib>
#include <memory>

#include "app/state/app_model.h"
#include "app/state/theme_store.h"
#include "app/views/main_window.h"
#include "app/views/qt_main_thread.h"
#include "app/views/testing/mail_core.h"
#include "app/views/testing/spin.h"
#include "bridge-client/core.h"
#include "platform/defaults/defaults.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

using vorel::testing::spinUntil;

TEST(SampleWindow, TheSampleInboxOpensInTheMainWindow) {
  vorel::testing::TempDir home;
  const std::string data = (home.path() / "data").string();
  ASSERT_EQ(setenv("XDG_DATA_HOME", data.c_str(), 1), 0);
  const std::string folder = data + "/Vorel/Sample";

  QProcess sample;
  sample.start(VOREL_SAMPLE_TOOL, {"--dir", QString::fromStdString(folder)});
  ASSERT_TRUE(sample.waitForFinished(120'000)) << sample.errorString().toStdString();
  ASSERT_EQ(sample.exitCode(), 0) << sample.readAllStandardError().toStdString();

  platform::MemoryDefaults defaults(platform::TextMap{{"VorelTestData", "Sample"}});
  QtMainThread main;
  platform::SystemClock clock;
  app::AppEnvironment env;
  env.main = &main;
  env.clock = &clock;
  env.defaults = &defaults;
  env.openCore = [](const std::string& dir, std::shared_ptr<client::CoreListener> listener) {
    return std::shared_ptr<client::CoreApi>(client::Core::open(dir, std::move(listener)));
  };
  env.utcOffset = [] { return 0; };
  auto model = app::AppModel::create(env);
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ((*model)->dataDirectory(), folder);

  for (auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    app::ThemeStore theme(defaults, mode);
    MainWindow window(**model, theme);
    window.resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
    window.show();
    // The inbox counts its thousands of conversations and opens the first one by itself.
    ASSERT_TRUE(spinUntil([&] {
      return (*model)->listCount.get() > 2000 && (*model)->openThread.get();
    })) << "rows "
        << (*model)->listCount.get();
    ASSERT_FALSE((*model)->accounts.get().empty());
    EXPECT_EQ((*model)->accounts.get()[0].account.provider, "Synthetic");
    spinUntil([] { return false; }, 300);  // let the rows on screen paint
    EXPECT_TRUE(testing::writeScreenshot(
        window, mode == app::ThemeMode::light ? "sample-inbox-light" : "sample-inbox-dark"));
  }
  model->reset();
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace vorel::views
