/*
 * Paints a rounded search box around a frameless line edit and keeps the edit in step with the
 * model's search. Typing goes from the edit to the model, and a change in the model comes back
 * through an observer that also refits and repaints. The right end holds one thing at a time, a
 * spinner or a key cap. fitText(), retip() and paintEvent() each read that state anew, so whatever
 * changes it has to call retip() and update() together.
 */
#include "app/views/mail_list/search_field.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "app/state/ai/ai_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {
constexpr double kGlyph = 12;
constexpr const char* kAiKey = "⌘J";
}  // namespace

SearchField::SearchField(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  setMinimumWidth(130);
  setMaximumWidth(196);
  setFixedHeight(28);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  row_ = new QHBoxLayout(this);
  edit_ = new QLineEdit(this);
  edit_->setObjectName("search");
  edit_->setFrame(false);
  edit_->setPlaceholderText("Search");
  edit_->setFont(uiFont(12));
  edit_->installEventFilter(this);
  row_->addWidget(edit_);
  fitText();

  // textEdited fires for the user's edits but not for setText(), so text written back from the
  // model below does not set the search again.
  connect(edit_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_.list().setSearch(text.toStdString()); });
  connections_.push_back(model_.list().search().observe([this] {
    const auto text = QString::fromStdString(model_.list().search().get());
    // setText() would move the cursor to the end. After a keystroke the two texts already match,
    // and skipping the call leaves the cursor where the user is typing.
    if (edit_->text() != text) edit_->setText(text);
    retip();
    update();  // the key cap follows the text
  }));
  connections_.push_back(model_.focusSearchRequest.observe([this] { edit_->setFocus(); }));
  // Only the spinner's corner repaints as it turns, never the text being typed.
  turning_ = new Turning(this, [this] { update(spinnerRect().toAlignedRect()); });
  connections_.push_back(model_.ai().aiSearching.observe([this] {
    // A hidden field does not animate; showEvent() starts the spinner if the search is still
    // running by then.
    turning_->setRunning(model_.ai().aiSearching.get() && isVisible());
    retip();
    update();
  }));
  connections_.push_back(theme_.onRedraw([this] { restyle(); }));
  restyle();
}

// Room on the left for the glyph, on the right for what the field's end shows now (a key cap,
// the spinner, or nothing): the text keeps every point the accessory does not take, so the start
// of a query stays in sight.
void SearchField::fitText() {
  int right = 8;
  if (model_.ai().aiSearching.get()) {
    // The 5 pt inset and 12 pt width of spinnerRect(), then 7 pt of gap: 24 in all. At 196 wide
    // the text stops at 172 and the spinner starts at 179.
    right = 5 + 12 + 7;
  } else if (const auto shown = cap()) {
    right = 5 + static_cast<int>(std::ceil(keyCapSize(app::keyCap(*shown, false)).width())) + 7;
  }
  row_->setContentsMargins(10 + static_cast<int>(kGlyph) + 7, 0, right, 0);
}

QSize SearchField::sizeHint() const { return {196, 28}; }

// The tip of the accessory at the field's end: the spinner's, or the AI key cap's.
void SearchField::retip() {
  fitText();
  if (model_.ai().aiSearching.get())
    setToolTip(QString::fromUtf8("Searching with AI…"));
  else if (edit_->hasFocus() && model_.ai().searchLooksLikeRequest())
    setToolTip("Search with AI");
  else
    setToolTip(QString());
}

void SearchField::restyle() {
  edit_->setStyleSheet(QString("QLineEdit { background: transparent; border: none; color: %1; }")
                           .arg(tokenColor(theme_, &app::ThemeTokens::text).name()));
  QPalette palette = edit_->palette();
  palette.setColor(QPalette::PlaceholderText, tokenColor(theme_, &app::ThemeTokens::text3));
  edit_->setPalette(palette);
  update();
}

bool SearchField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_) {
    // cap() depends on focus, so gaining or losing it refits and repaints the field. The event is
    // not consumed, because the edit needs it too.
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      model_.searchFocused.set(event->type() == QEvent::FocusIn);
      retip();
      update();
    } else if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Counting up gives a new value on each press, so a second Return is a change as well.
        // Returning true keeps the key from the edit.
        model_.focusListRequest.set(model_.focusListRequest.get() + 1);
        return true;
      }
      if (key == Qt::Key_Escape) {
        if (!model_.list().search().get().empty()) model_.list().setSearch("");
        model_.focusListRequest.set(model_.focusListRequest.get() + 1);
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

std::optional<std::string> SearchField::cap() const {
  // The spinner is checked first, so it never shares the end with a cap. Without focus the cap is
  // "/" even when the field holds text; with focus, ordinary text shows none.
  if (model_.ai().aiSearching.get()) return std::nullopt;
  if (!edit_->hasFocus()) return "/";
  // The text reads as a request: AI search is a key away.
  if (model_.ai().searchLooksLikeRequest()) return capText(kAiKey);
  return std::nullopt;
}

bool SearchField::spinning() const { return turning_->running(); }

QRectF SearchField::spinnerRect() const {
  return {width() - 5 - kGlyph, height() / 2.0 - kGlyph / 2, kGlyph, kGlyph};
}

// Catches up with a search that began or ended while the field was hidden.
void SearchField::showEvent(QShowEvent*) { turning_->setRunning(model_.ai().aiSearching.get()); }
void SearchField::hideEvent(QHideEvent*) { turning_->setRunning(false); }

void SearchField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(rect(), 8, 8);
  painter.fillPath(shape, tokenColor(theme_, &app::ThemeTokens::fill));
  // The magnifying glass.
  const QColor glyph = tokenColor(theme_, &app::ThemeTokens::text3);
  painter.setPen(QPen(glyph, 1.4, Qt::SolidLine, Qt::RoundCap));
  const QPointF centre(10 + 4.6, height() / 2.0 - 1);
  painter.drawEllipse(centre, 4.2, 4.2);
  painter.drawLine(centre + QPointF(3.1, 3.1), centre + QPointF(6.2, 6.2));

  if (model_.ai().aiSearching.get())
    paintSpinnerArc(painter, spinnerRect().topLeft(), spinnerRect().width(), turning_->angle(),
                    glyph);
  if (const auto cap = this->cap()) {
    const auto look = app::keyCap(*cap, false);
    const QSizeF size = keyCapSize(look);
    // Uses the same look, size and 5 pt inset that fitText() measured, so the cap lies in the
    // margin beside the text.
    paintKeyCap(painter, QPointF(width() - 5 - size.width(), (height() - size.height()) / 2), look,
                theme_);
  }
}

}  // namespace vorel::views
