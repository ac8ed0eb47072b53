#include "app/views/shell/dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QStandardPaths>

#include <memory>
#include <utility>

#include "app/views/desktop/update_checker.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

using app::ThemeTokens;

QPalette themePalette(const app::ThemeStore& theme, QPalette palette) {
  const auto c = [&theme](app::Token token) { return tokenColor(theme, token); };
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Window, c(&ThemeTokens::raise));
    palette.setColor(group, QPalette::WindowText, c(&ThemeTokens::text));
    palette.setColor(group, QPalette::Base, c(&ThemeTokens::bg));
    palette.setColor(group, QPalette::AlternateBase, c(&ThemeTokens::side));
    palette.setColor(group, QPalette::Text, c(&ThemeTokens::text));
    palette.setColor(group, QPalette::PlaceholderText, c(&ThemeTokens::text3));
    palette.setColor(group, QPalette::Button, c(&ThemeTokens::fill));
    palette.setColor(group, QPalette::ButtonText, c(&ThemeTokens::text));
    palette.setColor(group, QPalette::Highlight, c(&ThemeTokens::accent));
    palette.setColor(group, QPalette::HighlightedText, QColor(Qt::white));
    palette.setColor(group, QPalette::Link, c(&ThemeTokens::accentText));
    palette.setColor(group, QPalette::ToolTipBase, c(&ThemeTokens::raise));
    palette.setColor(group, QPalette::ToolTipText, c(&ThemeTokens::text));
    palette.setColor(group, QPalette::Mid, c(&ThemeTokens::line));
    palette.setColor(group, QPalette::Light, c(&ThemeTokens::hover));
  }
  palette.setColor(QPalette::Disabled, QPalette::WindowText, c(&ThemeTokens::text3));
  palette.setColor(QPalette::Disabled, QPalette::Text, c(&ThemeTokens::text3));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, c(&ThemeTokens::text3));
  return palette;
}

// Keeps the theme's redraw connection exactly as long as the dialog.
class ThemeFollower final : public QObject {
 public:
  ThemeFollower(QWidget& dialog, const app::ThemeStore& theme) : QObject(&dialog) {
    apply(dialog, theme);
    redraw_ = theme.onRedraw([&dialog, &theme] { apply(dialog, theme); });
  }

 private:
  static void apply(QWidget& dialog, const app::ThemeStore& theme) {
    dialog.setPalette(themePalette(theme, dialog.palette()));
  }
  platform::Signal::Connection redraw_;
};

}  // namespace

void followTheme(QWidget& dialog, const app::ThemeStore& theme) {
  new ThemeFollower(dialog, theme);
}

QMessageBox* aboutDialog(QWidget* parent, const app::ThemeStore& theme, const QString& version) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, "About Vorel",
                              "Vorel " + version + "\nMail and calendar, from the keyboard.",
                              QMessageBox::Ok, parent);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  followTheme(*box, theme);
  return box;
}

QMessageBox* updateNoticeDialog(QWidget* parent, const app::ThemeStore& theme,
                                const UpdateNotice& notice) {
  QString text = QString::fromStdString(notice.text);
  if (!notice.link.empty()) text += "\n\n" + QString::fromStdString(notice.link);
  // One notice at a time: a second check while one is open says its news in the same box.
  static QPointer<QMessageBox> open;
  if (open) {
    open->setText(text);
    return open;
  }
  auto* box = new QMessageBox(QMessageBox::Information, "Vorel", text, QMessageBox::Ok, parent);
  open = box;
  box->setTextFormat(Qt::PlainText);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  followTheme(*box, theme);
  return box;
}

QFileDialog* attachmentFolderDialog(QWidget* parent, const app::ThemeStore& theme,
                                    const QString& start) {
  auto* dialog = new QFileDialog(parent, "Choose a folder for the attachments.", start);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setLabelText(QFileDialog::Accept, "Save Here");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  followTheme(*dialog, theme);
  return dialog;
}

QString attachmentStartFolder() {
  QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) return downloads;
  return QDir::homePath();
}

void askAttachmentFolder(const app::ThemeStore& theme,
                         std::function<void(std::optional<std::string>)> chosen) {
  QFileDialog* dialog = attachmentFolderDialog(nullptr, theme, attachmentStartFolder());
  dialog->setWindowModality(Qt::ApplicationModal);
  auto answer = std::make_shared<std::function<void(std::optional<std::string>)>>(chosen);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer](const QString& folder) {
    if (*answer) std::exchange(*answer, nullptr)(folder.toStdString());
  });
  QObject::connect(dialog, &QDialog::finished, dialog, [answer](int) {
    if (*answer) std::exchange(*answer, nullptr)(std::nullopt);
  });
  dialog->open();
}

}  // namespace vorel::views
