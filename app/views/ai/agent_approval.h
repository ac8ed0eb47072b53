// The card that asks whether an agent that connected for the first time may use the mail, with
// the three grants it may have; and the overlay that shows it over the dimmed main window while
// AppModel.pendingAgent is set.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace vorel::views {

class AgentApproval : public QWidget {
 public:
  using Decide = std::function<void(bool approve, std::vector<std::string> grants)>;
  AgentApproval(const std::string& name, Decide decide, const app::ThemeStore& theme,
                QWidget* parent = nullptr);

  static constexpr int kWidth = 460;

  QCheckBox* read() const { return read_; }
  QCheckBox* organize() const { return organize_; }
  QCheckBox* draft() const { return draft_; }
  void allow();
  void refuse();

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void recolour();

  Decide decide_;
  const app::ThemeStore& theme_;
  QLabel* title_ = nullptr;
  QLabel* explain_ = nullptr;
  QCheckBox* read_ = nullptr;
  QCheckBox* organize_ = nullptr;
  QCheckBox* draft_ = nullptr;
  platform::Signal::Connection redraw_;
};

// Covers its parent while an agent waits for an answer: black at 35% with the card centred.
class AgentApprovalOverlay : public QWidget {
 public:
  AgentApprovalOverlay(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent);
  AgentApproval* card() const { return card_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  AgentApproval* card_ = nullptr;
  QPointer<QWidget> before_;  // what last had the keyboard outside the card
  platform::Signal::Connection pending_;
};

}  // namespace vorel::views
