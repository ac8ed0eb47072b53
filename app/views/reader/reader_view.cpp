// The reader view: header, images banner and the conversation's page.
#include "app/views/reader/reader_view.h"

#include "app/state/kit/log_failure.h"
#include "app/views/invitations/rsvp_popover.h"
#include "app/views/reader/card_scripts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include "app/state/calendar/calendar_model.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/reader/reader_model.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"
#include "app/views/reader/reader_engine.h"
#include "app/views/reader/reader_page.h"

namespace vorel::views {

namespace {

// The card link that opens a panel of this kind, as the page's selector.
QString linkSelector(app::RsvpPanel::Kind kind) {
  using Kind = app::RsvpPanel::Kind;
  switch (kind) {
    case Kind::calendars:
      return ".vorel-add";
    case Kind::note:
      return ".vorel-rsvp-note";
    case Kind::scope:
      return ".vorel-rsvp-scope";
    case Kind::propose:
      break;
  }
  return ".vorel-rsvp-propose";
}

using app::ThemeTokens;

// A plain button: its title, and optionally a key hint after it, in the theme's colours; a long
// title is shortened in the middle.
class TextButton final : public QAbstractButton {
 public:
  TextButton(const QString& title, const QFont& font, QWidget* parent)
      : QAbstractButton(parent), font_(font) {
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  }
  void setHint(const QString& hint, QFont font) {
    hint_ = hint;
    hintFont_ = std::move(font);
    updateGeometry();
  }
  void setColors(QColor text, QColor hint) {
    color_ = text;
    hintColor_ = hint;
    update();
  }
  void setElides(bool elides) {
    elides_ = elides;
    setSizePolicy(elides ? QSizePolicy::Preferred : QSizePolicy::Maximum, QSizePolicy::Fixed);
  }

  QSize sizeHint() const override {
    const QFontMetricsF metrics(font_);
    double width = metrics.horizontalAdvance(text());
    if (!hint_.isEmpty()) width += 6 + QFontMetricsF(hintFont_).horizontalAdvance(hint_);
    return {static_cast<int>(std::ceil(width)) + 1, static_cast<int>(std::ceil(metrics.height()))};
  }
  QSize minimumSizeHint() const override {
    if (!elides_) return sizeHint();
    return {QFontMetrics(font_).horizontalAdvance("Always from …"), sizeHint().height()};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QColor color = color_;
    if (isDown()) color.setAlphaF(0.6);
    painter.setFont(font_);
    painter.setPen(color);
    double hintWidth = 0;
    if (!hint_.isEmpty()) hintWidth = 6 + QFontMetricsF(hintFont_).horizontalAdvance(hint_);
    const QFontMetrics metrics(font_);
    const int room = width() - static_cast<int>(std::ceil(hintWidth));
    const QString shown = metrics.elidedText(text(), Qt::ElideMiddle, room);
    const QRect box(0, 0, room, height());
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, shown);
    if (!hint_.isEmpty()) {
      painter.setFont(hintFont_);
      painter.setPen(hintColor_);
      const int x = metrics.horizontalAdvance(shown) + 6;
      painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, hint_);
    }
  }

 private:
  QFont font_;
  QFont hintFont_;
  QString hint_;
  QColor color_;
  QColor hintColor_;
  bool elides_ = false;
};

// The blocked-images symbol: a picture with a warning badge at its corner.
class BlockedImagesIcon final : public QWidget {
 public:
  explicit BlockedImagesIcon(QWidget* parent) : QWidget(parent) { setFixedSize(17, 14); }
  void setColors(QColor ink, QColor ground) {
    ink_ = ink;
    ground_ = ground;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(ink_, 1.2);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(0.6, 1.1, 12.8, 10.4), 2, 2);
    QPainterPath hills;
    hills.moveTo(1.2, 10.2);
    hills.lineTo(4.8, 6.4);
    hills.lineTo(7.4, 8.8);
    hills.lineTo(9.2, 7.2);
    hills.lineTo(12.8, 10.2);
    p.drawPath(hills);
    p.drawEllipse(QPointF(9.4, 4.2), 1.1, 1.1);
    // The badge sits on a disc of the background so it reads over the frame.
    p.setPen(Qt::NoPen);
    p.setBrush(ground_);
    p.drawEllipse(QPointF(13.2, 10.0), 4.2, 4.2);
    p.setBrush(ink_);
    p.drawEllipse(QPointF(13.2, 10.0), 3.3, 3.3);
    p.setPen(QPen(ground_, 1.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(13.2, 8.3), QPointF(13.2, 10.3));
    p.drawPoint(QPointF(13.2, 11.9));
  }

 private:
  QColor ink_;
  QColor ground_;
};

QString textStyle(const app::ThemeStore& theme, app::Token token) {
  return QString("color: %1; background: transparent;").arg(tokenColor(theme, token).name());
}

}  // namespace

ReaderView::ReaderView(app::AppModel& model, app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  build();
  follow_ = new QTimer(this);
  follow_->setSingleShot(true);
  follow_->setInterval(100);
  connect(follow_, &QTimer::timeout, this, [this] { followAnchor(); });
  const auto reflect = [this] { reflectCard(); };
  cardWatch_.push_back(model_.invitations().pendingAnswer.observe(reflect));
  cardWatch_.push_back(model_.invitations().answerChoices.observe(reflect));
  cardWatch_.push_back(model_.invitations().rsvpMessage.observe(reflect));
  cardWatch_.push_back(model_.invitations().pendingDecline.observe(
      [this] { markSending(sendingDecline_, model_.invitations().pendingDecline.get()); }));
  cardWatch_.push_back(model_.invitations().pendingRemoval.observe(
      [this] { markSending(sendingRemoval_, model_.invitations().pendingRemoval.get()); }));
  cardWatch_.push_back(model_.invitations().cardFailure.observe([this] { showCardFailure(); }));
  cardWatch_.push_back(model_.invitations().rsvpPanel.observe([this] { showPopover(); }));
  cardWatch_.push_back(model_.invitations().findTime.observe([this] {
    // Out of sight while find a time is open over it, and out of the keys' way: back, with the
    // keyboard, when it closes.
    if (!popover_) return;
    popover_->setVisible(!model_.invitations().findTime.get() && !outOfSight_);
    if (model_.invitations().findTime.get()) {
      if (QWidget* focus = QApplication::focusWidget(); focus && popover_->isAncestorOf(focus))
        focus->clearFocus();
      return;
    }
    focusPopover();
  }));
  cardWatch_.push_back(model_.invitations().proposeFor.observe([this] {
    const auto message = model_.invitations().proposeFor.get();
    if (!message) return;
    model_.invitations().proposeFor.set(std::nullopt);
    // As the card's own link does, so that the panel and what it sends are that card's.
    rsvp(*message, "propose");
  }));
}

void ReaderView::ensurePage() {
  // The web engine needs a window system; the offscreen platform of the view tests has none, and
  // there the view shows its header alone (the page is tested under Xvfb). It starts with the
  // first conversation shown: starting it costs a launch hundreds of milliseconds and its
  // processes' memory.
  if (reader_ || held_ || QGuiApplication::platformName() == "offscreen") return;
  std::string error;
  const MakeReaderWeb make = readerWeb(&error);
  if (!make) {
    // The header still shows; the reason goes where the program's messages go, once.
    if (!engineFailed_) std::fprintf(stderr, "Vorel cannot show mail: %s\n", error.c_str());
    engineFailed_ = true;
    return;
  }
  ReaderEngineParts made;
  make(this, &made);
  reader_.reset(made.page);
  wireReader();
  auto* column = static_cast<QVBoxLayout*>(layout());
  if (stretch_) {
    column->removeItem(stretch_);
    delete stretch_;
    stretch_ = nullptr;
  }
  web_ = made.web;
  webWidget_ = made.widget;
  column->addWidget(webWidget_, 1);
  renderedMode_ = theme_.appearance().get();
  reader_->setTheme(theme_.active().get(), renderedMode_);
}

void ReaderView::wireReader() {
  auto& links = reader_->links();
  links.onAttachment = [this](int64_t message, uint32_t index) {
    if (onAttachment) onAttachment(message, index);
  };
  links.onSaveAll = [this](int64_t message) {
    if (onSaveAll) onSaveAll(message);
  };
  links.onRsvp = [this](int64_t message, const std::string& action) { rsvp(message, action); };
  // An open panel moves with its link as the page scrolls.
  reader_->onScrolled = [this] {
    if (popover_) followAnchor();
  };
  links.onToggle = [this](int64_t message, bool open) {
    auto states = model_.reader().expandedMessages.get();
    states[message] = open;
    model_.reader().expandedMessages.set(std::move(states));
  };
  links.open = [this](const QUrl& url) {
    const auto& openURL = model_.environment().openURL;
    if (openURL) {
      openURL(url.toString(QUrl::FullyEncoded).toStdString());
    } else {
      QDesktopServices::openUrl(url);
    }
  };
  links.join = [this](const MeetingLink& link) {
    model_.calendar().join(client::MeetingInfo{.joinUrl = link.web, .appUrl = link.app});
  };
  auto& images = reader_->images();
  images.core = &model_.core();
  images.main = model_.environment().main;
}

void ReaderView::build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new QWidget(this);
  auto* head = new QVBoxLayout(header_);
  head->setContentsMargins(56, 30, 56, 16);
  head->setSpacing(6);

  subject_ = new QLabel(header_);
  QFont subjectFont = uiFont(21, QFont::DemiBold);
  subjectFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
  subject_->setFont(subjectFont);
  subject_->setTextFormat(Qt::PlainText);
  subject_->setWordWrap(true);
  subject_->setMaximumWidth(560);
  subject_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  subject_->setCursor(Qt::IBeamCursor);
  head->addWidget(subject_);

  messageLine_ = new QWidget(header_);
  auto* line = new QHBoxLayout(messageLine_);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(14);
  count_ = new QLabel(messageLine_);
  count_->setFont(uiFont(12.5));
  line->addWidget(count_);
  auto* unsubscribe = new TextButton("Unsubscribe", uiFont(12.5), messageLine_);
  unsubscribe->setHint(QString::fromStdString(capText("⌘U")), uiFont(11));
  unsubscribe->setToolTip("Leave this mailing list and archive the conversation");
  connect(unsubscribe, &QAbstractButton::clicked, this, [this] {
    if (onUnsubscribe) onUnsubscribe();
  });
  unsubscribe_ = unsubscribe;
  line->addWidget(unsubscribe_);
  line->addStretch(1);
  head->addWidget(messageLine_);

  banner_ = new QWidget(header_);
  auto* bar = new QHBoxLayout(banner_);
  bar->setContentsMargins(0, 8, 0, 0);
  bar->setSpacing(10);
  bannerIcon_ = new BlockedImagesIcon(banner_);
  bar->addWidget(bannerIcon_);
  bannerText_ = new QLabel(banner_);
  bannerText_->setTextFormat(Qt::PlainText);
  bannerText_->setFont(uiFont(12.5));
  bannerText_->setToolTip(
      "Vorel blocks remote images so senders can't see when you read their mail.");
  bannerText_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  bar->addWidget(bannerText_);
  auto* load = new TextButton("Load Images", uiFont(12.5, QFont::Medium), banner_);
  connect(load, &QAbstractButton::clicked, this, [this] { loadImages(); });
  loadImages_ = load;
  bar->addWidget(loadImages_);
  auto* always = new TextButton("", uiFont(12.5), banner_);
  always->setElides(true);
  always->setToolTip("Load remote images from this sender without asking");
  connect(always, &QAbstractButton::clicked, this, [this] { trustSender(true); });
  always_ = always;
  bar->addWidget(always_, 1);
  head->addWidget(banner_);

  column->addWidget(header_);

  renderedMode_ = theme_.appearance().get();
  column->addStretch(1);
  stretch_ = column->itemAt(column->count() - 1);
  applyColors();
  redraw_ = theme_.onRedraw([this] { themeChanged(); });
  refreshHeader();
}

ReaderView::~ReaderView() {
  // The view lets go of the page before the page and its profile go.
  delete webWidget_;
  webWidget_ = nullptr;
  web_ = nullptr;
}

void ReaderView::show(const client::ThreadView& thread) {
  const bool sameDocument =
      thread_ && thread_->threadId == thread.threadId && thread_->html == thread.html;
  const bool allowedBefore = thread_ && remoteAllowed();
  thread_ = thread;
  ensurePage();
  if (!sameDocument && reader_) reader_->links().shown = ConversationLinks::of(thread);
  if (!sameDocument || allowedBefore != remoteAllowed()) {
    render();
  } else {
    refreshHeader();
  }
}

void ReaderView::releaseEngine() {
  if (!held_) return;
  held_ = false;
  ensurePage();
  if (!reader_ || !thread_) return;
  reader_->links().shown = ConversationLinks::of(*thread_);
  render();
}

bool ReaderView::remoteAllowed() const {
  if (imagesLoaded_) return true;
  if (trustOverride_) return *trustOverride_;
  return thread_ && thread_->imagesTrusted;
}

void ReaderView::render() {
  if (!thread_) return;
  if (shownThread_ != thread_->threadId) {
    shownThread_ = thread_->threadId;
    imagesLoaded_ = false;
    trustOverride_.reset();
  }
  renderedMode_ = theme_.appearance().get();
  refreshHeader();
  if (!reader_) return;
  reader_->images().allowsRemote = remoteAllowed();
  reader_->setTheme(theme_.active().get(), renderedMode_);
  const auto expanded = model_.reader().expandedMessages.get();
  std::string debugFolder;
  const auto* defaults = model_.environment().defaults;
  if (defaults && defaults->flag("VorelReaderDebug")) debugFolder = model_.dataDirectory();
  // A refreshed conversation is a new document: the card shows again the answer being sent and
  // the choices made on it.
  const int rendering = ++renders_;
  reader_->show(
      thread_->html,
      [this, expanded, rendering] {
        if (!expanded.empty()) reader_->expand(expanded);
        const auto& invitations = model_.invitations();
        // The page marks the shown date's answer; a series reads as its own until a date is
        // chosen.
        const auto active = invitations.activeInvitation();
        const bool scoped = active && app::scopedAnswer(*active, invitations.answerChoices.get()) !=
                                          app::answerOf(active->answer);
        if (invitations.answerChoices.get() != app::AnswerChoices{} ||
            invitations.pendingAnswer.get() || scoped)
          reflectCard();
        if (model_.invitations().cardFailure.get()) showCardFailure();
        // A load cut short by the next document ends too; only the document on screen counts.
        if (rendering == renders_) ++loads_;
      },
      debugFolder);
}

void ReaderView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Automated runs may ask for the images of the conversation the reader comes on screen with;
  // the conversations opened after it block theirs as usual.
  const auto* defaults = model_.environment().defaults;
  if (defaults && defaults->flag("VorelLoadImages") && thread_ && thread_->remoteImages > 0 &&
      !remoteAllowed())
    loadImages();
}

void ReaderView::loadImages() {
  imagesLoaded_ = true;
  render();
}

void ReaderView::trustSender(bool trusted) {
  if (!thread_ || thread_->imageSender.empty()) return;
  try {
    model_.core().setSenderTrusted(thread_->imageSender, trusted);
  } catch (const std::exception& caught) {
    app::logFailure("setSenderTrusted", caught);
    // The choice still holds for the conversation on screen.
  }
  trustOverride_ = trusted;
  imagesLoaded_ = trusted;
  render();
}

void ReaderView::rsvp(int64_t messageId, const std::string& action) {
  if (onRsvp) onRsvp(messageId, action);
  if (!model_.invitations().cardAction(messageId, action)) return;
  if (action == "add" || action == "note" || action == "scope" || action == "propose")
    openPopover(messageId, action);
}

void ReaderView::openPopover(int64_t messageId, const std::string& action) {
  using Kind = app::RsvpPanel::Kind;
  const Kind kind = action == "add"     ? Kind::calendars
                    : action == "note"  ? Kind::note
                    : action == "scope" ? Kind::scope
                                        : Kind::propose;
  // The same link again closes its popover.
  if (const auto& open = model_.invitations().rsvpPanel.get(); open && open->kind == kind) {
    model_.invitations().rsvpPanel.set(std::nullopt);
    return;
  }
  if (!reader_) return;
  const QString selector = linkSelector(kind);
  reader_->runScript(frameScript(messageId, selector), [this, messageId, kind](const QVariant& v) {
    const auto frame = frameOf(v);
    if (!frame) return;
    const app::PageRect at{frame->x(), frame->y(), frame->width(), frame->height()};
    if (kind == Kind::calendars)
      model_.invitations().openAddMenu(messageId, at);
    else
      model_.invitations().rsvpPanel.set(app::RsvpPanel{kind, at});
  });
}

namespace {

// The invitation panels grow from a little smaller about their top-left corner as they fade in,
// on a quick spring; the calendar menu from a little smaller still.
Transition popoverMotion(app::RsvpPanel::Kind kind) {
  return {springMotion(0.16, 0.85), kind == app::RsvpPanel::Kind::calendars ? 0.96 : 0.97,
          Qt::TopLeftCorner};
}

}  // namespace

void ReaderView::showPopover() {
  if (popover_) {
    hideWith(popover_, popoverMotion(static_cast<RsvpPopover*>(popover_)->kind()));
    popover_->deleteLater();
    popover_ = nullptr;
  }
  anchor_.reset();
  outOfSight_ = false;
  const auto& panel = model_.invitations().rsvpPanel.get();
  const auto active = model_.invitations().activeInvitation();
  if (!panel || !active) return;
  if (panel->kind == app::RsvpPanel::Kind::propose && !active->newTime) return;
  client::InvitationInfo shown = *active;
  // The calendars are the card's whose link opened them, which may hold nothing to answer.
  if (panel->kind == app::RsvpPanel::Kind::calendars)
    shown.messageId = model_.invitations().rsvpMessage.get().value_or(active->messageId);
  auto* popover = new RsvpPopover(model_, theme_, panel->kind, std::move(shown), this);
  popover_ = popover;
  placePopover();
  popover->setOnResized([this] { placePopover(); });
  popover->raise();
  if (model_.invitations().findTime.get() || outOfSight_)
    popover->hide();
  else
    showWith(popover, popoverMotion(panel->kind));
  focusPopover();
}

void ReaderView::placePopover() {
  auto* popover = static_cast<RsvpPopover*>(popover_);
  const auto& panel = model_.invitations().rsvpPanel.get();
  if (!popover || !panel) return;
  const QPoint page = webWidget_ ? webWidget_->geometry().topLeft() : QPoint(0, header_->height());
  const app::PageRect anchor = anchor_.value_or(panel->anchor);
  const double anchorX = panel->kind == app::RsvpPanel::Kind::calendars
                             ? anchor.x + anchor.width + 6 - popover->panelWidth()
                             : anchor.x - 6;
  const int room = (popover->width() - popover->panelWidth()) / 2;
  const int panelHeight = popover->height() - 2 * room;
  // The anchor reaches from the card's answer buttons to the bottom of its links: under it when
  // the panel fits there, else above it, covering neither; never past the reader's edges.
  const int top = page.y() + 8;
  const int bottom = height() - 8;
  const int linkTop = page.y() + static_cast<int>(anchor.y);
  const int linkBottom = page.y() + static_cast<int>(anchor.y + anchor.height);
  const int below = linkBottom + 6;
  const int above = linkTop - 6 - panelHeight;
  int y = below + panelHeight <= bottom ? below : above >= top ? above : bottom - panelHeight;
  y = std::max(std::min(y, bottom - panelHeight), top);
  int x = page.x() + static_cast<int>(std::max(8.0, anchorX));
  x = std::max(8, std::min(x, width() - 8 - popover->panelWidth()));
  popover->move(x - room, y - room);
  // Scrolled out of the page with its link, the panel goes out of sight and leaves the keys; it
  // comes back with the link.
  const bool inSight = linkBottom > page.y() && linkTop < height();
  if (inSight == outOfSight_) {
    outOfSight_ = !inSight;
    const bool shown = inSight && !model_.invitations().findTime.get();
    if (!shown)
      if (QWidget* focus = QApplication::focusWidget(); focus && popover->isAncestorOf(focus))
        focus->clearFocus();
    popover->setVisible(shown);
    if (shown) focusPopover();
  }
}

void ReaderView::focusPopover() {
  // A hidden panel never takes the keys: what is typed goes to what is on screen.
  auto* popover = static_cast<RsvpPopover*>(popover_);
  if (!popover || popover->isHidden()) return;
  if (auto* start = popover->startField())
    start->setFocus();
  else if (auto* note = popover->noteField())
    note->setFocus();
  else
    popover->setFocus();
}

void ReaderView::reflectCard() {
  if (!reader_) return;
  const auto active = model_.invitations().activeInvitation();
  if (!active) return;
  const auto chosen = model_.invitations().pendingAnswer.get()
                          ? model_.invitations().pendingAnswer.get()
                          : app::scopedAnswer(*active, model_.invitations().answerChoices.get());
  reader_->runScript(
      reflectScript(active->messageId, chosen, model_.invitations().pendingAnswer.get().has_value(),
                    model_.invitations().answerChoices.get(), active->occurrenceDay));
  followAnchor();
}

void ReaderView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The page lays the card out again at its new width, in its own time; the open panel then
  // follows its link.
  if (popover_) follow_->start();
}

void ReaderView::followAnchor() {
  const auto& panel = model_.invitations().rsvpPanel.get();
  const auto active = model_.invitations().activeInvitation();
  if (!reader_ || !popover_ || !panel || !active) return;
  const QString selector = linkSelector(panel->kind);
  // The card whose link opened the panel (an added meeting's holds no invitation).
  const int64_t card = model_.invitations().rsvpMessage.get().value_or(active->messageId);
  // The page runs scripts in order, so this measures the links as the reflection left them.
  QPointer<QWidget> shown = popover_;
  reader_->runScript(frameScript(card, selector), [this, shown](const QVariant& v) {
    const auto frame = frameOf(v);
    if (!frame || !shown || shown != popover_) return;
    // Placed again even where the link stayed: a shorter reader moves its bottom edge.
    anchor_ = app::PageRect{frame->x(), frame->y(), frame->width(), frame->height()};
    placePopover();
  });
}

void ReaderView::showCardFailure() {
  if (!reader_) return;
  const auto& failure = model_.invitations().cardFailure.get();
  if (failure) {
    reader_->runScript(failedScript(failure->message, failure->text));
    failedCard_ = failure->message;
  } else if (failedCard_) {
    reader_->runScript(failedScript(*failedCard_, ""));
    failedCard_.reset();
  }
}

void ReaderView::markSending(std::optional<int64_t>& was, const std::optional<int64_t>& now) {
  if (reader_) {
    if (now)
      reader_->runScript(sendingScript(*now, true));
    else if (was)
      reader_->runScript(sendingScript(*was, false));
  }
  was = now;
}

void ReaderView::refreshHeader() {
  if (!thread_) {
    header_->setVisible(false);
    return;
  }
  header_->setVisible(true);
  const auto& t = *thread_;
  subject_->setText(t.subject.empty() ? QString("(no subject)")
                                      : QString::fromStdString(t.subject));
  messageLine_->setVisible(t.messageCount > 1 || t.mailingList);
  count_->setVisible(t.messageCount >= 2);
  count_->setText(QString::number(t.messageCount) + " messages");
  unsubscribe_->setVisible(t.mailingList);
  const bool blocked = t.remoteImages > 0 && !remoteAllowed();
  banner_->setVisible(blocked);
  bannerText_->setText(t.remoteImages == 1
                           ? QString("1 remote image blocked")
                           : QString::number(t.remoteImages) + " remote images blocked");
  always_->setVisible(!t.imageSender.empty());
  always_->setText("Always from " + QString::fromStdString(t.imageSender));
  always_->updateGeometry();
}

void ReaderView::applyColors() {
  subject_->setStyleSheet(textStyle(theme_, &ThemeTokens::text));
  count_->setStyleSheet(textStyle(theme_, &ThemeTokens::text3));
  bannerText_->setStyleSheet(textStyle(theme_, &ThemeTokens::text2));
  static_cast<TextButton*>(unsubscribe_)
      ->setColors(tokenColor(theme_, &ThemeTokens::text2), tokenColor(theme_, &ThemeTokens::text3));
  static_cast<TextButton*>(loadImages_)
      ->setColors(tokenColor(theme_, &ThemeTokens::accent), QColor());
  static_cast<TextButton*>(always_)->setColors(tokenColor(theme_, &ThemeTokens::text2), QColor());
  static_cast<BlockedImagesIcon*>(bannerIcon_)
      ->setColors(tokenColor(theme_, &ThemeTokens::text3),
                  tokenColor(theme_, &ThemeTokens::reader));
  update();
}

void ReaderView::themeChanged() {
  applyColors();
  // Another appearance decides the document's colour conditions anew: load it again. Another
  // palette in the same appearance only swaps the custom properties.
  if (thread_ && theme_.appearance().get() != renderedMode_) return render();
  if (!reader_) return;
  reader_->setTheme(theme_.active().get(), theme_.appearance().get());
  reader_->applyTheme();
}

void ReaderView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), tokenColor(theme_, &ThemeTokens::reader));
}

}  // namespace vorel::views
