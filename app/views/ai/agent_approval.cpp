// The approval card: a raised panel on a deep shadow, its grants fresh for every agent (read and
// drafts on, organising off). None of its controls takes the keyboard as it comes up: an agent
// connects whenever it likes, and a key meant for the list, the search or a message must never
// answer it. The dimmed window holds the keyboard meanwhile, so those keys go nowhere, neither
// to the card nor to the field beneath. Tab brings the keyboard to the card's controls and goes
// round them; Allow by keys (Space or Return) is asked again on a sheet whose ring starts on
// Cancel, so no stray key grants; a click on Allow allows.
// Escape refuses from anywhere in the window. Every card comes up in one place, centred; when
// the pointer rests where it comes up, its buttons take no click until the pointer has moved,
// since a click from there was meant for the window (waiting out a first moment would still
// take a click that came a little late).
#include "app/views/ai/agent_approval.h"

#include <algorithm>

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
#include "app/views/shell/toast_view.h"

namespace vorel::views {

namespace {

// The card's panel sits this far inside the widget, leaving room for its shadow.
constexpr int kPanelShadowRoom = 40;
constexpr int kPanelPadding = 24;
// The header's chip symbol and the space after it.
constexpr int kSymbolRoom = 18 + 10;

}  // namespace

AgentApproval::AgentApproval(const std::string& name, Decide decide, const app::ThemeStore& theme,
                             QWidget* parent)
    : QWidget(parent), decide_(std::move(decide)), theme_(theme), name_(name) {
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
  const QString wants = " wants to use your mail";
  const QFontMetrics titleMetrics(titleFont);
  const QString shownName =
      titleMetrics.elidedText(fullName, Qt::ElideRight, kWidth - 2 * kPanelPadding - kSymbolRoom);
  auto* title = new QLabel(shownName + wants, this);
  title->setTextFormat(Qt::PlainText);
  title->setObjectName("title");
  title->setFont(titleFont);
  if (shownName != fullName) title->setToolTip(plainTip(fullName));
  // Room for the two lines a long name takes, whatever the name: every card is as tall as the
  // next, so each comes up in the same place.
  title->setWordWrap(true);
  title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  title->setFixedHeight(2 * titleMetrics.lineSpacing());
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
  // As tall as its lines at the card's width from the start, whatever the other texts ask.
  explain->setFixedHeight(explain->heightForWidth(kWidth - 2 * kPanelPadding));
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
  refuse_ = no;
  allow_ = yes;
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
              " QPushButton:focus { border: 2px solid %4; padding: 3px 13px; }"
              " QPushButton#allow:focus { border: 2px solid %3; padding: 3px 13px; }"
              " QCheckBox::indicator { width: 14px; height: 14px; border-radius: 4px;"
              " border: 1px solid %7; background: %5; }"
              " QCheckBox::indicator:checked { background: %4; border: 1px solid %4; }"
              " QCheckBox:focus { color: %4; }"
              " QCheckBox::indicator:focus { border: 2px solid %3; }")
          .arg(token(&app::ThemeTokens::line), token(&app::ThemeTokens::kbd),
               token(&app::ThemeTokens::text), token(&app::ThemeTokens::accent),
               token(&app::ThemeTokens::fill), token(&app::ThemeTokens::text2),
               token(&app::ThemeTokens::text3)));
  update();
}

void AgentApproval::guardAgainstPointerAt(QPoint at) { restingPointer_ = at; }

bool AgentApproval::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool press = event->type() == QEvent::KeyPress && !key->isAutoRepeat();
    const bool activates = key->key() == Qt::Key_Space || key->key() == Qt::Key_Return ||
                           key->key() == Qt::Key_Enter || key->key() == Qt::Key_Select;
    if (watched == allow_ && activates) {
      if (press) askToAllow();
      return true;
    }
    // Return acts on the button with the ring: here, refusing.
    if (watched == refuse_ && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      if (press) refuse();
      return true;
    }
  }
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

void AgentApproval::askToAllow() {
  if (asking()) return;
  std::vector<std::string> may;
  if (read_->isChecked()) may.emplace_back("read and search your mail");
  if (organize_->isChecked()) may.emplace_back("archive, file and snooze conversations");
  if (draft_->isChecked()) may.emplace_back("write drafts for you to review");
  std::string message;
  if (may.empty()) {
    message = name_ + " will be allowed to connect, and may do nothing with your mail.";
  } else {
    message = name_ + " will ";
    for (size_t i = 0; i < may.size(); ++i) {
      if (i > 0) message += i + 1 == may.size() ? " and " : ", ";
      message += may[i];
    }
    message += ", in every account.";
  }
  Confirmation asked{"Allow " + name_ + "?", std::move(message), "Allow",
                     [card = QPointer<AgentApproval>(this)] {
                       if (card) card->allow();
                     }};
  asked.danger = false;
  // Over the card, inside its overlay: the window behind it takes no keys while a card is up.
  question_ = presentSheet(*parentWidget(), theme_, std::move(asked));
}

bool AgentApproval::asking() const { return question_ && question_->isVisible(); }

void AgentApproval::dropQuestion() {
  if (asking()) static_cast<ConfirmSheet*>(question_.data())->cancel();
}

std::vector<QWidget*> AgentApproval::stops() const {
  return {read_, organize_, draft_, refuse_, allow_};
}

void AgentApproval::enter(bool forward) {
  const auto order = stops();
  (forward ? order.front() : order.back())
      ->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

bool AgentApproval::focusNextPrevChild(bool next) {
  const auto order = stops();
  const auto at = std::find(order.begin(), order.end(), QApplication::focusWidget());
  if (at == order.end()) {
    enter(next);
    return true;
  }
  const auto i = static_cast<size_t>(at - order.begin());
  const size_t to = next ? (i + 1) % order.size() : (i + order.size() - 1) % order.size();
  order[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void AgentApproval::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Allow is the card's default; by keys it is asked again. Taken either way: it must not
    // reach the window behind the card.
    event->accept();
    if (!event->isAutoRepeat()) askToAllow();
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
    : DimLayer(parent), model_(model), theme_(theme) {
  parent->installEventFilter(this);
  pending_ = model_.pendingAgent.observe([this] { refresh(); });
  refresh();
}

bool AgentApprovalOverlay::eventFilter(QObject* watched, QEvent* event) {
  const bool override = event->type() == QEvent::ShortcutOverride;
  const bool key = (override || event->type() == QEvent::KeyPress) && watched->isWidgetType();
  // While the card asks again, its sheet has the keys: Escape there closes the question alone.
  if (card_ && key && !card_->asking()) {
    const int pressed = static_cast<QKeyEvent*>(event)->key();
    auto* widget = static_cast<QWidget*>(watched);
    QWidget* focus = QApplication::focusWidget();
    // Tab from outside brings the keyboard to the card: the window behind takes no keys while it
    // is up. A text field keeps its own Tab.
    if ((pressed == Qt::Key_Tab || pressed == Qt::Key_Backtab) && focus && widget == focus &&
        widget->window() == window() && !isAncestorOf(focus) &&
        !focus->testAttribute(Qt::WA_InputMethodEnabled)) {
      event->accept();
      if (!override) card_->enter(pressed == Qt::Key_Tab);
      return true;
    }
  }
  if (card_ && key && !card_->asking() && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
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

QPoint AgentApprovalOverlay::cardPosition(QSize area, QSize card) {
  // The panel's top stays in the window when the window is shorter than the card.
  const int top = std::max((area.height() - card.height()) / 2, -kPanelShadowRoom);
  return {(area.width() - card.width()) / 2, top};
}

void AgentApprovalOverlay::place() {
  if (!card_) return;
  card_->move(cardPosition(size(), card_->size()));
  // A card that came up under the pointer would take a click meant for what was there: its
  // buttons wait for a move.
  const QPoint global = QCursor::pos();
  const QPoint at = mapFromGlobal(global);
  if (rect().contains(at) && card_->panel().translated(card_->pos()).contains(at))
    card_->guardAgainstPointerAt(global);
}

void AgentApprovalOverlay::refresh() {
  if (card_) {
    card_->dropQuestion();
    // The dimming holds the keyboard while the card goes, for the next card or, as it goes too,
    // to give back to what had it when it came.
    if (isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
    card_->hide();
    card_->deleteLater();
    card_ = nullptr;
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
  // Shown with none of its controls taking the keyboard: the dimming holds it.
  card_->show();
}

}  // namespace vorel::views
