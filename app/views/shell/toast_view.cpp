#include "app/views/shell/toast_view.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/views/kit/hot_spot.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"
#include "app/views/kit/wrapped_label.h"

namespace vorel::views {

namespace {

constexpr double kHeight = 36;
constexpr double kMargin = 14;
constexpr double kToastSpacing = 12;

}  // namespace

ToastView::ToastView(const app::ThemeStore& theme, std::function<void()> undo,
                     std::function<void(int64_t)> review, QWidget* parent)
    : QWidget(parent), theme_(theme), undo_(std::move(undo)), review_(std::move(review)) {
  setAttribute(Qt::WA_TranslucentBackground);
  undoSpot_ = new HotSpot(
      "Undo", "toast-undo", [this] { undo_(); }, this);
  reviewSpot_ = new HotSpot(
      "Review", "toast-review",
      [this] {
        if (toast_ && toast_->review) review_(*toast_->review);
      },
      this);
  hide();
  redraw_ = theme_.onRedraw([this] { update(); });
}

namespace {

Transition toastMotion() { return {springMotion(0.22, 0.85), 1, {}, {}, true}; }

}  // namespace

void ToastView::setToast(const std::optional<app::Toast>& toast) {
  const bool was = toast_.has_value() && isVisible();
  if (!toast) {
    // The picture that leaves is taken of the toast as it shows, so its text goes only after.
    if (was)
      hideWith(this, toastMotion());
    else
      hide();
    toast_.reset();
    return;
  }
  toast_ = toast;
  layoutParts();
  if (was)
    show();
  else
    showWith(this, toastMotion());
  raise();
  update();
}

void ToastView::setWidest(int width) {
  if (width == widest_) return;
  widest_ = width;
  if (!toast_) return;
  layoutParts();
  update();
}

void ToastView::layoutParts() {
  const QFont font = uiFont(12.5);
  const QFontMetricsF plain(font);
  const QFontMetricsF medium(uiFont(12.5, QFont::Medium));
  const QString text = QString::fromStdString(toast_->text);
  double buttons = 0;
  double undoWidth = 0;
  double reviewWidth = 0;
  if (toast_->undo) {
    undoWidth = plain.horizontalAdvance("Undo") + 6 + keyCapSize(app::keyCap("Z", true)).width();
    buttons += kToastSpacing + undoWidth;
  }
  if (toast_->review) {
    reviewWidth = medium.horizontalAdvance("Review");
    buttons += kToastSpacing + reviewWidth;
  }
  // One line while it fits; an error from a server can be longer than the window is wide.
  double textWidth = plain.horizontalAdvance(text);
  double height = kHeight;
  lines_ = {text};
  const double room = widest_ > 0 ? widest_ - 2.0 * kShadow - 2 * kMargin - buttons : textWidth;
  if (textWidth > room) {
    textWidth = std::max(room, 120.0);
    lines_.clear();
    for (const auto& [start, length] : lineBreaks(text, font, textWidth))
      lines_.push_back(text.mid(start, length).trimmed());
    height = std::max(kHeight, static_cast<double>(lines_.size()) * plain.lineSpacing() + 18);
  }
  double x = kShadow + kMargin;
  const double top = kShadow;
  textBox_ = QRectF(x, top, textWidth, height);
  x += textWidth;
  undoBox_ = reviewBox_ = QRectF();
  if (toast_->undo) {
    x += kToastSpacing;
    undoBox_ = QRectF(x, top, undoWidth, height);
    x += undoWidth;
  }
  if (toast_->review) {
    x += kToastSpacing;
    reviewBox_ = QRectF(x, top, reviewWidth, height);
    x += reviewWidth;
  }
  box_ = QRectF(kShadow, top, x + kMargin - kShadow, height);
  // What a screen reader reads of the toast: its text, then its buttons.
  setAccessibleName(text);
  undoSpot_->place(undoBox_);
  reviewSpot_->place(reviewBox_);
  setFixedSize(static_cast<int>(std::ceil(box_.width())) + 2 * kShadow,
               static_cast<int>(std::ceil(height)) + 2 * kShadow);
}

void ToastView::paintEvent(QPaintEvent*) {
  if (!toast_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintPanel(painter, box_, 10, tokenColor(theme_, &app::ThemeTokens::raise), 0.25, 16, 6);
  painter.setPen(QPen(tokenColor(theme_, &app::ThemeTokens::line), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(box_.adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
  painter.setPen(tokenColor(theme_, &app::ThemeTokens::text));
  painter.setFont(uiFont(12.5));
  const double lineHeight = QFontMetricsF(painter.font()).lineSpacing();
  double y = textBox_.center().y() - lineHeight * static_cast<double>(lines_.size()) / 2;
  for (const QString& line : lines_) {
    painter.drawText(QRectF(textBox_.left(), y, textBox_.width(), lineHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, line);
    y += lineHeight;
  }
  if (!undoBox_.isNull()) {
    painter.drawText(undoBox_, Qt::AlignLeft | Qt::AlignVCenter, "Undo");
    const auto cap = app::keyCap("Z", true);
    const QSizeF size = keyCapSize(cap);
    paintKeyCap(painter,
                QPointF(undoBox_.right() - size.width(), undoBox_.center().y() - size.height() / 2),
                cap, theme_);
  }
  if (!reviewBox_.isNull()) {
    painter.setPen(tokenColor(theme_, &app::ThemeTokens::text));
    painter.setFont(uiFont(12.5, QFont::Medium));
    painter.drawText(reviewBox_, Qt::AlignLeft | Qt::AlignVCenter, "Review");
  }
}

void ToastView::mousePressEvent(QMouseEvent* event) {
  if (!toast_) return;
  const QPointF at = event->position();
  if (!undoBox_.isNull() && undoBox_.contains(at)) {
    undo_();
  } else if (!reviewBox_.isNull() && reviewBox_.contains(at) && toast_->review) {
    review_(*toast_->review);
  }
}

ConfirmSheet::ConfirmSheet(const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), theme_(theme) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22 + 24, 22, 22 + 24, 22 + 40);
  column->setSpacing(8);
  // The title can carry an attachment's name from a mail: text, never markup.
  // Both wrap, inside a long word too: an agent's or a file's name reads whole.
  title_ = new WrappedLabel(this);
  title_->setFont(uiFont(15, QFont::DemiBold));
  message_ = new WrappedLabel(this);
  message_->setFont(uiFont(13));
  column->addWidget(title_);
  column->addWidget(message_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  cancel_ = new QPushButton("Cancel", this);
  action_ = new QPushButton(this);
  for (auto* button : {cancel_, action_}) {
    button->setFont(uiFont(13, QFont::Medium));
    button->setFixedHeight(30);
    button->setCursor(Qt::PointingHandCursor);
    // Return is the sheet's to answer, whatever window holds it (a dialog's default button
    // would otherwise take it).
    button->setAutoDefault(false);
    buttons->addWidget(button);
  }
  column->addSpacing(14);
  column->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, [this] { cancel(); });
  connect(action_, &QPushButton::clicked, this, [this] { confirm(); });
  setFixedWidth(kWidth + 2 * 24);
  restyle();
  redraw_ = theme_.onRedraw([this] { restyle(); });
  hide();
}

void ConfirmSheet::restyle() {
  auto css = [](const QColor& color) { return color.name(QColor::HexArgb); };
  const auto token = [this](app::Token t) { return tokenColor(theme_, t); };
  title_->setStyleSheet("color: " + css(token(&app::ThemeTokens::text)));
  message_->setStyleSheet("color: " + css(token(&app::ThemeTokens::text2)));
  const QString shape =
      "border-radius: 8px; padding: 0 14px; border: 1px solid %1;"
      " background: %2; color: %3; outline: none;";
  // The button the keyboard is on wears the accent's ring, since Return and Space press it.
  const QString ring = " QPushButton:focus { border: 2px solid " +
                       css(token(&app::ThemeTokens::accent)) + "; padding: 0 13px; }";
  cancel_->setStyleSheet("QPushButton {" +
                         shape.arg(css(token(&app::ThemeTokens::line)),
                                   css(token(&app::ThemeTokens::kbd)),
                                   css(token(&app::ThemeTokens::text))) +
                         "} QPushButton:pressed {" +
                         shape.arg(css(tokenColor(theme_, &app::ThemeTokens::line, 0.8)),
                                   css(tokenColor(theme_, &app::ThemeTokens::kbd, 0.8)),
                                   css(tokenColor(theme_, &app::ThemeTokens::text, 0.8))) +
                         "}" + ring);
  // Pressed, a button is drawn at 80 % opacity: its fill, border and text alike.
  const QColor fill =
      confirmation_.danger ? QColor(0xC9, 0x30, 0x2C) : token(&app::ThemeTokens::accent);
  QColor pressed = fill;
  pressed.setAlphaF(0.8F);
  action_->setStyleSheet(
      "QPushButton {" + shape.arg("transparent", css(fill), "white") + "} QPushButton:pressed {" +
      shape.arg("transparent", css(pressed), "rgba(255, 255, 255, 204)") + "}" + ring);
  update();
}

bool ConfirmSheet::focusNextPrevChild(bool) {
  // Two buttons: either way, the other one; a notice's one button keeps it.
  (cancel_->hasFocus() && !action_->isHidden() ? action_ : cancel_)->setFocus(Qt::TabFocusReason);
  return true;
}

void ConfirmSheet::present(Confirmation confirmation, std::function<void()> dismiss) {
  confirmation_ = std::move(confirmation);
  dismiss_ = std::move(dismiss);
  title_->setText(QString::fromStdString(confirmation_.title));
  message_->setText(QString::fromStdString(confirmation_.message));
  action_->setText(QString::fromStdString(confirmation_.action));
  cancel_->setText(QString::fromStdString(confirmation_.dismiss));
  const bool acts = !confirmation_.action.empty();
  action_->setVisible(acts);
  restyle();
  // The sheet's width is fixed, so each text's height is known before the layout asks.
  const QMargins margins = layout()->contentsMargins();
  const int room = width() - margins.left() - margins.right();
  for (QLabel* label : {title_, message_}) label->setFixedHeight(label->heightForWidth(room));
  adjustSize();
  show();
  raise();
  (acts && confirmation_.startOnAction ? action_ : cancel_)->setFocus();
}

void ConfirmSheet::cancel() {
  if (dismiss_) dismiss_();
}

void ConfirmSheet::confirm() {
  // The owner sees the sheet closed before the action runs.
  auto perform = confirmation_.perform;
  cancel();
  if (perform) perform();
}

void ConfirmSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintPanel(painter, QRectF(24, 0, kWidth, height() - 40), 12,
             tokenColor(theme_, &app::ThemeTokens::raise), 0.35, 24, 10);
}

bool ConfirmSheet::event(QEvent* event) {
  // The keys the sheet answers are its own: a window's shortcut on Return (a settings page's
  // Save) must not press what the sheet's ring is not on.
  if (event->type() == QEvent::ShortcutOverride) {
    switch (static_cast<QKeyEvent*>(event)->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Escape:
      case Qt::Key_Space:
        event->accept();
        return true;
      default:
        break;
    }
  }
  return QWidget::event(event);
}

void ConfirmSheet::keyPressEvent(QKeyEvent* event) {
  // Return presses the button that wears the ring, as Space does: never one the person cannot
  // see is chosen. With the keyboard elsewhere it only closes the sheet.
  switch (event->key()) {
    case Qt::Key_Escape:
      cancel();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      action_->isVisible() && action_->hasFocus() ? confirm() : cancel();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

namespace {

// The dimmed window under a sheet, as the main window's: the sheet at the top, centred.
class SheetLayer final : public DimLayer {
 public:
  explicit SheetLayer(QWidget& window) : DimLayer(&window) {}
  ConfirmSheet* sheet = nullptr;
  void place() {
    if (sheet) sheet->move((width() - sheet->width()) / 2, 0);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
};

}  // namespace

ConfirmSheet* presentSheet(QWidget& window, const app::ThemeStore& theme,
                           Confirmation confirmation) {
  auto* layer = new SheetLayer(window);
  auto* sheet = new ConfirmSheet(theme, layer);
  sheet->setObjectName("confirmSheet");
  layer->sheet = sheet;
  QPointer<QWidget> before = QApplication::focusWidget();
  // A page rebuilt while the sheet showed has let that widget go: its namesake takes it.
  const QString name = before ? before->objectName() : QString();
  QPointer<QWidget> host = &window;
  layer->show();
  layer->raise();
  sheet->present(std::move(confirmation), [layer, before, name, host] {
    layer->hide();
    layer->deleteLater();
    QWidget* back = before ? before.data() : focusNamesake(host, name);
    if (back) back->setFocus(Qt::OtherFocusReason);
  });
  layer->place();
  return sheet;
}

}  // namespace vorel::views
