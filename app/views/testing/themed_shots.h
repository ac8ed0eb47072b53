// Screenshots of a window in the light and the dark theme, its background in the reader colour:
// "<name>-light.png" and "<name>-dark.png" under build/screenshots.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <QWidget>

#include <string>

#include "app/state/theme/theme_store.h"
#include "app/views/kit/view_kit.h"
#include "app/views/testing/mail_core.h"

namespace vorel::views::testing {

inline void shootLightAndDark(QWidget& window, app::ThemeStore& theme, const std::string& name) {
  for (bool dark : {false, true}) {
    theme.setSystemDark(dark);
    QPalette colours = window.palette();
    colours.setColor(QPalette::Window, qcolor(theme.color(&app::ThemeTokens::reader)));
    window.setPalette(colours);
    window.update();
    // Widgets a view rebuilds for the new theme show themselves on the loop's next turn and are
    // laid out on the one after.
    for (int turn = 0; turn < 3; ++turn) QApplication::processEvents();
    EXPECT_TRUE(
        writeScreenshot(window, QString::fromStdString(name + (dark ? "-dark" : "-light"))));
  }
}

}  // namespace vorel::views::testing
