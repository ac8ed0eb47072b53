// The first look a newcomer gets: the sample mail that ./run --sample makes, opened by the real
// core through the bridge, in the main window with the reader's web engine. Writes its
// screenshots to build/screenshots once the first conversation's page is drawn.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <QWebEngineView>

#include <cstdlib>
#include <memory>
#include <optional>

#include "app/state/calendar/calendar_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/kit/qt_main_thread.h"
#include "app/views/reader/reader_column.h"
#include "app/views/reader/reader_page.h"
#include "app/views/reader/reader_view.h"
#include "app/views/shell/main_window.h"
#include "app/views/shell/menus.h"
#include "app/views/testing/mail_core.h"
#include "app/views/testing/real_core.h"
#include "app/views/testing/spin.h"
#include "platform/defaults/defaults.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

using vorel::testing::spinUntil;

// Whether the web view shows anything but its background: the engine paints a frame or two after
// the document's load has ended.
bool samplePageDrawn(QWidget& web) {
  const QImage image = web.grab().toImage();
  if (image.isNull()) return false;
  const QRgb ground = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != ground) return true;
  return false;
}

// The sample made by the tool in a folder of its own, and the app model opened on it.
class SampleWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string data = (home.path() / "data").string();
    dataHome.emplace("XDG_DATA_HOME", data);
    folder = data + "/Vorel/Sample";

    QProcess sample;
    sample.start(VOREL_SAMPLE_TOOL, {"--dir", QString::fromStdString(folder)});
    ASSERT_TRUE(sample.waitForFinished(120'000)) << sample.errorString().toStdString();
    ASSERT_EQ(sample.exitCode(), 0) << sample.readAllStandardError().toStdString();

    app::AppEnvironment env = views::testing::realCoreEnvironment(main, clock, defaults);
    env.appCss = ReaderStyle::appCss();
    auto made = app::AppModel::create(env);
    ASSERT_TRUE(made) << made.error();
    model = std::move(*made);
  }
  void TearDown() override {
    model.reset();
    dataHome.reset();
  }

  vorel::testing::TempDir home;
  std::optional<vorel::testing::ScopedEnv> dataHome;
  std::string folder;
  platform::MemoryDefaults defaults{platform::TextMap{{"VorelTestData", "Sample"}}};
  QtMainThread main;
  platform::SystemClock clock;
  std::unique_ptr<app::AppModel> model;
};

TEST_F(SampleWindow, TheSampleInboxOpensInTheMainWindow) {
  EXPECT_EQ(model->dataDirectory(), folder);

  for (auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    app::ThemeStore theme(defaults, mode);
    MainWindow window(*model, theme);
    window.resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
    window.show();
    // The inbox counts its thousands of conversations and opens the first one by itself.
    ASSERT_TRUE(spinUntil([&] {
      return model->list().listCount.get() > 2000 && model->reader().openThread.get();
    })) << "rows "
        << model->list().listCount.get();
    ASSERT_FALSE(model->list().accounts.get().empty());
    EXPECT_EQ(model->list().accounts.get()[0].account.provider, client::AccountProvider::synthetic);
    // The engine starts once the first rows are drawn; the shot waits for the conversation's page.
    ReaderView& reader = *window.readerColumn()->readerView();
    ASSERT_TRUE(spinUntil([&] { return reader.loads() > 0; })) << "no page loaded";
    ASSERT_NE(reader.webView(), nullptr);
    // Laid out by the app's own style sheet, as the program hands it to the core.
    EXPECT_NE(reader.reader().loaded().find(ReaderStyle::appCss()), std::string::npos);
    ASSERT_TRUE(spinUntil([&] { return samplePageDrawn(*reader.webView()); }))
        << "the page stayed blank";
    EXPECT_TRUE(testing::writeScreenshot(
        window, mode == app::ThemeMode::light ? "sample-inbox-light" : "sample-inbox-dark"));
  }
}

// A newcomer's Ctrl+2, typed as the desktop delivers it, shows this week of the sample's
// calendars, not the intro sheet; Ctrl+1 goes back to the mail.
TEST_F(SampleWindow, CtrlTwoShowsThisWeekOfTheSampleCalendars) {
  app::ThemeStore theme(defaults, app::ThemeMode::light);
  MainWindow window(*model, theme);
  Menus menus(*window.menuBar(), model.get(), nullptr, ShellActions{}, theme);
  window.resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() != nullptr; }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_2, Qt::ControlModifier);
  auto& calendar = model->calendar();
  ASSERT_TRUE(spinUntil([&] {
    return model->mode().get() == app::AppMode::calendar && !calendar.events->empty();
  })) << "no events in calendar mode";
  EXPECT_FALSE(model->showsCalendarIntro.get());
  EXPECT_EQ(calendar.span().get(), app::CalendarSpan::week);
  EXPECT_GE(calendar.list.get().otherCalendars.size(), 5u);
  EXPECT_TRUE(testing::writeScreenshot(window, "sample-calendar-week"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_1, Qt::ControlModifier);
  EXPECT_TRUE(spinUntil([&] { return model->mode().get() == app::AppMode::mail; }));
}

// The sample's invitation opens with its card drawn in the app's own style, in both themes.
TEST_F(SampleWindow, AnInvitationShowsItsCard) {
  for (auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    app::ThemeStore theme(defaults, mode);
    MainWindow window(*model, theme);
    window.resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
    window.show();
    ASSERT_TRUE(spinUntil([&] { return model->list().listCount.get() > 2000; }));
    std::optional<int64_t> thread;
    for (const auto& row : model->list().page(0, 40))
      if (row.subject == "Invitation: Design review") thread = row.threadId;
    ASSERT_TRUE(thread) << "no invitation among the newest rows";
    model->reader().open(*thread);
    ReaderView& reader = *window.readerColumn()->readerView();
    ASSERT_TRUE(spinUntil([&] {
      return reader.loads() > 0 &&
             reader.reader().loaded().find("vorel-rsvp") != std::string::npos && reader.webView() &&
             samplePageDrawn(*reader.webView());
    })) << "the card did not show";
    // The engine paints a long page in pieces: shoot once two frames in a row are the same.
    QImage last;
    ASSERT_TRUE(spinUntil([&] {
      QImage now = reader.webView()->grab().toImage();
      const bool settled = !last.isNull() && now == last;
      last = std::move(now);
      if (!settled) QTest::qWait(100);
      return settled;
    })) << "the page kept changing";
    EXPECT_TRUE(testing::writeScreenshot(window, mode == app::ThemeMode::light
                                                     ? "sample-invitation-light"
                                                     : "sample-invitation-dark"));
  }
}

}  // namespace
}  // namespace vorel::views
