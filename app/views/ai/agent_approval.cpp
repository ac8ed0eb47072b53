// The approval card: a raised panel on a deep shadow, its grants fresh for every agent (read and
// drafts on, organising off). It comes up without the keyboard: an agent connects whenever it
// likes, and a key meant for the list, the search or a message must never answer it. Allowing
// takes a click on Allow, or Space on it once the user has moved there; Escape refuses from
// anywhere in the window. Nor does it come up under the pointer, where a click meant for the window
// would land on it: it moves beside the pointer instead, and where the window has no room for
// that, its buttons take no click until the pointer has moved (waiting out a first moment would
// still take a click that came a little late).
#include "app/views/ai/agent_approval.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/views/kit/plain_tip.h"
#include "app/views/kit/tick_box.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"

namespace vorel::views {

namespace {

// The card's panel sits this far inside the widget, leaving room for its shadow.
constexpr int kPanelShadowRoom = 40;
constexpr int kPanelPadding = 24;
// The least room between the pointer and a card moved away from it.
constexpr int kPointerRoom = 12;
// The header's chip symbol and the space after it.
constexpr int kSymbolRoom = 18 + 10;

}  // namespace

AgentApproval::AgentApproval(const std::string& name, Decide decide, const app::ThemeStore& theme,
                             QWidget* parent)
    : QWidget(parent), decide_(std::move(decide)), theme_(theme) {
  setFocusPolicy(Qt::ClickFocus);
  setFixedWidth(kWidth + 2 * kPanelShadowRoom);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kPanelShadowRoom + kPanelPadding, kPanelShadowRoom + kPanelPadding,
                             kPanelShadowRoom + kPanelPadding, kPanelShadowRoom + kPanelPadding);
  column->setSpacing(16);
  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  header->addSpacing(kSymbolRoom);  // the chip symbol, painted
  // The name is the agent's own: text, never markup. A long one is cut to the first line, with
  // the whole of it in the tooltip.
  const QFont titleFont = uiFont(15, QFont::DemiBold);
  const QString fullName = QString::fromStdString(name);
  const QString shownName = QFontMetrics(titleFont).elidedText(
      fullName, Qt::ElideRight, kWidth - 2 * kPanelPadding - kSymbolRoom);
  auto* title = new QLabel(shownName + " wants to use your mail", this);
  title->setTextFormat(Qt::PlainText);
  title->setObjectName("title");
  title->setFont(titleFont);
  if (shownName != fullName) title->setToolTip(plainTip(fullName));
  title->setWordWrap(true);
  title_ = title;
  header->addWidget(title, 1);
  column->addLayout(header);
  auto* explain = new QLabel(
      "Agents connect through Vorel's MCP server. They never see your passwords, everything they "
      "do is logged, and they cannot send mail: drafts wait here for you.",
      this);
  explain->setTextFormat(Qt::PlainText);
  explain->setFont(uiFont(12.5));
  explain->setWordWrap(true);
  explain->setObjectName("explain");
  explain_ = explain;
  column->addWidget(explain);
  auto* boxes = new QVBoxLayout();
  boxes->setSpacing(8);
  const auto box = [&](const char* text, bool on) {
    auto* b = new TickBox(text, this);
    b->setFont(uiFont(13));
    b->setChecked(on);
    boxes->addWidget(b);
    return b;
  };
  read_ = box("Read and search mail", true);
  organize_ = box("Archive, file and snooze conversations", false);
  draft_ = box("Write drafts for me to review", true);
  column->addLayout(boxes);
  auto* buttons = new QHBoxLayout();
  auto* no = new QPushButton("Don't allow", this);
  auto* yes = new QPushButton("Allow", this);
  // Not the default button: Return never allows. The card comes up while the person may be
  // typing elsewhere, and a Return meant for that text must not grant an agent access.
  yes->setAutoDefault(false);
  no->setAutoDefault(false);
  no->setObjectName("refuse");
  yes->setObjectName("allow");
  QObject::connect(no, &QPushButton::clicked, this, [this] { refuse(); });
  QObject::connect(yes, &QPushButton::clicked, this, [this] { allow(); });
  buttons->addWidget(no);
  buttons->addStretch(1);
  buttons->addWidget(yes);
  column->addLayout(buttons);
  for (QAbstractButton* b :
       std::initializer_list<QAbstractButton*>{read_, organize_, draft_, no, yes}) {
    b->setMouseTracking(true);
    b->installEventFilter(this);
  }
  redraw_ = theme_.onRedraw([this] { recolour(); });
  recolour();
}

void AgentApproval::recolour() {
  // The texts, buttons and boxes follow the theme like the add-account sheet's, not the platform
  // style. An empty box is edged in text3: the line colour all but vanishes on the dark card.
  const auto token = [this](app::Token t) { return css(tokenColor(theme_, t)); };
  setStyleSheet(
      QString("QLabel, QCheckBox { color: %3; } QLabel#explain { color: %6; }"
              " QPushButton { border-radius: 7px; padding: 4px 14px; border: 1px solid %1;"
              " background: %2; color: %3; }"
              " QPushButton#allow { background: %4; color: #ffffff; border: 1px solid %4; }"
              " QPushButton:focus { border: 1px solid %4; }"
              " QPushButton#allow:focus { border: 2px solid %3; }"
              " QCheckBox::indicator { width: 14px; height: 14px; border-radius: 4px;"
              " border: 1px solid %7; background: %5; }"
              " QCheckBox::indicator:checked { background: %4; border: 1px solid %4; }"
              " QCheckBox:focus { color: %4; }")
          .arg(token(&app::ThemeTokens::line), token(&app::ThemeTokens::kbd),
               token(&app::ThemeTokens::text), token(&app::ThemeTokens::accent),
               token(&app::ThemeTokens::fill), token(&app::ThemeTokens::text2),
               token(&app::ThemeTokens::text3)));
  update();
}

void AgentApproval::guardAgainstPointerAt(QPoint at) { restingPointer_ = at; }

bool AgentApproval::eventFilter(QObject* watched, QEvent* event) {
  if (!restingPointer_) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseMove: {
      const QPoint now = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
      if ((now - *restingPointer_).manhattanLength() > 3) restingPointer_.reset();
      break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
      return true;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

QRect AgentApproval::panel() const {
  return rect().adjusted(kPanelShadowRoom, kPanelShadowRoom, -kPanelShadowRoom, -kPanelShadowRoom);
}

void AgentApproval::allow() {
  std::vector<client::AgentGrant> grants;
  if (read_->isChecked()) grants.push_back(client::AgentGrant::read);
  if (organize_->isChecked()) grants.push_back(client::AgentGrant::organize);
  if (draft_->isChecked()) grants.push_back(client::AgentGrant::draft);
  if (decide_) decide_(true, std::move(grants));
}

void AgentApproval::refuse() {
  if (decide_) decide_(false, {});
}

void AgentApproval::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Taken and dropped: it must not reach the window behind the card either.
    event->accept();
  } else if (event->key() == Qt::Key_Escape) {
    refuse();
  } else {
    QWidget::keyPressEvent(event);
  }
}

void AgentApproval::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF panel = QRectF(rect()).adjusted(kPanelShadowRoom, kPanelShadowRoom,
                                               -kPanelShadowRoom, -kPanelShadowRoom);
  paintPanel(p, panel, 14, tokenColor(theme_, &app::ThemeTokens::raise), 0.45, 32, 16);
  // Level with the title.
  const qreal top = title_->geometry().center().y() - 9.0;
  paintSymbol(p, QRectF(panel.left() + kPanelPadding, top, 18, 18), "cpu",
              tokenColor(theme_, &app::ThemeTokens::text2));
}

AgentApprovalOverlay::AgentApprovalOverlay(app::AppModel& model, const app::ThemeStore& theme,
                                           QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  parent->installEventFilter(this);
  // Where the keyboard last was outside the card, to give it back after the user answers there.
  QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && now != card_ && !(card_ && card_->isAncestorOf(now))) before_ = now;
  });
  pending_ = model_.pendingAgent.observe([this] { refresh(); });
  refresh();
}

bool AgentApprovalOverlay::eventFilter(QObject* watched, QEvent* event) {
  const bool override = event->type() == QEvent::ShortcutOverride;
  if (card_ && (override || event->type() == QEvent::KeyPress) && watched->isWidgetType() &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    // Escape refuses wherever the keyboard is in the window: refusing grants nothing, so a key
    // meant for a field behind the card costs no more than the agent asking again. Only its
    // first delivery counts, to the widget with the keyboard.
    auto* widget = static_cast<QWidget*>(watched);
    QWidget* focus = QApplication::focusWidget();
    if (widget->window() == window() && (focus ? widget == focus : widget->isWindow())) {
      // Taking the override keeps a shortcut from having the key before it arrives here.
      event->accept();
      if (!override) card_->refuse();
      return true;
    }
  }
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    place();
  }
  return false;
}

QPoint AgentApprovalOverlay::cardPosition(QSize area, QSize card, std::optional<QPoint> pointer) {
  const QPoint centred((area.width() - card.width()) / 2, (area.height() - card.height()) / 2);
  if (!pointer) return centred;
  const QMargins shadow(kPanelShadowRoom, kPanelShadowRoom, kPanelShadowRoom, kPanelShadowRoom);
  const QRect inside(QPoint(0, 0), area);
  // Nothing of the card under the pointer, its shadow included; the panel whole in the window.
  const auto clear = [&](QPoint at) {
    const QRect whole(at, card);
    return inside.contains(whole.marginsRemoved(shadow)) && !whole.contains(*pointer);
  };
  if (clear(centred)) return centred;
  // Below the pointer, above it, then to its right and left.
  const QPoint beside[] = {
      {centred.x(), pointer->y() + kPointerRoom},
      {centred.x(), pointer->y() - kPointerRoom - card.height()},
      {pointer->x() + kPointerRoom, centred.y()},
      {pointer->x() - kPointerRoom - card.width(), centred.y()},
  };
  for (const QPoint& at : beside)
    if (clear(at)) return at;
  return centred;
}

void AgentApprovalOverlay::place() {
  if (!card_) return;
  // A card that came up under the pointer would take a click meant for what was there.
  std::optional<QPoint> pointer;
  const QPoint global = QCursor::pos();
  const QPoint at = mapFromGlobal(global);
  if (rect().contains(at)) pointer = at;
  card_->move(cardPosition(size(), card_->size(), pointer));
  // A window too small to keep the card clear of the pointer: its buttons wait for a move.
  if (pointer && card_->panel().translated(card_->pos()).contains(at))
    card_->guardAgainstPointerAt(global);
}

void AgentApprovalOverlay::refresh() {
  if (card_) {
    // The keyboard goes back where it was when the card came, if the user took it to the card.
    const bool hadKeyboard =
        card_->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == card_;
    // Taken first: hiding the card hands the keyboard on to the next widget by itself.
    const QPointer<QWidget> back = before_;
    card_->hide();
    card_->deleteLater();
    card_ = nullptr;
    if (hadKeyboard && back) back->setFocus();
  }
  const auto& pending = model_.pendingAgent.get();
  setVisible(pending.has_value());
  if (!pending) {
    qApp->removeEventFilter(this);
    return;
  }
  setGeometry(parentWidget()->rect());
  raise();
  // Installed again for each card, so that it comes before the window's key monitor.
  qApp->removeEventFilter(this);
  qApp->installEventFilter(this);
  // The card answers for the agent it names and no other; the model ignores it once that agent
  // has been decided elsewhere.
  card_ = new AgentApproval(
      pending->name,
      [this, id = pending->id](bool approve, std::vector<client::AgentGrant> grants) {
        model_.decideAgent(id, approve, grants);
      },
      theme_, this);
  card_->adjustSize();
  place();
  // Shown without taking the keyboard from whatever the user is typing into.
  if (QWidget* focus = QApplication::focusWidget()) before_ = focus;
  card_->show();
}

void AgentApprovalOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(0.35 * 255)));
}

}  // namespace vorel::views
