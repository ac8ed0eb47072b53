// The views' tests run inside one QApplication, offscreen unless the caller chose a platform.
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <QApplication>
#include <QLocale>

#include "app/views/kit/motion.h"
#include "tests/support/private_home.h"

int main(int argc, char** argv) {
  // Folders, a zone and a language of its own, as the fonts and settings below: nothing of the
  // person's home is read, and dates read the same everywhere.
  vorel::testing::usePrivateHome();
  vorel::testing::useFixedZoneAndLanguage();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The tests draw with fonts of their own choosing, whatever else this machine has installed:
  // a measured width or a fixed-pitch face must not change with the next package.
  qputenv("FONTCONFIG_FILE", VOREL_TEST_FONTS);
  // The desktop's settings the views follow (reduce motion) are a private store in memory:
  // tests turn them, never the machine's own.
  qputenv("GSETTINGS_BACKEND", "memory");
  QApplication app(argc, argv);
  // The dates the tests read are one locale's, whatever the machine's; motion runs as on a
  // desktop that allows it, whatever this one's setting.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  vorel::views::setReducedMotion(false);
  // Qt takes its system locale from the environment before main can choose one; the tests'
  // baseline is the C locale's words, as LANG=C.UTF-8 gives them.
  QLocale::setDefault(QLocale::c());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
