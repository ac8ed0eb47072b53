/*
 * Builds the mail sidebar's column of rows and its footer, and paints the footer's dot, the rules
 * and the background. The constructor lays out a scrolling row area above the footer, then
 * subscribes to the model and the theme, so that a change runs the row rebuild, the footer refresh
 * or both. A rebuild throws away every row and makes new ones from the model's present state. Rows
 * keep no link back to the sidebar's lists: they hold copies of what they show, and handlers that
 * act on the model, whose change then brings the next rebuild.
 */
#include "app/views/shell/sidebar.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimeZone>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <functional>

#include "app/state/compose/compose_model.h"
#include "app/state/kit/date_texts.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/views/kit/button_access.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/nav_rows.h"
#include "app/views/kit/plain_tip.h"
#include "app/views/kit/view_kit.h"
#include "app/views/shell/mode_switcher.h"

namespace vorel::views {

namespace {

using app::ThemeTokens;

// Stand-ins for the row symbols, from the desktop font.
QString icon(const std::string& role) {
  // Matches the exact role names used by the model. An unknown role falls through to the last
  // symbol, so a new role still gets a row with a glyph.
  if (role == "snoozed") return QString::fromUtf8("◷");
  if (role == "inbox") return QString::fromUtf8("▭");
  if (role == "drafts") return QString::fromUtf8("✎");
  if (role == "sent") return QString::fromUtf8("➚");
  if (role == "archive") return QString::fromUtf8("▤");
  if (role == "spam") return QString::fromUtf8("⊘");
  if (role == "trash") return QString::fromUtf8("✕");
  if (role == "starred") return QString::fromUtf8("☆");
  return QString::fromUtf8("▱");
}

// A scheduled message or a snoozed thread: its time and subject.
class TimeRow : public QWidget {
 public:
  TimeRow(const app::ThemeStore& theme, QString time, QString subject, std::function<void()> action,
          QWidget* parent)
      : QWidget(parent),
        theme_(theme),
        time_(std::move(time)),
        subject_(std::move(subject)),
        action_(std::move(action)) {
    setFixedHeight(24);
    // Sidebar::rowTitles() reads object names, so the subject doubles as the row's title there.
    setObjectName(subject_);
    // A button to assistive technology, read as it shows: the time, then the subject.
    accessibleButton(this, {}, [this] {
      if (action_) action_();
    });
    setAccessibleDescription(time_);
    // Without a subject the name is the time alone, with no trailing comma. Scheduled rows arrive
    // with "(no subject)" already filled in; snoozed rows pass the subject as it is.
    setAccessibleName(subject_.isEmpty() ? time_ : time_ + ", " + subject_);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(monoFont(11));
    painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
    // The time has a fixed column from 10 to 84, so the subjects of all rows line up at 94. In a
    // row 211 wide the subject gets 211 - 94 - 10 = 107, and is elided beyond that.
    painter.drawText(QRectF(10, 0, 74, height()), Qt::AlignLeft | Qt::AlignVCenter, time_);
    const QFont font = uiFont(12);
    painter.setFont(font);
    painter.setPen(tokenColor(theme_, &ThemeTokens::text2));
    const double x = 10 + 74 + 10;
    painter.drawText(QRectF(x, 0, width() - x - 10, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(font).elidedText(subject_, Qt::ElideRight, width() - x - 10));
  }
  // Acts on the press, not the release, and for whichever mouse button is pressed.
  void mousePressEvent(QMouseEvent*) override {
    if (action_) action_();
  }

 private:
  const app::ThemeStore& theme_;
  QString time_, subject_;
  std::function<void()> action_;
};

// An account's heading: its address, and its provider while there is room.
class AccountHeader : public QWidget {
 public:
  // The menu function fills the context menu each time it opens. It must not be empty, since
  // contextMenuEvent() calls it without a check.
  AccountHeader(const app::ThemeStore& theme, QString address, QString provider, bool syncing,
                std::function<void(QMenu&)> menu, QWidget* parent)
      : QWidget(parent),
        theme_(theme),
        address_(std::move(address)),
        provider_(std::move(provider)),
        syncing_(syncing),
        menu_(std::move(menu)),
        turning_(new Turning(this, [this] { update(); })) {
    setFixedHeight(28);
    setObjectName(address_);
    setToolTip(plainTip(address_ + ", " + provider_));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont font = uiFont(13, QFont::Medium);
    const QFont small = uiFont(11);
    const QFontMetricsF metrics(font);
    const double inner = width() - 20;
    // The arc is 10 wide with a gap of 8, and takes no room when the account is not syncing.
    const double spinner = syncing_ ? 8 + 10 : 0;
    const double providerWidth = QFontMetricsF(small).horizontalAdvance(provider_);
    const double full = metrics.horizontalAdvance(address_);
    // The provider shows only if the whole address fits beside it. In a header 211 wide, inner is
    // 191; with a provider 40 wide and the arc showing, the address may take 191 - 40 - 8 - 18 - 4
    // = 121. Without the arc it may take 139, so an address between the two loses its provider
    // while syncing.
    const bool withProvider = full + 4 + spinner + 8 + providerWidth <= inner;
    // The right edge of the free room. Each part drawn from the right moves it left, so the order
    // here is the order on screen: provider outermost, then the arc, then the address.
    double right = width() - 10;
    if (withProvider) {
      painter.setFont(small);
      painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
      painter.drawText(QRectF(right - providerWidth, 0, providerWidth, height()),
                       Qt::AlignRight | Qt::AlignVCenter, provider_);
      right -= providerWidth + 8;
    }
    if (syncing_) {
      paintSpinnerArc(painter, QPointF(right - 10, height() / 2.0 - 5), 10, turning_->angle(),
                      tokenColor(theme_, &ThemeTokens::text3));
      right -= 10 + 8;
    }
    painter.setFont(font);
    painter.setPen(tokenColor(theme_, &ThemeTokens::text));
    // This width agrees with the test for the provider: in the same example right has come down
    // from 201 to 153 and then 135, which leaves 135 - 10 - 4 = 121. If the 4 or the gaps change
    // in one place, they must change in the other. Eliding in the middle keeps both the start of
    // the address and the end of its domain.
    painter.drawText(QRectF(10, 0, right - 10, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(address_, Qt::ElideMiddle, right - 10 - 4));
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    QMenu menu(this);
    menu_(menu);
    menu.exec(event->globalPos());
  }
  // The syncing arc turns only while it can be seen.
  void showEvent(QShowEvent*) override { turning_->setRunning(syncing_); }
  // Also reached when a rebuild hides the old header, so its arc stops before the widget is
  // deleted.
  void hideEvent(QHideEvent*) override { turning_->setRunning(false); }

 private:
  const app::ThemeStore& theme_;
  QString address_, provider_;
  bool syncing_;
  std::function<void(QMenu&)> menu_;
  Turning* turning_;
};

// The short text of a send or wake time, seen from now on the app's clock and in its zone, each
// moment at the zone's offset of its own time.
QString wake(int64_t unixSeconds, const app::AppEnvironment& env) {
  const int64_t nowSeconds =
      std::chrono::floor<std::chrono::seconds>(env.clock->now().time_since_epoch()).count();
  return wakeText(unixSeconds, nowSeconds, [&env](int64_t at) { return app::offsetAt(env, at); });
}

// Whether a mailbox belongs under its account: one without a role, or the inbox. Mailboxes with
// other roles are left out of the account's rows, its hidden folders and the Accounts total.
bool isFolder(const client::MailboxInfo& box) { return !box.role || *box.role == "inbox"; }

}  // namespace

// Only an ASCII small letter changes: "inbox" becomes "Inbox", as 'i' (105) less 32 is 'I' (73).
// An empty role, or one that starts with anything else, comes back as it is.
std::string roleTitle(const std::string& role) {
  std::string title = role;
  if (!title.empty() && title[0] >= 'a' && title[0] <= 'z')
    title[0] = static_cast<char>(title[0] - 32);
  return title;
}

// The first case that holds wins: an account's error, the general error, a sync under way, no
// finished sync yet, then the time of the last one. An error therefore hides a running sync.
std::string syncStatus(const app::AppModel& model) {
  const auto& errors = model.list().syncErrors.get();
  if (!errors.empty()) {
    const auto& [id, message] = *errors.begin();
    // Stays when the failing id matches none of the accounts listed.
    std::string name = "An account";
    for (const auto& section : model.list().accounts.get()) {
      if (section.account.id == id) name = section.account.address;
    }
    std::string text = name + ": " + message;
    // Only the first error is spelled out: with three failing accounts the text ends in "(and 2
    // more)".
    if (errors.size() >= 2) text += " (and " + std::to_string(errors.size() - 1) + " more)";
    return text;
  }
  if (model.list().lastError.get()) return *model.list().lastError.get();
  if (!model.list().syncing.get().empty()) return "Syncing…";
  if (!model.list().lastSynced.get())
    return model.list().accounts.get().empty() ? "No accounts yet" : "Up to date";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      model.list().lastSynced.get()->time_since_epoch());
  // In the app's zone, as every other time on screen.
  const auto& env = model.environment();
  // The offset is the one in force at the sync's own moment, not now, so a time from before a
  // clock change still reads as it did then.
  const QTimeZone zone(app::offsetAt(env, seconds.count()));
  return "All accounts synced, " +
         QLocale()
             .toString(QDateTime::fromSecsSinceEpoch(seconds.count(), zone).time(),
                       QLocale::ShortFormat)
             .toStdString();
}

Sidebar::Sidebar(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  // The one pixel on the right is kept free for the border that paintEvent() draws; a child there
  // would cover it.
  column->setContentsMargins(0, 0, 1, 0);
  column->setSpacing(0);
  column->addSpacing(kStrip);  // the title strip, with the mode switch over it
  (new ModeSwitcher(model_, theme_, this))->move(168, 5);
  installTitleStrip(this, [](QPointF at) { return at.y() < kStrip; });

  rows_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(10, 8, 10, 12);
  rowsLayout_->setSpacing(1);
  auto* scroll = sidebarScroll(this, rows_);
  column->addWidget(scroll, 1);

  footer_ = new QWidget(this);
  auto* footerRow = new QHBoxLayout(footer_);
  // The left margin of 34 makes room for the dot, which paintEvent() draws from 20 to 26. The sums
  // in refreshFooter() use the same margins.
  footerRow->setContentsMargins(20 + 14, 12, 20, 12);
  footerText_ = new QLabel(footer_);
  // The status can hold an error message; a label left to guess the format could take it for
  // markup.
  footerText_->setTextFormat(Qt::PlainText);
  footerText_->setFont(uiFont(11.5));
  footerText_->setWordWrap(true);
  footerText_->setObjectName("syncStatus");
  footerRow->addWidget(footerText_, 1);
  column->addWidget(footer_);

  auto later = [this] { rebuild(); };
  // The footer's text depends on whether there are accounts at all.
  connections_.push_back(model_.list().accounts.observe([this] {
    rebuild();
    refreshFooter();
  }));
  connections_.push_back(model_.list().source().observe(later));
  connections_.push_back(model_.list().scheduled.observe(later));
  connections_.push_back(model_.list().snoozed.observe(later));
  connections_.push_back(model_.list().listRevision.observe(later));
  connections_.push_back(model_.list().badgeRevision.observe(later));
  // Both parts show it: the account headers their arc, the footer its sentence.
  connections_.push_back(model_.list().syncing.observe([this] {
    rebuild();
    refreshFooter();
  }));
  // No row shows these three, so the rows are left alone.
  for (auto* observed : {&model_.list().lastError.changed(), &model_.list().syncErrors.changed(),
                         &model_.list().lastSynced.changed()}) {
    connections_.push_back(observed->connect([this] { refreshFooter(); }));
  }
  connections_.push_back(theme_.onRedraw([this] {
    rebuild();
    refreshFooter();
  }));
  // The first fill comes last, when the layout and the footer it writes to exist.
  rebuild();
  refreshFooter();
}

// Expanded until the person has chosen otherwise.
bool Sidebar::accountsCollapsed() const {
  return model_.environment().defaults->boolean(model_.key("AccountsCollapsed")).value_or(false);
}

void Sidebar::setAccountsCollapsed(bool collapsed) {
  // Stored before the rebuild, which reads the setting back to decide what to show.
  model_.environment().defaults->set(model_.key("AccountsCollapsed"), collapsed);
  // The rows come and go under a picture of the sidebar as it was, fading on the toggle's
  // ease-out, while the chevron turns.
  crossFade(this, easedMotion(0.15, QEasingCurve::OutQuad));
  // The angle of the state being left: 90 when the open group collapses, 0 when it opens again.
  turnFrom_ = collapsed ? 90 : 0;
  // Not from inside the label's own click.
  QTimer::singleShot(0, this, [this] { rebuild(); });
}

void Sidebar::refreshFooter() {
  // Two lines at most, as wide as the footer leaves the text.
  const double width = kWidth - 1 - (20 + 14) - 20;
  // The width is 232 - 1 - 34 - 20 = 177, computed from the constants so that it holds before the
  // footer has been laid out.
  footerText_->setText(
      twoLines(QString::fromStdString(syncStatus(model_)), footerText_->font(), width));
  footerText_->setStyleSheet("color: " + tokenColor(theme_, &ThemeTokens::text3).name());
  footer_->update();
  // The dot and its rule are painted by the sidebar itself, not by the footer, and the dot's
  // colour and height follow the new status.
  update();
}

// Safe to repeat in any state as far as order goes: rows are added from top to bottom, and a
// section with nothing in it leaves out its label too.
void Sidebar::rebuild() {
  while (auto* item = rowsLayout_->takeAt(0)) {
    // A row may be the very one whose click led here, so it is deleted only once control is back
    // in the event loop. Until then it is still a child of rows_, and is hidden so that it does
    // not show through the new rows.
    if (auto* widget = item->widget()) widget->deleteLater(), widget->hide();
    // takeAt() hands over the layout item, which does not own its widget; the closing stretch is
    // an item with no widget at all.
    delete item;
  }
  // The handlers below outlive this call. Captured by reference, this name leads to the AppModel
  // itself, not to a local.
  auto& model = model_;
  const auto& source = model.list().source().get();
  // Makes the function that fills a list's menu. It runs when the menu opens, so whether there is
  // trash to empty is asked then and not at the rebuild.
  auto listMenu = [&model](app::ListSource list) {
    return [&model, list](QMenu& menu) {
      menu.addAction("Mark All as Read", [&model, list] { model.list().markAllRead(list); });
      if (!model.list().trashFolders(list).empty())
        menu.addAction("Empty Trash…", [&model, list] { model.list().setConfirmEmpty(list); });
    };
  };
  auto nav = [&](QString glyph, QString title, int64_t count, app::ListSource list, int indent,
                 std::function<void(QMenu&)> menu) {
    // The highlight is fixed when the row is made; a change of source moves it by way of the
    // rebuild that follows.
    const bool selected = source == list;
    auto* row = new NavRow(
        theme_, std::move(glyph), std::move(title), count, selected, indent,
        [&model, list] { model.list().setSource(list); }, std::move(menu), rows_);
    rowsLayout_->addWidget(row);
  };
  auto label = [&](QString title) {
    rowsLayout_->addWidget(new GroupLabel(theme_, std::move(title), std::nullopt, 0, {}, rows_));
  };

  nav(icon("inbox"), "Inbox", model.list().unreadCount("in:inbox"), app::ListSource::unifiedInbox(),
      0, listMenu(app::ListSource::unifiedInbox()));
  nav(icon("starred"), "Starred", 0, app::ListSource::starred(), 0, {});

  const auto roles = model.list().roles();
  if (!roles.empty()) {
    label("Mailboxes");
    for (const auto& role : roles) {
      // Drafts get no unread count. Others ask by query, such as "in:archive".
      const int64_t count = role == "drafts" ? 0 : model.list().unreadCount("in:" + role);
      nav(icon(role), QString::fromStdString(roleTitle(role)), count, app::ListSource::role(role),
          0, listMenu(app::ListSource::role(role)));
    }
  }
  if (!model.list().scheduled.get().empty()) {
    label("Scheduled");
    for (const auto& info : model.list().scheduled.get()) {
      auto* row = new TimeRow(
          theme_, wake(info.sendAt, model.environment()),
          QString::fromStdString(info.subject.empty() ? "(no subject)" : info.subject),
          [&model, info] { model.composer().editScheduled(info); }, rows_);
      row->setToolTip(
          "Vorel sends it then if it's running, otherwise as soon as it opens. Click to edit it.");
      rowsLayout_->addWidget(row);
    }
  }
  if (!model.list().snoozed.get().empty()) {
    label("Next to wake");
    const auto& snoozed = model.list().snoozed.get();
    // At most the first five, in the model's order.
    for (size_t i = 0; i < snoozed.size() && i < 5; ++i) {
      const int64_t thread = snoozed[i].threadId;
      rowsLayout_->addWidget(new TimeRow(
          theme_, wake(snoozed[i].wakeAt, model.environment()),
          QString::fromStdString(snoozed[i].subject),
          [&model, thread] {
            // Changing the list can bring a rebuild that discards this row. The late deletion
            // there keeps the row, and the thread id held in this handler, alive for the next
            // call.
            model.list().setSource(app::ListSource::role("snoozed"));
            model.reader().open(thread);
          },
          rows_));
    }
  }
  const auto& accounts = model.list().accounts.get();
  if (!accounts.empty()) {
    const bool collapsed = accountsCollapsed();
    int64_t total = 0;
    for (const auto& section : accounts) {
      for (const auto& box : section.mailboxes) {
        // Counts what the open group would show: with an inbox of 4, a folder of 3, a hidden
        // folder of 9 and 2 in sent, the total is 7.
        if (isFolder(box) && !box.hidden) total += box.unread;
      }
    }
    auto* group = new GroupLabel(
        theme_, "Accounts", collapsed, total,
        [this, collapsed] { setAccountsCollapsed(!collapsed); }, rows_);
    rowsLayout_->addWidget(group);
    if (turnFrom_) group->turnFrom(*turnFrom_);
    // Cleared after one use, so that later rebuilds do not turn the chevron again.
    turnFrom_.reset();
    if (!collapsed) {
      for (const auto& section : accounts) {
        std::vector<client::MailboxInfo> hidden;
        for (const auto& box : section.mailboxes) {
          // Gathered per account and copied into its menu, the place in this sidebar where a
          // hidden folder can be brought back.
          if (isFolder(box) && box.hidden) hidden.push_back(box);
        }
        rowsLayout_->addWidget(new AccountHeader(
            theme_, QString::fromStdString(section.account.address),
            QString::fromStdString(section.account.providerName),
            model.list().syncing.get().contains(section.account.id),
            [&model, hidden](QMenu& menu) {
              if (hidden.empty()) {
                // A disabled line, so the menu is not empty and tells why there is nothing to
                // choose.
                menu.addAction("No hidden folders")->setEnabled(false);
                return;
              }
              auto* show = menu.addMenu("Show Hidden Folder");
              for (const auto& box : hidden) {
                show->addAction(QString::fromStdString(box.name),
                                [&model, box] { model.list().setHidden(box, false); });
              }
            },
            rows_));
        for (const auto& box : section.mailboxes) {
          if (!isFolder(box) || box.hidden) continue;
          const auto list = app::ListSource::mailbox(box.id, box.name);
          auto folderMenu = [&model, list, box, base = listMenu(list)](QMenu& menu) {
            base(menu);
            // The inbox gets the list's own entries but cannot be hidden from here.
            if (box.role && *box.role == "inbox") return;
            menu.addSeparator();
            menu.addAction("Hide Folder", [&model, box] { model.list().setHidden(box, true); });
          };
          nav({}, QString::fromStdString(box.name), box.unread, list, 26, folderMenu);
        }
      }
    }
  }
  // Takes up the spare height, so that a few rows stay at the top and are not spread out.
  rowsLayout_->addStretch(1);
}

std::vector<std::string> Sidebar::rowTitles() const {
  std::vector<std::string> titles;
  for (int i = 0; i < rowsLayout_->count(); ++i) {
    // The stretch at the end has no widget and is skipped.
    if (auto* widget = rowsLayout_->itemAt(i)->widget())
      titles.push_back(widget->objectName().toStdString());
  }
  return titles;
}

void Sidebar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), tokenColor(theme_, &ThemeTokens::side));
  painter.fillRect(QRectF(width() - 1, 0, 1, height()), tokenColor(theme_, &ThemeTokens::line2));
  // The sync footer's dot and rule.
  const QRect foot = footer_->geometry();
  painter.fillRect(QRectF(10, foot.top(), width() - 21, 1),
                   tokenColor(theme_, &ThemeTokens::line2));
  const bool failing = model_.list().lastError.get() || !model_.list().syncErrors.get().empty();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tokenColor(theme_, failing ? &ThemeTokens::accent : &ThemeTokens::text2));
  // The dot is centred on the whole text, one line or two.
  const QRect text = footerText_->geometry().translated(foot.topLeft());
  painter.drawEllipse(QRectF(20, QRectF(text).center().y() - 3, 6, 6));
}

void Sidebar::setAddAccountArea(QWidget* area) {
  // Relies on the constructor having made the layout a QVBoxLayout. The area goes in at the
  // footer's index and pushes the footer down; a second call would put its area below the first,
  // not replace it.
  auto* column = static_cast<QVBoxLayout*>(layout());
  column->insertWidget(column->indexOf(footer_), area);
}

}  // namespace vorel::views
