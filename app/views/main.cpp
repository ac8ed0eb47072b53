// Vorel's entry: the Qt application, the user's settings with this run's launch arguments, the
// theme store, the one AppModel over the core, and the main window.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QStyleHints>

#include <ctime>
#include <memory>

#include "app/state/app_model.h"
#include "app/state/data_folder.h"
#include "app/state/theme_store.h"
#include "app/views/main_window.h"
#include "app/views/qt_main_thread.h"
#include "app/views/view_kit.h"
#include "bridge-client/core.h"
#include "platform/contacts/contacts.h"
#include "platform/defaults/defaults.h"

namespace {

int32_t utcOffsetNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<int32_t>(local.tm_gmtoff);
}

// Whether the desktop asks for dark windows.
bool desktopDark() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  switch (QGuiApplication::styleHints()->colorScheme()) {
    case Qt::ColorScheme::Dark:
      return true;
    case Qt::ColorScheme::Light:
      return false;
    case Qt::ColorScheme::Unknown:
      break;
  }
#endif
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorel;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Vorel");
  // The menu-bar item keeps the app running after its last window closes; until it comes, the
  // last window's close ends the app.

  auto defaults =
      platform::IniDefaults::open(platform::defaultsPath(), platform::launchArguments(argc, argv));
  if (!defaults) {
    QMessageBox::critical(nullptr, "Vorel", QString::fromStdString(defaults.error()));
    return 1;
  }
  app::ThemeStore theme(*defaults->get(),
                        desktopDark() ? app::ThemeMode::dark : app::ThemeMode::light);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  QObject::connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, &app,
                   [&theme](Qt::ColorScheme) { theme.setSystemDark(desktopDark()); });
#endif

  views::QtMainThread main;
  platform::SystemClock clock;
  app::AppEnvironment env;
  env.main = &main;
  env.clock = &clock;
  env.defaults = defaults->get();
  env.openCore = [](const std::string& dataDir, std::shared_ptr<client::CoreListener> listener) {
    return std::shared_ptr<client::CoreApi>(client::Core::open(dataDir, std::move(listener)));
  };
  env.utcOffset = utcOffsetNow;
  env.previewTheme = [&theme](const std::string& id) {
    if (auto palette = app::ThemePalette::named(id)) theme.startPreview(*palette);
  };
  // Suggestions from the vCard files the user chose and the desktop's Evolution address book.
  env.readContacts = [](const std::vector<std::string>& files) {
    return platform::contacts::readDesktop(files);
  };

  auto model = app::AppModel::create(env);
  if (!model) {
    // The window shows why, and nothing else.
    QLabel failed(QString::fromStdString(app::openFailureText(model.error())));
    failed.setWindowTitle("Vorel");
    failed.setTextFormat(Qt::PlainText);
    failed.setWordWrap(true);
    failed.setMargin(40);
    failed.setAlignment(Qt::AlignCenter);
    failed.setMinimumSize(views::MainWindow::kMinWidth, views::MainWindow::kMinHeight);
    failed.resize(views::MainWindow::kDefaultWidth, views::MainWindow::kDefaultHeight);
    failed.show();
    return app.exec();
  }
  views::MainWindow window(**model, theme);
  window.show();
  return app.exec();
}
