// The shell's dialogs take the window's theme, follow a change of it while open, and the
// attachments' folder chooser offers folders only with "Save Here".
#include "app/views/shell/dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/views/desktop/update_checker.h"
#include "app/views/kit/view_kit.h"
#include "app/views/testing/mail_core.h"
#include "app/views/testing/spin.h"
#include "platform/defaults/defaults.h"
#include "tests/support/temp_dir.h"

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
  // A second notice while the first is open says its news in the same box.
  QMessageBox* again =
      updateNoticeDialog(nullptr, theme, {"Vorel 0.1.0 is the newest version.", ""});
  EXPECT_EQ(again, notice);
  EXPECT_EQ(notice->text(), "Vorel 0.1.0 is the newest version.");
  for (const bool dark : {false, true}) {
    theme.setSystemDark(dark);
    notice->adjustSize();
    notice->show();
    QApplication::processEvents();
    EXPECT_TRUE(
        testing::writeScreenshot(*notice, dark ? "update-notice-dark" : "update-notice-light"));
  }
  delete about;
  delete notice;
  // Once it is closed, the next notice is a box of its own.
  QMessageBox* next = updateNoticeDialog(nullptr, theme, {"Vorel 9.0 is available.", ""});
  EXPECT_EQ(next->text(), "Vorel 9.0 is available.");
  delete next;
}

TEST(ShellDialogs, TheVersionNamesItsBuildInBrackets) {
  EXPECT_EQ(versionText("1.2", "345"), "1.2 (345)");
  EXPECT_EQ(versionText("0.1.0", ""), "0.1.0 (?)");
  EXPECT_EQ(versionText("", ""), "? (?)");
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

// The chooser starts in the desktop's download folder when there is one, else in the home
// folder: opened on a folder that is not there, its Save Here was greyed out. A click on Save
// Here then hands the folder over.
TEST(ShellDialogs, TheAttachmentsFolderChooserStartsInAFolderThatIsThere) {
  vorel::testing::TempDir home;
  const QByteArray savedHome = qgetenv("HOME"), savedConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", QByteArray::fromStdString(home.path().string()));
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home / ".config").string()));
  std::filesystem::create_directories(home / ".config");
  struct Case {
    const char* name;
    const char* userDirs;  // the line of user-dirs.dirs, none when empty
    const char* made;      // a folder made under home first, none when empty
    std::filesystem::path start;
  };
  const Case cases[] = {
      {"no download folder", "", "", home.path()},
      {"~/Downloads", "", "Downloads", home / "Downloads"},
      {"the desktop's own, named in user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
       "Fetched", home / "Fetched"},
      {"named but missing", "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n", "", home.path()},
  };
  platform::MemoryDefaults defaults;
  app::ThemeStore theme(defaults, app::ThemeMode::light);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home / "Downloads");
    std::filesystem::remove_all(home / "Fetched");
    std::filesystem::remove(home / ".config" / "user-dirs.dirs");
    if (*c.userDirs) std::ofstream(home / ".config" / "user-dirs.dirs") << c.userDirs;
    if (*c.made) std::filesystem::create_directories(home / c.made);
    EXPECT_EQ(attachmentStartFolder().toStdString(), c.start.string());

    std::vector<std::optional<std::string>> chosen;
    askAttachmentFolder(theme, [&chosen](std::optional<std::string> folder) {
      chosen.push_back(std::move(folder));
    });
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->directory().absolutePath().toStdString(), c.start.string());
    QPushButton* save = nullptr;
    for (auto* button : dialog->findChildren<QPushButton*>())
      if (button->text() == "Save Here") save = button;
    ASSERT_TRUE(save);
    EXPECT_TRUE(save->isEnabled());
    save->click();
    ASSERT_TRUE(vorel::testing::spinUntil([&] { return !chosen.empty(); }, 5000));
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], c.start.string());
  }
  qputenv("HOME", savedHome);
  if (savedConfig.isEmpty()) {
    qunsetenv("XDG_CONFIG_HOME");
  } else {
    qputenv("XDG_CONFIG_HOME", savedConfig);
  }
}

}  // namespace
}  // namespace vorel::views
