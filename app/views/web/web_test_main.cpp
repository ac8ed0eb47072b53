// The reader's web tests run in one QApplication on a real window system (Xvfb): QtWebEngine
// renders nothing offscreen. The engine is set up before the application exists, as the program
// does it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLocale>

#include "app/views/reader/reader_engine.h"
#include "app/views/reader/reader_schemes.h"
#include "tests/support/private_home.h"

int main(int argc, char** argv) {
  // The engine's profile, caches and the data folder go to folders of the program's own.
  vorel::testing::usePrivateHome();
  vorel::testing::useFixedZoneAndLanguage();
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the suites (ctest's entries are made so) needs no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // Chromium's sandbox refuses to run as root, which the tests here do.
  if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
  // The pages draw with the views' tests' own fonts, whatever else this machine has installed.
  qputenv("FONTCONFIG_FILE", VOREL_TEST_FONTS);
  // The engine as the program starts it, linked in here rather than loaded.
  vorel::views::prepareReaderEngine();
  vorel::views::registerReaderSchemes();
  vorel::views::useReaderWeb(&vorel_make_reader_web);
  vorel::views::useDescriptionWeb(&vorel_make_description_web);
  QApplication app(argc, argv);
  // The same words whatever the machine's language, as the views' tests.
  QLocale::setDefault(QLocale::c());
  return RUN_ALL_TESTS();
}
