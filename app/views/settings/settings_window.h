// The settings window: a sidebar with a search field and the pages grouped under headings (one
// row per mail account, and the "Add Account" menu), and the chosen page beside it under a header
// line. Other parts of the app ask for a page through AppModel::settingsRequest; the main window
// opens this window then, and the window shows the page and clears the request.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/state/settings/settings_nav.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/defaults/defaults.h"
#include "platform/observe/observe.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace vorel::views {

class AddAccountFlow;
class UpdateChecker;

// A builder that stands in for the window's own page of a kind.
using SettingsPageBuilder = std::function<QWidget*(app::AppModel& model, QWidget* parent)>;

class SettingsWindow : public QWidget {
 public:
  // `model` may be null: the page area then shows that it is waiting. `updater` may be null.
  // `frames` keeps the window's frame where there is no model yet; with one, its defaults do.
  SettingsWindow(app::AppModel* model, app::ThemeStore& theme, UpdateChecker* updater = nullptr,
                 QWidget* parent = nullptr, platform::Defaults* frames = nullptr);
  ~SettingsWindow() override;

  static constexpr int kDefaultWidth = 1000;
  static constexpr int kDefaultHeight = 720;
  static constexpr int kMinWidth = 860;
  static constexpr int kMinHeight = 560;
  static constexpr const char* kFrameName = "Vorel settings window";

  // Shows the window (or brings it forward) on the page it shows now.
  void present();
  // Adopts a pending AppModel::settingsRequest, if any, and clears it.
  void takeRequest();

  const app::SettingsPage& page() const { return page_; }
  void setPage(const app::SettingsPage& page);
  // The header's title for the page shown.
  QString title() const;
  // Builds the pages of `kind` with `builder` from now on.
  void setPageBuilder(app::SettingsPage::Kind kind, SettingsPageBuilder builder);

  // For tests.
  QLineEdit* searchField() const { return search_; }
  QLabel* statusLabel() const { return status_; }
  QWidget* currentPage() const { return current_; }
  AddAccountFlow* addAccountFlow() const { return addAccount_; }
  // The sidebar's row titles in order, headings in square brackets.
  std::vector<std::string> rowTitles() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Scrolls the page on screen to the first label holding `words`.
  void reveal(const QString& words);
  QWidget* makeSidebar();
  QWidget* makePage();
  void rebuildRows();
  void showPage();
  void restyle();
  void saveFrame();
  std::vector<app::SettingsGroup> groups() const;
  // The account page's account is among the model's accounts.
  bool accountListed() const;

  app::AppModel* model_;
  app::ThemeStore& theme_;
  UpdateChecker* updater_;
  app::SettingsPage page_;
  std::map<app::SettingsPage::Kind, SettingsPageBuilder> builders_;
  QLineEdit* search_ = nullptr;
  QWidget* searchBox_ = nullptr;
  QWidget* rows_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* header_ = nullptr;
  QWidget* pageArea_ = nullptr;
  QVBoxLayout* pageLayout_ = nullptr;
  QPointer<QWidget> current_;
  AddAccountFlow* addAccount_ = nullptr;
  platform::Defaults* frames_ = nullptr;  // where the frame is kept
  bool restoring_ = false;
  bool accountShown_ = false;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
