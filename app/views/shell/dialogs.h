// The shell's small dialogs in the window's theme rather than the desktop's: About Vorel, the
// update check's notice, and the folder chooser that saves a message's attachments.
#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "app/state/theme/theme_store.h"

class QFileDialog;
class QMessageBox;
class QWidget;

namespace vorel::views {

struct UpdateNotice;

// Colours `dialog` and its children from the theme, now and whenever the theme changes while
// the dialog lives.
void followTheme(QWidget& dialog, const app::ThemeStore& theme);

// Made with Qt::WA_DeleteOnClose, not shown yet.
QMessageBox* aboutDialog(QWidget* parent, const app::ThemeStore& theme, const QString& version);
QMessageBox* updateNoticeDialog(QWidget* parent, const app::ThemeStore& theme,
                                const UpdateNotice& notice);
// Folders only, new ones allowed, starting in `start`; its button reads "Save Here".
QFileDialog* attachmentFolderDialog(QWidget* parent, const app::ThemeStore& theme,
                                    const QString& start);
// Where that chooser starts: the desktop's download folder (XDG_DOWNLOAD_DIR of the user's
// user-dirs.dirs, else ~/Downloads) when it is a folder, else the home folder. A chooser opened
// on a folder that is not there greys its button out.
QString attachmentStartFolder();
// Shows the chooser application-modal from attachmentStartFolder(); `chosen` gets the folder, or
// none when the chooser closes without one, once.
void askAttachmentFolder(const app::ThemeStore& theme,
                         std::function<void(std::optional<std::string>)> chosen);

}  // namespace vorel::views
