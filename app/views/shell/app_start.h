// The start task and the window in the main window's place until the model exists: Starting with
// an indeterminate indicator, then Ready (the main window) or Failed (the reason, plain). Opening
// the main window again while Failed runs the start task again; once Ready it never runs again.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge-client/core.h"

class QLabel;
class QStackedWidget;

namespace vorel::platform {
class Defaults;
namespace instance {
class Owner;
}  // namespace instance
}  // namespace vorel::platform

namespace vorel::app {
class AppModel;
class ThemeStore;
}  // namespace vorel::app

namespace vorel::views {

class HeldEvents;
class MainWindow;
class SettingsWindow;
class Turning;
class UpdateChecker;

// The indeterminate indicator of Starting: twelve spokes turning, the newest darkest.
class StartSpinner : public QWidget {
 public:
  StartSpinner(const app::ThemeStore& theme, QWidget* parent);
  bool turning() const;
  int angle() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  const app::ThemeStore& theme_;
  Turning* turns_ = nullptr;
};

// The window of Starting and Failed: what the main window shows while there is no model.
class StartWindow : public QMainWindow {
 public:
  explicit StartWindow(const app::ThemeStore& theme);
  void showStarting();
  void showFailure(const std::string& text);
  // The indeterminate indicator of Starting, and the reason of Failed.
  StartSpinner* indicator() const { return indicator_; }
  QLabel* failure() const { return failure_; }
  // Runs `drawn` once, on the turn after the window next paints.
  void whenDrawn(std::function<void()> drawn);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void restyle();

  const app::ThemeStore& theme_;
  QStackedWidget* stack_ = nullptr;
  StartSpinner* indicator_ = nullptr;
  QLabel* failure_ = nullptr;
  std::function<void()> drawn_;
};

class AppStart {
 public:
  using Create = std::function<std::expected<std::unique_ptr<app::AppModel>, std::string>()>;
  // `create` makes the model; `ready` runs once with the model and its main window, for what
  // needs them (menus, tray, notifications).
  AppStart(app::ThemeStore& theme, Create create,
           std::function<void(app::AppModel&, MainWindow&)> ready);
  // The core, opened over a listener; throws what the opening failed with.
  using OpenCore =
      std::function<std::shared_ptr<client::CoreApi>(std::shared_ptr<client::CoreListener>)>;
  // Makes the model with this openCore in its environment, which hands over the opened core.
  using CreateOver = std::function<std::expected<std::unique_ptr<app::AppModel>, std::string>(
      std::function<std::shared_ptr<client::CoreApi>(const std::string&,
                                                     std::shared_ptr<client::CoreListener>)>)>;
  // The same, with the slow part, `open`, on a thread of its own: the window keeps drawing and
  // its spinner turning while the data opens (a database another program holds, a keyring's
  // prompt).
  AppStart(app::ThemeStore& theme, OpenCore open, CreateOver create,
           std::function<void(app::AppModel&, MainWindow&)> ready);
  ~AppStart();
  AppStart(const AppStart&) = delete;
  AppStart& operator=(const AppStart&) = delete;

  // Shows the main window at the front: the model's once it exists; else the start window,
  // starting the model unless a start is already under way (the first run, and a retry after a
  // failure).
  void openMain();
  // Opens the settings window: the main window's once the model exists, else one without a
  // model.
  void openSettings(UpdateChecker* updater);
  // Where the start window and a settings window without a model keep their frames: the
  // defaults the model will use. Unset: they open at their default frames.
  void keepFramesIn(platform::Defaults& defaults) { frames_ = &defaults; }

  app::AppModel* model() const { return model_.get(); }
  MainWindow* mainWindow() const { return main_.get(); }
  StartWindow* startWindow() const { return start_.get(); }
  // The window in the main window's place now.
  QMainWindow* window() const;

 private:
  void run();
  void finish(std::expected<std::unique_ptr<app::AppModel>, std::string> made);
  // The model over the core the thread opened, or the start's failure.
  void opened(std::shared_ptr<client::CoreApi> core, std::string failure);

  app::ThemeStore& theme_;
  Create create_;
  std::function<void(app::AppModel&, MainWindow&)> ready_;
  std::unique_ptr<app::AppModel> model_;
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<StartWindow> start_;
  QPointer<SettingsWindow> settings_;
  bool starting_ = false;
  platform::Defaults* frames_ = nullptr;
  OpenCore open_;
  CreateOver createOver_;
  std::shared_ptr<HeldEvents> held_;
  std::thread opening_;
  std::unique_ptr<QObject> inbox_;  // what the opening thread's answer is posted to
  uint64_t attempt_ = 0;            // the start task's runs asked for, so that each runs once
};

// The data folder's claim: its owner, or why the folder could not be claimed (a path that is a
// file, a folder that cannot be made), which the start window then shows as its failure.
struct FolderClaim {
  FolderClaim();
  FolderClaim(std::unique_ptr<platform::instance::Owner> owner, std::string failure);
  FolderClaim(FolderClaim&&) noexcept;
  FolderClaim& operator=(FolderClaim&&) noexcept;
  ~FolderClaim();
  std::unique_ptr<platform::instance::Owner> owner;
  std::string failure;
};

// One process per data folder: a launch while Vorel runs on `folder` hands its `words` to the
// running one, through `sockets`, and leaves. The folder's claim, or the code this launch exits
// with.
std::expected<FolderClaim, int> claimFolder(const std::filesystem::path& folder,
                                            const std::filesystem::path& sockets,
                                            const std::vector<std::string>& words);

// How the start task opens the core in `folder`: a folder that could not be claimed is never
// opened, and the claim's reason, `claimFailure`, is the start's failure.
AppStart::OpenCore openCoreIn(std::string folder, std::string claimFailure);

}  // namespace vorel::views
