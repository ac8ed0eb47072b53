// Vorel's entry: the Qt application, the user's settings with this run's launch arguments, the
// theme store, the one AppModel over the core, and the main window with its menus; beside them
// the tray item, the update check and the power watch.
#include <QApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyleHints>
#include <QSystemTrayIcon>

#include <QUrl>
#include <functional>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/state/ai/ai_model.h"
#include "app/state/kit/count_text.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/data_folder.h"
#include "app/state/shell/notifier.h"
#include "app/state/theme/theme_store.h"
#include "app/views/desktop/browser.h"
#include "app/views/desktop/feed_links.h"
#include "app/views/desktop/tray.h"
#include "app/views/desktop/update_checker.h"
#include "app/views/kit/qt_main_thread.h"
#include "app/views/kit/view_kit.h"
#include "app/views/reader/reader_engine.h"
#include "app/views/reader/reader_page.h"
#include "app/views/shell/app_start.h"
#include "app/views/shell/dialogs.h"
#include "app/views/shell/main_window.h"
#include "app/views/shell/menus.h"
#include "bridge-client/core.h"
#include "platform/contacts/contacts.h"
#include "platform/container/container.h"
#include "platform/defaults/defaults.h"
#include "platform/instance/instance.h"
#include "platform/links/links.h"
#include "platform/notify/dbus_notifications.h"
#include "platform/power/power_watch.h"
#include "platform/resume/time_watch.h"
#include "platform/reveal/reveal.h"

// A test build's own update feed (empty in release builds), kept as the test feed at launch.
#ifndef VOREL_TEST_FEED_URL
#define VOREL_TEST_FEED_URL ""
#endif

namespace {

int32_t utcOffsetAt(int64_t unixSeconds) {
  const auto at = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (!localtime_r(&at, &local)) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

int32_t utcOffsetNow() { return utcOffsetAt(std::time(nullptr)); }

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

// Set before anything allocates from GLib or starts the application.
void prepareProcess() {
  // GLib's slice allocator hands blocks out of a depot shared under a lock, which the sync's
  // parser threads fought over; plain malloc keeps a cache per thread. Set before anything
  // allocates from GLib, which reads it once; a value the user gave stays.
  ::setenv("G_SLICE", "always-malloc", 0);
  vorel::views::prepareReaderEngine();
}

void setUpApplication() {
  // The window's class ("Vorel", X11's WM_CLASS) and its desktop file name (Wayland's app id)
  // are the installed desktop entry's, vorel.desktop, whose name and icon the desktop then
  // shows for the window.
  QApplication::setApplicationName("Vorel");
  QGuiApplication::setDesktopFileName("vorel");
  // The entry's icon for the window too, where the desktop takes it from the window: from an
  // install's share/icons, else the icon theme's.
  const QString installed =
      QCoreApplication::applicationDirPath() + "/../share/icons/hicolor/scalable/apps/vorel.svg";
  if (QFileInfo::exists(installed)) {
    QApplication::setWindowIcon(QIcon(installed));
  } else if (QIcon::hasThemeIcon("vorel")) {
    QApplication::setWindowIcon(QIcon::fromTheme("vorel"));
  }
  // The tray item keeps the app running after its last window closes and can open it again;
  // without a tray, closing the last window ends the app, which could not be reached otherwise.
  QApplication::setQuitOnLastWindowClosed(!QSystemTrayIcon::isSystemTrayAvailable());
}

// The user's settings with this run's launch arguments; none once the user was told why not.
std::unique_ptr<vorel::platform::IniDefaults> openDefaults(int argc, char** argv) {
  using namespace vorel;
  auto defaults =
      platform::IniDefaults::open(platform::defaultsPath(), platform::launchArguments(argc, argv));
  if (!defaults) {
    QMessageBox::critical(nullptr, "Vorel", QString::fromStdString(defaults.error()));
    return nullptr;
  }
  return std::move(*defaults);
}

// The words this launch was given after the program's name.
std::vector<std::string> launchWords() {
  const QStringList given = QApplication::arguments();
  std::vector<std::string> words;
  for (qsizetype i = 1; i < given.size(); ++i) words.push_back(given[i].toStdString());
  return words;
}

// The data folder's claim, through the session's socket folder for later launches.
std::expected<vorel::views::FolderClaim, int> claimFolder(vorel::platform::Defaults& defaults,
                                                          const std::vector<std::string>& words) {
  using namespace vorel;
  auto sockets = platform::container::prepare();
  return views::claimFolder(app::dataDirectory(defaults),
                            sockets ? *sockets : std::filesystem::path(), words);
}

// The theme store, following the desktop's light or dark while the user leaves it to it.
void followDesktop(QApplication& app, vorel::app::ThemeStore& theme) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  QObject::connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, &app,
                   [&theme](Qt::ColorScheme) { theme.setSystemDark(desktopDark()); });
#else
  (void)app;
  (void)theme;
#endif
}

// What the model is given of the desktop: the main thread, the clock, the settings, the core,
// and the dialogs, folders and programs it hands work to.
vorel::app::AppEnvironment environment(vorel::views::QtMainThread& main,
                                       vorel::platform::SystemClock& clock,
                                       vorel::platform::Defaults& defaults,
                                       vorel::app::ThemeStore& theme) {
  using namespace vorel;
  app::AppEnvironment env;
  env.main = &main;
  env.clock = &clock;
  env.defaults = &defaults;
  env.openCore = [](const std::string& dataDir, std::shared_ptr<client::CoreListener> listener) {
    return std::shared_ptr<client::CoreApi>(client::Core::open(dataDir, std::move(listener)));
  };
  env.utcOffset = utcOffsetNow;
  env.utcOffsetAt = utcOffsetAt;
  env.agentFolder = []() -> std::expected<std::string, std::string> {
    auto folder = vorel::platform::container::prepare();
    if (!folder) return std::unexpected(folder.error());
    return folder->string();
  };
  env.appCss = views::ReaderStyle::appCss();
  // Opened attachments: written under the session's private runtime folder when there is one
  // (else a folder of this user's own in the temporary folder), then given to the desktop.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    env.temporaryFolder = runtime;
  }
  env.openFile = [](const std::string& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
  };
  env.chooseFolder = [&theme](std::function<void(std::optional<std::string>)> chosen) {
    views::askAttachmentFolder(theme, std::move(chosen));
  };
  // Saved attachments and the data folder are shown selected in the file manager, or their
  // folder opens where none answers. xdg-open, unlike QDesktopServices, says when nothing
  // could open the folder either.
  env.revealFiles = [](const std::vector<std::string>& paths, std::function<void()> failed) {
    platform::FileReveal::session(
        {std::chrono::seconds(10),
         [](const std::string& folder, std::function<void()> notOpened) {
           const std::string url =
               QUrl::fromLocalFile(QString::fromStdString(folder)).toString().toStdString();
           if (!views::openInBrowser(url, notOpened)) notOpened();
         }})
        .reveal(paths, std::move(failed));
  };
  // Web and mail links the user confirmed go to the desktop's browser and mail program.
  env.openURL = [](const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  };
  env.openBrowser = [](const std::string& url, std::function<void()> failed) {
    return views::openInBrowser(url, std::move(failed));
  };
  env.handlesScheme = [](const std::string& scheme) {
    return platform::desktopHandlesScheme(scheme);
  };
  env.previewTheme = [&theme](const std::string& id) {
    if (auto palette = app::ThemePalette::named(id)) theme.startPreview(*palette);
  };
  // Suggestions from the vCard files the user chose and the desktop's Evolution address book.
  env.readContacts = [](const std::vector<std::string>& files) {
    return platform::contacts::readDesktop(files);
  };

  // Feed links come to this program once the user asks for it on the Calendar page.
  env.handleFeedLinks = [] {
    views::handleFeedLinks(
        QCoreApplication::applicationFilePath().toStdString(),
        QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation).toStdString());
  };
  // A calendar feed link is subscribed to only after the user says yes.
  env.askSubscribe = [](const std::string& url, std::function<void(bool)> answered) {
    auto* box = new QMessageBox(QMessageBox::Question, "Vorel", "Subscribe to this calendar?",
                                QMessageBox::NoButton);
    box->setInformativeText(QString::fromStdString(url));
    auto* subscribe = box->addButton("Subscribe", QMessageBox::AcceptRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, subscribe, answered = std::move(answered)](int) {
                       answered(box->clickedButton() == subscribe);
                     });
    box->open();
  };
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorel;
  prepareProcess();
  QApplication app(argc, argv);
  setUpApplication();
  const auto defaults = openDefaults(argc, argv);
  if (!defaults) return 1;
  const std::vector<std::string> words = launchWords();
  auto claimed = claimFolder(*defaults, words);
  if (!claimed) return claimed.error();
  const auto instance = std::move(claimed->owner);
  const std::string claimFailure = std::move(claimed->failure);
  app::ThemeStore theme(*defaults, desktopDark() ? app::ThemeMode::dark : app::ThemeMode::light);
  followDesktop(app, theme);

  views::QtMainThread main;
  // Later launches are taken from now on, so none waits on a slow start; what they hand over
  // goes to the window once it exists, and is dropped when there is none.
  std::function<void(std::vector<std::string>)> takeLaunch;
  if (instance) {
    instance->serve([&main, &takeLaunch](std::vector<std::string> arguments) {
      main.post([&takeLaunch, arguments = std::move(arguments)] {
        if (takeLaunch) takeLaunch(arguments);
      });
    });
  }
  // Whatever way main() leaves, nothing is posted to what it leaves behind.
  struct StopServing {
    platform::instance::Owner* owner;
    ~StopServing() {
      if (owner) owner->stop();
    }
  } stopServing{instance.get()};
  platform::SystemClock clock;
  app::AppEnvironment env = environment(main, clock, *defaults, theme);

  // Banners for new mail go to the desktop's notification server; a click or a banner's button
  // comes back through the notifier, which outlives the model and the window.
  auto notifications = platform::DBusNotifications::session({});
  // Reminders wait in the notifier's own timers: the desktop shows banners at once only.
  app::Notifier notifier(*notifications,
                         app::Notifier::ReminderClock{&main, &clock, app::CalendarZone::local()});
  env.notify = [&notifier](int64_t thread, const std::string& title, const std::string& body) {
    notifier.post(thread, title, body);
  };
  // Those timers stop while the machine sleeps and ignore a set clock: after either, the
  // reminders are planned again on the wall clock.
  platform::TimeWatch timeWatch;
  timeWatch.start([&notifier] { notifier.timeMoved(); });

  // ---- The update check: notify only.
  std::unique_ptr<views::AppStart> start;
  views::UpdateChecker::remember(*defaults, VOREL_TEST_FEED_URL);
  views::UpdateChecker updater(
      main, *defaults,
      [&start, &theme](const views::UpdateNotice& notice) {
        views::updateNoticeDialog(start->window(), theme, notice)->show();
      },
      [](const std::string& line) { qInfo().noquote() << QString::fromStdString(line); });
  // Test runs read no feed unless they name one; the checker itself sees to that.
  updater.schedule(std::chrono::seconds(10));

  // ---- Menus and the tray item: there before the model, with what needs it off.
  views::ShellActions shell;
  shell.openMain = [&start] { start->openMain(); };
  shell.openSettings = [&start, &updater] { start->openSettings(&updater); };
  shell.about = [&start, &theme] {
    views::aboutDialog(start->window(), theme, QString::fromStdString(views::appVersionText()))
        ->open();
  };
  shell.quit = [] { QApplication::quit(); };
  auto tray = std::make_unique<views::Tray>(nullptr, &updater, shell, theme);
  platform::PowerWatch power;

  // ---- The start task: the model, then everything that needs it.
  // The data opens on a thread of its own, so that the window draws and its spinner turns while
  // it does; the model is made on this thread over what it opened.
  start = std::make_unique<views::AppStart>(
      theme, views::openCoreIn(app::dataDirectory(*defaults), claimFailure),
      [&env](auto openCore) {
        app::AppEnvironment opened = env;
        opened.openCore = std::move(openCore);
        return app::AppModel::create(opened);
      },
      [&](app::AppModel& ready, views::MainWindow& window) {
        window.setUpdateChecker(&updater);
        new views::Menus(*window.menuBar(), &ready, &updater, shell, theme);
        tray = std::make_unique<views::Tray>(&ready, &updater, shell, theme);
        // The power watch: whether background AI work may run.
        power.start([&ready](bool allowed) {
          qInfo().noquote() << (allowed ? "Power allows background work."
                                        : "Power holds background work back.");
          ready.ai().setAiBackgroundAllowed(allowed);
        });
        notifier.attach(ready, [&shell] { shell.openMain(); });
        // Links the desktop opens with the program (webcal: feeds, through the desktop entry's
        // %u); the model leaves any other link alone.
        for (const auto& link : platform::launchLinks(words)) ready.subscribe(link);
      });
  start->keepFramesIn(*defaults);
  start->openMain();
  new views::Menus(*start->startWindow()->menuBar(), nullptr, &updater, shell, theme);

  // A later launch's links come here, and its window to the front.
  takeLaunch = [&start, &shell](const std::vector<std::string>& arguments) {
    const auto links = platform::launchLinks(arguments);
    qInfo().noquote() << QString::fromStdString(
        "Took " + app::countText(static_cast<int64_t>(links.size()), "link", "links") +
        " from a later launch.");
    shell.openMain();
    app::AppModel* ready = start->model();
    if (!ready) return;
    for (const auto& link : links) ready->subscribe(link);
  };
  const int code = app.exec();
  // The folder stays locked until the process ends, after the core has let go of it.
  if (instance) instance->stop();
  return code;
}
