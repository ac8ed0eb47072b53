// A main window over a test's fake core on virtual time, for the window's view tests: the links
// it opens are recorded, keys go to the focused widget, and settle() runs the model's and the
// toolkit's queued work.
#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QSize>
#include <QString>
#include <QTest>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "app/state/testing/app_fixture.h"
#include "app/state/theme/theme_store.h"
#include "app/views/shell/main_window.h"
#include "app/views/testing/mail_core.h"

namespace vorel::views::testing {

class WindowFixture : public app::testing::AppFixture {
 protected:
  // Starts the model over `core` and shows its main window, active, at `size`.
  template <class Core>
  Core& open(std::shared_ptr<Core> core, QSize size) {
    Core& started = start(std::move(core));
    theme = std::make_unique<app::ThemeStore>(defaults, app::ThemeMode::light);
    window = std::make_unique<MainWindow>(model(), *theme);
    window->resize(size);
    window->show();
    QApplication::setActiveWindow(window.get());
    settle();
    return started;
  }
  void TearDown() override {
    window.reset();
    theme.reset();
  }
  app::AppEnvironment environment() override {
    auto env = AppFixture::environment();
    env.openURL = [this](const std::string& url) { opened.push_back(url); };
    return env;
  }

  // Runs the model's and the event loop's work, and brings every change to its end.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      time.runUntilIdle();
      QApplication::processEvents();
    }
    time.runUntilIdle();
    finishMotion();
  }
  // A key press and release handed to the focused widget, past the window's shortcuts.
  void press(int key, const QString& text, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
    QKeyEvent down(QEvent::KeyPress, key, mods, text);
    QCoreApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(target, &up);
    settle();
  }
  // A key typed as the desktop delivers it: the shortcuts see it first, then the focused widget.
  void type(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
    QTest::keyClick(target, key, mods);
    settle();
  }
  void shoot(const QString& name, QWidget* widget = nullptr) {
    settle();
    writeScreenshot(widget ? *widget : *window, name);
  }

  std::unique_ptr<app::ThemeStore> theme;
  std::unique_ptr<MainWindow> window;
  std::vector<std::string> opened;
};

}  // namespace vorel::views::testing
