// The toast at the bottom of the list column, and the confirmation sheet that asks before a
// destructive action.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/state/shell/types.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QPushButton;
class QLabel;

namespace vorel::views {

class HotSpot;

class ToastView : public QWidget {
 public:
  ToastView(const app::ThemeStore& theme, std::function<void()> undo,
            std::function<void(int64_t)> review, QWidget* parent = nullptr);

  // Shows `toast`, sized to its one line; none hides the view. A toast comes up from the host's
  // bottom edge as it fades in, and leaves the same way.
  void setToast(const std::optional<app::Toast>& toast);
  const std::optional<app::Toast>& toast() const { return toast_; }
  // The widest the view may be, its shadow included: a text longer than one line of that width
  // wraps onto more lines rather than run past the window's edges. 0: no limit.
  void setWidest(int width);
  // Where the text is drawn, in the view's coordinates.
  QRectF textRect() const { return textBox_; }
  // The drawn Undo and Review as buttons of their own, for clicks and assistive technology.
  HotSpot* undoButton() const { return undoSpot_; }
  HotSpot* reviewButton() const { return reviewSpot_; }

  // Room around the toast for its shadow.
  static constexpr int kShadow = 18;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void layoutParts();
  const app::ThemeStore& theme_;
  std::function<void()> undo_;
  std::function<void(int64_t)> review_;
  std::optional<app::Toast> toast_;
  int widest_ = 0;
  std::vector<QString> lines_;
  QRectF box_, textBox_, undoBox_, reviewBox_;
  HotSpot* undoSpot_ = nullptr;
  HotSpot* reviewSpot_ = nullptr;
  platform::Signal::Connection redraw_;
};

// A confirmation: a title, a message and one destructive action. Without an action it is a
// notice, with one button that only closes it.
struct Confirmation {
  std::string title;
  std::string message;
  std::string action;
  std::function<void()> perform;
  // The keyboard starts on the action rather than Cancel: for what the person has just asked for
  // by name, such as a menu's "Remove…".
  bool startOnAction = false;
  // The title of the button that only closes the sheet.
  std::string dismiss = "Cancel";
  // The action removes or takes away, and is drawn red; granting (Allow) is drawn in the accent.
  bool danger = true;
};

// The sheet over the main window. Cancel (and Escape) only closes it; the action closes it first
// and then performs. The keyboard starts on Cancel; Tab goes between the two buttons, and Return
// or Space presses the one that wears the ring.
class ConfirmSheet : public QWidget {
 public:
  ConfirmSheet(const app::ThemeStore& theme, QWidget* parent = nullptr);

  // Shows `confirmation`; `dismiss` is how the sheet closes, whatever closes it.
  void present(Confirmation confirmation, std::function<void()> dismiss);
  void cancel();
  void confirm();

  static constexpr int kWidth = 400;

  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* actionButton() const { return action_; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void restyle();
  const app::ThemeStore& theme_;
  Confirmation confirmation_;
  std::function<void()> dismiss_;
  QLabel* title_;
  QLabel* message_;
  QPushButton* cancel_;
  QPushButton* action_;
  platform::Signal::Connection redraw_;
};

// The same sheet over another window of the app (the settings window): the window dims under
// it and takes no clicks until it closes, and the focus goes back where it was then. Returns
// the sheet, which deletes itself, with its layer, once answered.
ConfirmSheet* presentSheet(QWidget& window, const app::ThemeStore& theme,
                           Confirmation confirmation);

}  // namespace vorel::views
