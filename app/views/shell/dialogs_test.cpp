// The shell's dialogs take the window's theme, follow a change of it while open, and the
// attachments' folder chooser offers folders only with "Save Here".
#include "app/views/shell/dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

#include "app/views/desktop/update_checker.h"
#include "app/views/kit/view_kit.h"
#include "app/views/testing/mail_core.h"
#include "platform/defaults/defaults.h"

namespace vorel::views {
namespace {

TEST(ShellDialogs, AboutAndUpdateNoticesFollowTheTheme) {
  platform::MemoryDefaults defaults;
  app::ThemeStore theme(defaults, app::ThemeMode::light);
  QMessageBox* about = aboutDialog(nullptr, theme, "0.1.0");
  QMessageBox* notice = updateNoticeDialog(
      nullptr, theme, {"Vorel 9.0 is available; you have 0.1.0.", "https://vorel.app/9.0"});
  EXPECT_EQ(about->windowTitle(), "About Vorel");
  EXPECT_EQ(about->text(), "Vorel 0.1.0\nMail and calendar, from the keyboard.");
  EXPECT_EQ(notice->text(), "Vorel 9.0 is available; you have 0.1.0.\n\nhttps://vorel.app/9.0");
  for (const bool dark : {false, true}) {
    theme.setSystemDark(dark);
    for (QMessageBox* box : {about, notice}) {
      SCOPED_TRACE(box->windowTitle().toStdString() + (dark ? " dark" : " light"));
      EXPECT_EQ(box->palette().color(QPalette::Window),
                tokenColor(theme, &app::ThemeTokens::raise));
      EXPECT_EQ(box->palette().color(QPalette::WindowText),
                tokenColor(theme, &app::ThemeTokens::text));
      EXPECT_EQ(box->palette().color(QPalette::Button), tokenColor(theme, &app::ThemeTokens::fill));
    }
    about->adjustSize();
    about->show();
    QApplication::processEvents();
    EXPECT_TRUE(testing::writeScreenshot(*about, dark ? "about-dark" : "about-light"));
  }
  delete about;
  delete notice;
}

TEST(ShellDialogs, TheAttachmentsFolderChooserSavesHere) {
  platform::MemoryDefaults defaults;
  app::ThemeStore theme(defaults, app::ThemeMode::dark);
  QFileDialog* dialog = attachmentFolderDialog(nullptr, theme, "/tmp");
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Save Here");
  EXPECT_EQ(dialog->windowTitle(), "Choose a folder for the attachments.");
  EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
  EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
  EXPECT_EQ(dialog->directory().absolutePath(), "/tmp");
  EXPECT_EQ(dialog->palette().color(QPalette::Window), tokenColor(theme, &app::ThemeTokens::raise));
  delete dialog;
}

}  // namespace
}  // namespace vorel::views
