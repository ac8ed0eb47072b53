// The shell's small dialogs in the window's theme rather than the desktop's: About Vorel, the
// update check's notice, and the folder chooser that saves a message's attachments.
#pragma once

#include <QString>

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

}  // namespace vorel::views
