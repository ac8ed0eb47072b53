// Vorel's entry: the Qt application, the user's settings with this run's launch arguments, and
// the one AppModel over the core.
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>

#include <ctime>
#include <memory>

#include "app/state/app_model.h"
#include "app/state/data_folder.h"
#include "app/views/qt_main_thread.h"
#include "bridge-client/core.h"
#include "platform/defaults/defaults.h"

namespace {

int32_t utcOffsetNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorel;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Vorel");

  auto defaults =
      platform::IniDefaults::open(platform::defaultsPath(), platform::launchArguments(argc, argv));
  if (!defaults) {
    QMessageBox::critical(nullptr, "Vorel", QString::fromStdString(defaults.error()));
    return 1;
  }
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

  auto model = app::AppModel::create(env);
  if (!model) {
    QMessageBox::critical(nullptr, "Vorel",
                          QString::fromStdString(app::openFailureText(model.error())));
    return 1;
  }
  QMainWindow window;
  window.setWindowTitle("Vorel");
  window.resize(1200, 760);
  window.show();
  return app.exec();
}
