#include "app/views/shell/key_monitor.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "app/state/shell/app_model.h"

namespace vorel::views {

app::KeyPress keyPress(const QKeyEvent& event) {
  using app::Key;
  app::KeyPress press;
  const auto mods = event.modifiers();
  press.shift = mods.testFlag(Qt::ShiftModifier);
  press.alt = mods.testFlag(Qt::AltModifier);
  press.ctrl = mods.testFlag(Qt::ControlModifier);
  press.meta = mods.testFlag(Qt::MetaModifier);
  switch (event.key()) {
    case Qt::Key_Return:
      press.key = Key::returnKey;
      return press;
    case Qt::Key_Enter:
      press.key = Key::keypadEnter;
      return press;
    case Qt::Key_Tab:
      press.key = Key::tab;
      return press;
    case Qt::Key_Backtab:
      press.key = Key::tab;
      press.shift = true;
      return press;
    case Qt::Key_Escape:
      press.key = Key::escape;
      return press;
    case Qt::Key_Up:
      press.key = Key::up;
      return press;
    case Qt::Key_Down:
      press.key = Key::down;
      return press;
    case Qt::Key_Left:
      press.key = Key::left;
      return press;
    case Qt::Key_Right:
      press.key = Key::right;
      return press;
    case Qt::Key_Backspace:
      press.key = Key::backspace;
      return press;
    default:
      break;
  }
  QString text = event.text();
  // With Ctrl held the text is a control character; the key's own letter says more.
  if (text.isEmpty() || text.front().unicode() < 0x20) {
    const int key = event.key();
    text = key >= 0x20 && key < 0x7f ? QString(QChar(key)).toLower() : QString();
  }
  press.text = text.toStdString();
  if (!mods.testFlag(Qt::KeypadModifier))
    press.topRowDigit = app::topRowDigit(event.nativeScanCode());
  return press;
}

namespace {

bool editable(const QWidget* widget) {
  if (auto* line = qobject_cast<const QLineEdit*>(widget)) return !line->isReadOnly();
  if (auto* text = qobject_cast<const QTextEdit*>(widget)) return !text->isReadOnly();
  if (auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return !plain->isReadOnly();
  return qobject_cast<const QAbstractSpinBox*>(widget) != nullptr;
}

// The compose view names itself so: a key anywhere in it is the message's, even on a control that
// takes no text.
bool inCompose(const QWidget* widget) {
  for (; widget; widget = widget->parentWidget()) {
    if (widget->objectName() == QLatin1String("composeView")) return true;
  }
  return false;
}

}  // namespace

KeyMonitor::KeyMonitor(QWidget* mainWindow, app::AppModel& model, const app::KeyRouter& router,
                       std::function<bool()> sheetOpen)
    : QObject(mainWindow),
      window_(mainWindow),
      model_(model),
      router_(router),
      sheetOpen_(std::move(sheetOpen)) {
  qApp->installEventFilter(this);
}

KeyMonitor::~KeyMonitor() { qApp->removeEventFilter(this); }

bool KeyMonitor::eventFilter(QObject* watched, QEvent* event) {
  const bool override = event->type() == QEvent::ShortcutOverride;
  if ((event->type() != QEvent::KeyPress && !override) || !watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  // A key press travels from the focused widget up to its parents; only its first delivery
  // counts, so it is routed once.
  if (QWidget* focus = QApplication::focusWidget()) {
    if (widget != focus) return false;
  } else if (!widget->isWindow()) {
    return false;
  }
  app::KeyTarget target;
  target.mainWindow = window_ && widget->window() == window_;
  target.sheet = target.mainWindow && sheetOpen_();
  target.editableText = editable(widget);
  target.compose = inCompose(widget);
  const auto press = keyPress(*static_cast<QKeyEvent*>(event));
  const bool paletteChord = target.mainWindow && !target.sheet && press.ctrl && !press.alt &&
                            !press.shift && press.text == "k";
  if (override) {
    // A text field claims Ctrl+K for itself on some desktops (delete to the end of the line), and
    // a shortcut of the same keys would take the press first; taking the override brings the
    // press here, to the palette, whatever field has the keyboard.
    if (!paletteChord) return false;
    event->accept();
    return true;
  }
  // The command palette's chord.
  if (paletteChord) {
    model_.palette.set(app::PaletteMode::commands);
    return true;
  }
  return router_.route(press, target);
}

}  // namespace vorel::views
