/*
 * Puts an envelope in the desktop's tray and keeps its picture, tooltip and menu in step with the
 * mail list, the calendar and the update checker. The constructor builds the menu and icon once,
 * then has the model's and the checker's signals run refresh(). That method alone recomputes the
 * label state (symbol_, text_, meetingShown_), which toolTip() and the accessors read back. Menu
 * actions keep no data of their own: they ask the model, the checker or the shell callbacks when
 * triggered.
 */
#include "app/views/desktop/tray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTextBoundaryFinder>

#include "app/state/calendar/calendar_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"
#include "app/views/calendar/calendar_kit.h"
#include "app/views/desktop/update_checker.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

Tray::Tray(app::AppModel* model, UpdateChecker* updater, ShellActions shell,
           const app::ThemeStore& theme, QObject* parent)
    : QObject(parent), model_(model), updater_(updater), shell_(std::move(shell)), theme_(theme) {
  menu_ = new QMenu();
  menu_->setFont(uiFont(13));
  auto* open = menu_->addAction("Open Vorel");
  open->setShortcut(QKeySequence("Ctrl+O"));
  // WidgetShortcut ties the key to the menu itself, so Ctrl+O is printed beside the item without
  // acting across the whole application. Quit does the same with Ctrl+Q.
  open->setShortcutContext(Qt::WidgetShortcut);
  connect(open, &QAction::triggered, this, [this] {
    if (shell_.openMain) shell_.openMain();
  });
  // The next online meeting, however far off: its time, Join and Show in Calendar.
  meetingRule_ = menu_->addSeparator();
  meetingLine_ = menu_->addAction(QString());
  // Disabled because it only labels the meeting; the two actions after it do the work.
  meetingLine_->setEnabled(false);
  join_ = menu_->addAction(QString());
  connect(join_, &QAction::triggered, this, [this] {
    if (!model_) return;
    // Read again at the click, since the meeting shown when the menu was filled may have ended or
    // been replaced.
    if (const auto next = model_->calendar().nextMeeting.get())
      model_->calendar().join(next->meeting);
  });
  show_ = menu_->addAction("Show in Calendar");
  connect(show_, &QAction::triggered, this, [this] {
    if (!model_) return;
    // A local copy, so the event id and times revealed below belong to one meeting even if the
    // signal changes while the window opens.
    const auto next = model_->calendar().nextMeeting.get();
    if (!next) return;
    if (shell_.openMain) shell_.openMain();
    model_->setMode(app::AppMode::calendar);
    model_->calendar().reveal(next->eventId, client::OccurrenceTime{client::OccurrenceTime::Timed{
                                                 next->start, next->end}});
  });
  sync_ = menu_->addAction("Sync Now");
  connect(sync_, &QAction::triggered, this, [this] {
    if (model_) model_->core().syncNow();
  });
  updates_ = menu_->addAction("Check for Updates…");
  connect(updates_, &QAction::triggered, this, [this] {
    if (updater_) updater_->check(true);
  });
  menu_->addSeparator();
  auto* quit = menu_->addAction("Quit Vorel");
  quit->setShortcut(QKeySequence("Ctrl+Q"));
  quit->setShortcutContext(Qt::WidgetShortcut);
  connect(quit, &QAction::triggered, this, [this] {
    if (shell_.quit) shell_.quit();
  });
  connect(menu_, &QMenu::aboutToShow, this, [this] { refresh(); });

  icon_ = new QSystemTrayIcon(this);
  // The tray icon does not take ownership of the menu, and the menu has no parent, so the
  // destructor has to free it.
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // A right click arrives as Context and is left to the menu; only a plain click opens the
    // window.
    if (why == QSystemTrayIcon::Trigger && shell_.openMain) shell_.openMain();
  });

  // Every source runs the same full refresh. The calendar's now is among them so that the
  // countdown moves on while the meeting stays the same.
  auto again = [this] { refresh(); };
  if (model_) connections_.push_back(model_->list().listRevision.observe(again));
  if (model_) connections_.push_back(model_->list().badgeRevision.observe(again));
  if (model_) connections_.push_back(model_->calendar().nextMeeting.observe(again));
  if (model_) connections_.push_back(model_->calendar().now.observe(again));
  if (updater_) connections_.push_back(updater_->canCheck.observe(again));
  connections_.push_back(theme_.onRedraw([this] { menu_->setStyleSheet(menuStyleSheet(theme_)); }));
  menu_->setStyleSheet(menuStyleSheet(theme_));
  // Must come after all the actions and the icon exist, because refresh() dereferences them, and
  // before show(), so that the icon has a picture when it appears.
  refresh();
  if (QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
}

Tray::~Tray() {
  // The icon goes before the menu it points at, and the null makes shown() report false from here
  // on.
  delete icon_;
  icon_ = nullptr;
  delete menu_;
}

bool Tray::shown() const { return icon_ && icon_->isVisible(); }

QString Tray::toolTip() const {
  if (text_.isEmpty()) return "Vorel";
  // With text_ "5" this gives "Vorel: 5 unread"; a meeting's text already reads as a phrase and
  // takes no suffix.
  return meetingShown_ ? "Vorel: " + text_ : "Vorel: " + text_ + " unread";
}

std::vector<QAction*> Tray::items() const {
  std::vector<QAction*> all;
  for (QAction* action : menu_->actions()) {
    // Visibility is what refresh() last set, so the meeting rows drop out when there is no next
    // meeting.
    if (!action->isSeparator() && action->isVisible()) all.push_back(action);
  }
  return all;
}

std::optional<QString> Tray::soon(const client::NextMeetingRecord& next, int64_t now,
                                  const app::CalendarZone& zone) {
  // With start 10000, now 6400 is exactly 3600 seconds ahead and is shown, while 6399 is not. A
  // meeting under way gives a negative difference and passes until now reaches its end.
  if (next.start - now > 3600 || next.end <= now) return std::nullopt;
  // The panel has little room: a long title keeps its first 23 characters as a person counts
  // them (an accented letter or an emoji is one), then an ellipsis.
  QString title = QString::fromStdString(next.title);
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, title);
  int count = 0;
  qsizetype cut = -1;
  // Each step closes one grapheme, so count ends as the title's length and cut as the UTF-16
  // position just after the 23rd.
  while (graphemes.toNextBoundary() != -1) {
    if (++count == 23) cut = graphemes.position();
  }
  // A title of 24 stays whole, as 23 and an ellipsis would be just as long. From 25 on the cut
  // saves room, and cut has been set by then.
  if (count >= 25) title = title.left(cut) + QChar(0x2026);
  return title + " " + meetingCountdown(next.start, next.end, now, zone);
}

bool Tray::showMessage(const QString& title, const QString& text) {
  if (!shown() || !QSystemTrayIcon::supportsMessages()) return false;
  icon_->showMessage(title, text, QSystemTrayIcon::Information);
  return true;
}

void Tray::refresh() {
  sync_->setEnabled(model_ != nullptr);
  updates_->setEnabled(updater_ && updater_->canCheck.get());
  // The count comes from the model's cache, which asks the core only after the lists changed.
  const int64_t unread = model_ ? model_->list().unreadCount("in:inbox") : 0;
  symbol_ = unread > 0 ? "envelope.badge" : "envelope";
  // Empty text is how toolTip() knows there is nothing to report, so a zero is not written out.
  text_ = unread > 0 ? QString::number(unread) : QString();
  const auto next = model_ ? model_->calendar().nextMeeting.get() : std::nullopt;
  meetingShown_ = false;
  if (next) {
    // next holds a value only when there is a model, so model_ needs no second check.
    const auto& cal = model_->calendar();
    if (const auto meeting = soon(*next, cal.now.get(), cal.zone())) {
      // The meeting replaces the count in the text only; symbol_ and the drawn badge still follow
      // the unread mail.
      text_ = *meeting;
      meetingShown_ = true;
    }
    meetingLine_->setText(QString::fromStdString(next->title) + ", " +
                          meetingCountdown(next->start, next->end, cal.now.get(), cal.zone()));
    join_->setText("Join " + QString::fromStdString(app::providerName(next->meeting.provider)));
  }
  for (QAction* action : {meetingRule_, meetingLine_, join_, show_})
    action->setVisible(next.has_value());
  // The panel's colours are the desktop's, not the app theme's.
  const QPalette palette = QApplication::palette();
  icon_->setIcon(envelope(unread, palette.color(QPalette::WindowText),
                          tokenColor(theme_, &app::ThemeTokens::accent)));
  icon_->setToolTip(toolTip());
}

QIcon Tray::envelope(int64_t count, const QColor& ink, const QColor& badge, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Shapes are laid out on a 32-unit square and scaled: at size 64, s is 2 and the 24 by 17 body
  // becomes 48 by 34 pixels.
  const double s = size / 32.0;
  QPen pen(ink, 2.2 * s);
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  const QRectF body(3 * s, 8 * s, 24 * s, 17 * s);
  painter.drawRoundedRect(body, 3 * s, 3 * s);
  QPainterPath flap;
  flap.moveTo(body.left() + 1.5 * s, body.top() + 1.5 * s);
  flap.lineTo(body.center().x(), body.top() + 10 * s);
  flap.lineTo(body.right() - 1.5 * s, body.top() + 1.5 * s);
  painter.drawPath(flap);
  if (count > 0) {
    const QString number = count > 99 ? QString("99+") : QString::number(count);
    QFont font = uiFont(9, QFont::Bold);
    font.setPixelSize(static_cast<int>(10 * s));
    // The minimum equals the badge's height of 14 units, so a single digit sits in a circle; wider
    // text such as "99+" stretches it leftwards into a pill, as the right edge stays at the icon's
    // edge.
    const double width = std::max(14.0 * s, QFontMetricsF(font).horizontalAdvance(number) + 6 * s);
    const QRectF dot(size - width, 0, width, 14 * s);
    painter.setPen(Qt::NoPen);
    painter.setBrush(badge);
    painter.drawRoundedRect(dot, 7 * s, 7 * s);
    painter.setPen(Qt::white);
    painter.setFont(font);
    painter.drawText(dot, Qt::AlignCenter, number);
  }
  painter.end();
  return QIcon(pixmap);
}

}  // namespace vorel::views
