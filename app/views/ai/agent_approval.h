// The card that asks whether an agent that connected for the first time may use the mail, with
// the three grants it may have; and the overlay that shows it over the dimmed main window while
// AppModel.pendingAgent is set.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/kit/view_kit.h"
#include "platform/observe/observe.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace vorel::views {

class AgentApproval : public QWidget {
 public:
  using Decide = std::function<void(bool approve, std::vector<client::AgentGrant> grants)>;
  AgentApproval(const std::string& name, Decide decide, const app::ThemeStore& theme,
                QWidget* parent = nullptr);

  static constexpr int kWidth = 460;
  // The panel the user sees, inside the room left for its shadow.
  QRect panel() const;

  QCheckBox* read() const { return read_; }
  QCheckBox* organize() const { return organize_; }
  QCheckBox* draft() const { return draft_; }
  void allow();
  void refuse();
  // Allow by keys: asked again by name on a sheet over the card, whose ring starts on Cancel.
  void askToAllow();
  // Whether that sheet is up.
  bool asking() const;
  // Closes that sheet unanswered: the card goes, or answers for another agent.
  void dropQuestion();
  // The keyboard comes to the card from outside: to its first control, or its last going back.
  void enter(bool forward);
  // The card came up under the pointer at `at` (global): its buttons take no click until the
  // pointer has moved, since a click from where it rested was meant for the window.
  void guardAgainstPointerAt(QPoint at);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void recolour();
  // The controls in the order Tab visits them, round and round while the card is up.
  std::vector<QWidget*> stops() const;

  Decide decide_;
  const app::ThemeStore& theme_;
  QLabel* title_ = nullptr;
  QLabel* explain_ = nullptr;
  QCheckBox* read_ = nullptr;
  QCheckBox* organize_ = nullptr;
  QCheckBox* draft_ = nullptr;
  QPushButton* refuse_ = nullptr;
  QPushButton* allow_ = nullptr;
  std::string name_;
  QPointer<QWidget> question_;  // the sheet that asks before allowing by keys
  std::optional<QPoint> restingPointer_;
  platform::Signal::Connection redraw_;
};

// Covers its parent while an agent waits for an answer: black at 35% with the card centred.
class AgentApprovalOverlay : public DimLayer {
 public:
  AgentApprovalOverlay(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent);
  AgentApproval* card() const { return card_; }
  // Where a card of `card` size goes in `area`: centred, every card in the same place, and kept
  // inside the area where it is taller.
  static QPoint cardPosition(QSize area, QSize card);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void place();

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  AgentApproval* card_ = nullptr;
  platform::Signal::Connection pending_;
};

}  // namespace vorel::views
