// The Calendar page: each mail account's calendar switch, every calendar with its colour and its
// Show, Busy and Remind boxes (feeds and local calendars can be removed), the filing of meeting
// replies, the working days and hours, the feed subscription field and the feed links' handler.
// Every change goes to the core at once; the page then reloads the calendar model, which calendar
// mode reads too, and redraws from it.
#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/accounts/add_account.h"
#include "app/state/calendar/calendar_model.h"
#include "app/state/kit/count_text.h"
#include "app/state/kit/log_failure.h"
#include "app/state/kit/text.h"
#include "app/state/settings/calendar_switches.h"
#include "app/state/settings/working_hours.h"
#include "app/views/calendar/calendar_colours.h"
#include "app/views/kit/qt_text.h"
#include "app/views/kit/view_kit.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/settings/settings_pages.h"
#include "app/views/shell/toast_view.h"
#include "platform/observe/observe.h"

namespace vorel::views {

namespace {

using client::CalendarInfo;

// A 12 by 12 rounded square of a colour.
QIcon colourSwatch(const QColor& color) {
  QPixmap pixmap = swatchCanvas(12, 12);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, 12, 12), 3, 3);
  painter.fillPath(path, color);
  return QIcon(pixmap);
}

// The account rows with their calendar switches, first in a card: on the Calendar page and in
// the first-run sheet. They follow the calendar list and the switches' texts.
class AccountRows : public QObject {
 public:
  // The card is the parent, so this object and its observers go when the card does, and the caller
  // need not keep the pointer. All three watched values lead to the same full fill(), so a row
  // never has to be patched in place.
  AccountRows(app::AppModel& model, const app::ThemeStore& theme,
              std::shared_ptr<app::CalendarSwitches> switches, SettingsCard* card)
      : QObject(card), model_(model), theme_(theme), switches_(std::move(switches)), card_(card) {
    connections_.push_back(model_.calendar().list.observe([this] { fill(); }));
    connections_.push_back(switches_->working.observe([this] { fill(); }));
    connections_.push_back(switches_->messages.observe([this] { fill(); }));
    fill();
  }

  void fill() {
    rebuildKeepingFocus(card_->window(), [this] {
      for (QWidget* row : made_) {
        card_->rows()->removeWidget(row);
        row->hide();
        // Clicking a switch can lead back here through switches_->set(), while that switch's own
        // click is still being handled. The old rows are therefore hidden at once and deleted only
        // when control is back in the event loop.
        row->deleteLater();
      }
      made_.clear();
      const auto& list = model_.calendar().list.get();
      if (list.accounts.empty()) {
        made_.push_back(new SettingsRow(
            "No accounts yet", QString("Add an account in Settings, or subscribe to a calendar "
                                       "below.")));
      }
      for (const auto& account : list.accounts) made_.push_back(row(account));
      // The rows go in at the positions from 0 on, so they stay above whatever else the card
      // holds, such as the subscription field in the first-run sheet, however often they are
      // refilled.
      for (size_t i = 0; i < made_.size(); ++i) {
        made_[i]->setParent(card_);
        card_->rows()->insertWidget(static_cast<int>(i), made_[i]);
        // setParent() hides a widget as part of moving it, so each row has to be shown explicitly.
        made_[i]->show();
      }
    });
  }

 private:
  QWidget* row(const client::CalendarAccount& account) {
    const int64_t id = account.account.id;
    const auto& working = switches_->working.get();
    const auto& messages = switches_->messages.get();
    auto* control = new QWidget;
    auto* line = new QHBoxLayout(control);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    // An account is busy as long as it has an entry in working. Its switch is disabled for that
    // time and a spinner stands before it, so a second change cannot be started from this row.
    const bool busy = working.contains(id);
    if (busy) line->addWidget(new Spinner(theme_, control));
    auto* toggle = new SettingsSwitch(theme_, "Calendar for " + qs(account.account.address));
    toggle->setObjectName(QString("calendarSwitch:%1").arg(id));
    toggle->setChecked(account.calendarOn);
    toggle->setEnabled(!busy);
    line->addWidget(toggle);
    // The switch keeps the last loaded state until the operation's reload moves it.
    QObject::connect(toggle, &QAbstractButton::clicked, this, [this, toggle, account](bool on) {
      // By the time clicked arrives the switch has already flipped, so it is put back here.
      // setChecked() does not emit clicked, so this does not call the handler again. The account
      // is captured by value, since the list it came from may be replaced while the row still
      // stands.
      toggle->setChecked(account.calendarOn);
      switches_->set(account, on);
    });
    auto* row = new SettingsRow(qs(account.account.address), std::nullopt, control);
    row->setObjectName(QString("calendarAccount:%1").arg(id));
    // The detail line has an order of precedence: the text of running work first, then the message
    // left by the last change, red if that failed, and only then the standing description of the
    // account.
    if (auto w = working.find(id); w != working.end()) {
      row->setDetail(qs(w->second));
    } else if (auto m = messages.find(id); m != messages.end()) {
      row->setDetail(qs(m->second.text), m->second.failed ? Tone::failure : Tone::normal);
    } else {
      row->setDetail(qs(app::CalendarSwitches::detail(account)));
    }
    return row;
  }

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  std::shared_ptr<app::CalendarSwitches> switches_;
  SettingsCard* card_;
  std::vector<QWidget*> made_;
  std::vector<platform::Signal::Connection> connections_;
};

// The feed subscription field: an address, "Add", and what came of the last one.
class SubscribeField : public SettingsRow {
 public:
  // makeControl() runs while the base class is being constructed, before any member here exists,
  // so it is static and cannot store its widgets. The constructor finds them again by object name;
  // the names in both places must match.
  explicit SubscribeField(app::AppModel& model)
      : SettingsRow("Add a calendar subscription", std::nullopt, makeControl()), model_(model) {
    setObjectName("subscribeRow");
    url_ = SettingsRow::control()->findChild<QLineEdit*>("subscribeUrl");
    add_ = SettingsRow::control()->findChild<QPushButton*>("subscribeAdd");
    QObject::connect(url_, &QLineEdit::textChanged, this, [this] { refresh(); });
    QObject::connect(url_, &QLineEdit::returnPressed, this, [this] { add(); });
    QObject::connect(add_, &QPushButton::clicked, this, [this] { add(); });
    refresh();
  }

 private:
  static QWidget* makeControl() {
    auto* control = new QWidget;
    auto* line = new QHBoxLayout(control);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* url = new QLineEdit;
    url->setObjectName("subscribeUrl");
    url->setPlaceholderText("webcal://");
    url->setAccessibleName("Calendar subscription address");
    settingsField(url, 190);
    line->addWidget(url);
    auto* add = settingsButton("Add");
    add->setObjectName("subscribeAdd");
    line->addWidget(add);
    return control;
  }

  void refresh() {
    add_->setText(adding_ ? "Adding…" : "Add");
    // Blanks alone do not count as an address, and nothing can be added while an earlier request
    // is still out. The message of the last attempt stays under the field until add() clears it.
    add_->setEnabled(!adding_ && !app::trimBlanks(url_->text().toStdString()).empty());
    if (message_) {
      setDetail(qs(message_->text), message_->failed ? Tone::failure : Tone::normal);
    } else {
      setDetail(
          QString("A feed address such as webcal://… from a holiday or sports calendar. "
                  "Vorel checks it for changes every few hours."));
    }
  }

  void add() {
    const std::string url(app::trimBlanks(url_->text().toStdString()));
    // Return in the field comes here directly, without passing the button, so the conditions that
    // disable the button are tested again.
    if (url.empty() || adding_) return;
    adding_ = true;
    message_.reset();
    refresh();
    // The answer may arrive after the field is gone, for example when the page was closed in the
    // meantime. The QPointer then reads as null, whereas a plain this would dangle. The model is
    // captured by reference and has to outlive the request.
    QPointer<SubscribeField> self(this);
    app::AppModel& model = model_;
    platform::MainThread* main = model.environment().main;
    model.core().subscribeCalendar(url, [self, main, &model](client::Outcome<CalendarInfo> done) {
      // The result is posted to the main thread first, because widgets may only be touched there;
      // self is tested inside the posted function, just before it is used.
      main->post([self, &model, done = std::move(done)] {
        if (self) self->added(done);
        // The calendars are reloaded even when the field no longer exists, since the core may have
        // added one all the same.
        model.calendar().reloadCalendars();
        model.calendar().refresh();
      });
    });
  }

  // There are three outcomes. If the request failed, the address stays in the field to be
  // corrected or tried again. If the calendar was added but its first download failed, the message
  // is red, yet the field is cleared, because the subscription exists. Otherwise the message gives
  // the name and the number of events.
  void added(const client::Outcome<CalendarInfo>& done) {
    if (!done) {
      message_ = app::SwitchMessage{app::failureMessage(done.error()), true};
    } else {
      if (done->syncError) {
        message_ = app::SwitchMessage{
            "Added " + done->name + ", but the first download failed: " + *done->syncError, true};
      } else {
        // "with 1 event.", in the singular for one.
        message_ = app::SwitchMessage{"Added " + done->name + " with " +
                                          app::countText(done->events, "event", "events") + ".",
                                      false};
      }
      // Clearing the field emits textChanged and so runs refresh() while adding_ is still true.
      // The refresh() at the end, after adding_ is reset, is the one that sets the final state of
      // the button.
      url_->clear();
    }
    adding_ = false;
    refresh();
  }

  app::AppModel& model_;
  QLineEdit* url_ = nullptr;
  QPushButton* add_ = nullptr;
  bool adding_ = false;
  std::optional<app::SwitchMessage> message_;
};

// A time field in which digits typed over the whole time, as Ctrl+A leaves it, begin the hour.
// Qt's field would put them in the section its caret ends in, the minutes, and the hour would not
// change.
class HourFirstTimeEdit : public QTimeEdit {
 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const QString typed = event->text();
    QLineEdit* line = lineEdit();
    // Only a digit typed while the whole text is selected is treated specially. With all of 09:30
    // selected, typing 1 first narrows the selection to 09, so the base class begins the hour with
    // it. Keys without text, such as the arrows, and partial selections go through unchanged.
    if (!typed.isEmpty() && typed.front().isDigit() && line->hasSelectedText() &&
        line->selectedText() == line->text())
      setSelectedSection(QDateTimeEdit::HourSection);
    QTimeEdit::keyPressEvent(event);
  }
};

// The working-hours editor: a button per weekday, the day's start and end, and a line saying
// where the hours come from, with "Use Defaults" once the user has set them. Each change is saved
// at once; a refused one puts the stored hours back and its words in red.
class WorkingHoursRow : public QWidget {
 public:
  // The widgets and their connections are made first, then the observers, and only then are the
  // hours loaded. The last draw() is needed even if loading changes nothing: it is what hides the
  // children while there are no hours.
  explicit WorkingHoursRow(client::CoreApi& core) : editor_(core) {
    setObjectName("workingHours");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 14, 16, 14);
    stack->setSpacing(10);
    auto* line = new QHBoxLayout;
    line->setSpacing(4);
    const QLocale locale;
    for (std::size_t i = 0; i < std::size(app::WorkingHours::kLetters); ++i) {
      auto* day = new QPushButton(app::WorkingHours::kLetters[i]);
      day->setObjectName(QString("workingDay:%1").arg(i));
      day->setProperty("kit", "day");
      day->setFixedSize(26, 24);
      day->setFont(uiFont(12, QFont::DemiBold));
      day->setFocusPolicy(Qt::StrongFocus);
      day->setCheckable(true);
      // Qt counts weekdays from Monday as 1, as the buttons do from 0.
      day->setAccessibleName(locale.dayName(static_cast<int>(i) + 1));
      // The button flips itself when clicked, but the editor decides: draw() later sets each
      // button from dayOn(). Since setChecked() does not emit clicked, drawing does not toggle the
      // day again.
      QObject::connect(day, &QPushButton::clicked, this, [this, i] { editor_.toggle(i); });
      line->addWidget(day);
      days_.push_back(day);
    }
    line->addSpacing(16);
    line->addStretch(1);
    from_ = picker("workingFrom", "From");
    to_ = picker("workingTo", "To");
    line->addWidget(from_);
    auto* between = new QLabel("to");
    between->setProperty("kit", "faint");
    line->addWidget(between);
    line->addWidget(to_);
    // timeChanged also fires when code sets the time, not only when the user does, so draw() has
    // to silence the fields while it fills them.
    QObject::connect(from_, &QTimeEdit::timeChanged, this,
                     [this](QTime t) { editor_.setStart(minutes(t)); });
    QObject::connect(to_, &QTimeEdit::timeChanged, this,
                     [this](QTime t) { editor_.setEnd(minutes(t)); });
    stack->addLayout(line);

    auto* status = new QHBoxLayout;
    status_ = new QLabel;
    status_->setObjectName("workingStatus");
    status_->setProperty("kit", "detail");
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status->addWidget(status_, 1);
    defaults_ = settingsButton("Use Defaults");
    defaults_->setObjectName("workingDefaults");
    QObject::connect(defaults_, &QPushButton::clicked, this, [this] { editor_.useDefaults(); });
    status->addWidget(defaults_);
    stack->addLayout(status);

    const auto redo = [this] { draw(); };
    watch_.push_back(editor_.hours.observe(redo));
    watch_.push_back(editor_.custom.observe(redo));
    watch_.push_back(editor_.failure.observe(redo));
    editor_.load();
    draw();
  }

 private:
  QTimeEdit* picker(const char* name, const QString& title) {
    auto* edit = new HourFirstTimeEdit;
    edit->setObjectName(name);
    edit->setProperty("kit", "time");
    edit->setAccessibleName(title);
    // In the user's hours: 12 with AM and PM where the locale writes them so, else 24.
    const bool twelve =
        QLocale().timeFormat(QLocale::ShortFormat).contains("ap", Qt::CaseInsensitive);
    edit->setDisplayFormat(twelve ? "h:mm AP" : "HH:mm");
    // Typed digits are saved once the time is whole (Return or leaving the field); the arrows
    // save each step.
    edit->setKeyboardTracking(false);
    edit->setButtonSymbols(QAbstractSpinBox::NoButtons);
    edit->setFixedHeight(26);
    return edit;
  }

  // Times are passed to the editor as minutes since midnight: 17:30 becomes 17 * 60 + 30 = 1050.
  // clock() is the way back.
  static uint32_t minutes(QTime t) { return static_cast<uint32_t>(t.hour() * 60 + t.minute()); }

  static QTime clock(uint32_t minutes) {
    // The last minute of a day is 1439. An end of 1440, midnight at the close of the day, would
    // give hour 24, which QTime rejects as invalid, so it is shown as 23:59.
    const uint32_t m = std::min<uint32_t>(minutes, 1439);
    return QTime(static_cast<int>(m / 60), static_cast<int>(m % 60));
  }

  // Shows what the editor holds; nothing until the hours are loaded.
  void draw() {
    const auto& hours = editor_.hours.get();
    // The layouts here own no widgets of their own, so the buttons, fields and labels are all
    // direct children of this row and one loop reaches them. It also shows the defaults button, so
    // the line that hides it again when no custom hours are set must come after.
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      w->setVisible(hours.has_value());
    if (!hours) return;
    for (std::size_t i = 0; i < days_.size(); ++i) {
      const bool on = editor_.dayOn(i);
      days_[i]->setChecked(on);
      days_[i]->setProperty("on", on);
      days_[i]->setAccessibleDescription(on ? "on" : "off");
      // A style sheet does not look at a dynamic property again just because it changed.
      // Unpolishing and polishing the button makes the style evaluate it with the new value of
      // "on".
      days_[i]->style()->unpolish(days_[i]);
      days_[i]->style()->polish(days_[i]);
    }
    // Putting the stored times back must not save them again.
    for (auto [edit, value] : {std::pair{from_, hours->start}, std::pair{to_, hours->end}}) {
      // The blocker lives for one pass of the loop, so each field is silent only while its own
      // time is set. Without it setTime() would emit timeChanged and send the stored value back to
      // the editor as if the user had typed it.
      const QSignalBlocker quiet(edit);
      edit->setTime(clock(value));
    }
    status_->setText(QString::fromStdString(editor_.status()));
    // After a refused change the hours above are already the stored ones, and only this line tells
    // the user about the refusal.
    setTone(status_, editor_.failure.get() ? Tone::failure : Tone::normal);
    defaults_->setVisible(editor_.custom.get());
  }

  app::WorkingHours editor_;
  std::vector<QPushButton*> days_;
  QTimeEdit* from_ = nullptr;
  QTimeEdit* to_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* defaults_ = nullptr;
  // Declared after editor_ and therefore destroyed before it, so the connections go while the
  // values they watch still exist.
  std::vector<platform::Signal::Connection> watch_;
};

// Nothing on the page is the source of a calendar's state. A box, colour or removal writes to the
// core, the calendar model reloads, and the observer on its list redraws the rows from the result.
// The working hours, the subscription field and the invitations switch look after themselves and
// are not rebuilt.
class CalendarPage : public QWidget {
 public:
  CalendarPage(const PageContext& c, QWidget* parent)
      : QWidget(parent), c_(c), switches_(app::CalendarSwitches::make(c.model)) {
    setObjectName("calendarPage");
    auto* scroll = SettingsScroll::fill(this);
    accounts_ = new SettingsSection(
        c_.theme, "Accounts",
        QString("Calendar is off for every account until you turn it on. Turning it off removes "
                "the account's calendars from Vorel; the server keeps them."));
    // The rows work inside the section's card and belong to it; the page keeps the pointer only to
    // ask for a refill.
    rows_ = new AccountRows(c_.model, c_.theme, switches_, accounts_->card());
    scroll->add(accounts_);
    // The calendar groups have a container of their own, so they can be emptied and refilled
    // without disturbing the sections above and below, and they keep their place between them.
    groups_ = new QWidget;
    groupsLayout_ = new QVBoxLayout(groups_);
    groupsLayout_->setContentsMargins(0, 0, 0, 0);
    groupsLayout_->setSpacing(30);
    scroll->add(groups_);
    scroll->add(invitations());
    auto* hours = new SettingsSection(
        c_.theme, "Working hours",
        QString("Find a time and Insert my availability suggest times inside these hours. Until "
                "you set them, Vorel uses your Outlook working hours on Microsoft 365, else Monday "
                "to Friday, 9:00 to 17:00."));
    hours->add(new WorkingHoursRow(c_.model.core()));
    scroll->add(hours);
    auto* subscribe = new SettingsSection(c_.theme, "Subscribe");
    subscribe->add(new SubscribeField(c_.model));
    auto* use = settingsButton("Use Vorel");
    use->setObjectName("feedLinks");
    QObject::connect(use, &QPushButton::clicked, this, [this] {
      // The environment may have no handler for feed links, and an empty one must not be called;
      // the button then does nothing.
      if (const auto& handle = c_.model.environment().handleFeedLinks) handle();
    });
    auto* links = new SettingsRow(
        "Open webcal:// links in Vorel",
        QString("Clicking a calendar subscription link anywhere on this computer subscribes in "
                "Vorel."),
        use);
    links->setObjectName("feedLinksRow");
    subscribe->add(links);
    scroll->add(subscribe);

    app::CalendarModel& calendar = c_.model.calendar();
    connections_.push_back(calendar.list.observe([this] { redraw(); }));
    // The observer is in place before the reload, so a list that changes here is drawn through it.
    // The redraw() that follows covers the case where the reload brings nothing new and no change
    // is reported.
    calendar.reloadCalendars();
    redraw();
  }

 private:
  // Redraws the rows that follow the calendar list, keeping the keyboard where it was.
  void redraw() {
    fillAccounts();
    fillGroups();
  }

  void fillAccounts() { rows_->fill(); }

  void fillGroups() {
    rebuildKeepingFocus(this, [this] {
      // takeAt() returns null once the layout is empty, which ends the loop. The sections are
      // hidden now and deleted later because a click on a box inside one of them can be what
      // started this rebuild.
      while (QLayoutItem* item = groupsLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
          w->hide();
          w->deleteLater();
        }
        delete item;
      }
      const auto groups = c_.model.calendar().groups();
      for (const auto& group : groups) {
        std::optional<QString> footer;
        if (group.id == "feeds") footer = "Subscriptions are read-only.";
        auto* section = new SettingsSection(c_.theme, qs(group.title), footer);
        section->setObjectName(qs("calendarGroup:" + group.id));
        for (const auto& entry : group.calendars) section->add(calendarRow(entry.info));
        groupsLayout_->addWidget(section);
      }
      // An empty container would still count as an item in the column and could leave a gap there,
      // so it is hidden when there are no groups.
      groups_->setVisible(!groups.empty());
    });
  }

  // Writes one change, says what failed in a toast, and reloads either way.
  template <class F>
  void change(F&& write) {
    try {
      // The core reports a refused write by throwing. The exception ends here in a toast, and the
      // code goes on to the reload, so the page shows what was really stored whether the write
      // worked or not.
      write(c_.model.core());
    } catch (const std::exception& error) {
      c_.model.show(app::Toast{app::newUuid(), error.what(), std::nullopt, std::nullopt});
    }
    app::CalendarModel& calendar = c_.model.calendar();
    // This is a copy, taken before the reload, to compare with afterwards. If the list changed,
    // its observer redraws the page. If a write to Busy was refused, the list is equal and no
    // observer would run, yet the clicked box has already flipped; fillGroups() then builds it
    // anew from the old value.
    const client::CalendarList before = calendar.list.get();
    calendar.reloadCalendars();
    calendar.refresh();
    // A refused change leaves the list as it was: the boxes go back to it all the same.
    if (calendar.list.get() == before) fillGroups();
  }

  QCheckBox* box(const QString& title, const QString& name, bool value, const QString& help,
                 std::function<void(client::CoreApi&, bool)> set) {
    auto* check = new SettingsCheck(c_.theme, title);
    check->setObjectName(name);
    check->setChecked(value);
    if (!help.isEmpty()) check->setToolTip(help);
    // The handler hangs on clicked, which setChecked() does not emit, so setting the initial value
    // writes nothing. The set function is captured by value, since it has to work for as long as
    // the box stands.
    QObject::connect(check, &QCheckBox::clicked, this, [this, set](bool on) {
      change([&](client::CoreApi& core) { set(core, on); });
    });
    return check;
  }

  QWidget* calendarRow(const CalendarInfo& info) {
    // The info belongs to a list that lives only while fillGroups() runs. The handlers below
    // therefore take copies of the id and the name, never a reference to the info.
    const int64_t id = info.id;
    auto* row = new QWidget;
    row->setObjectName(QString("calendarRow:%1").arg(id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(16, 10, 16, 10);
    line->setSpacing(12);

    auto* colour = new QToolButton(row);
    colour->setObjectName(QString("calendarColor:%1").arg(id));
    colour->setProperty("kit", "swatch");
    colour->setToolTip("Color");
    colour->setAccessibleName("Color of " + qs(info.name));
    colour->setIcon(colourSwatch(calendarColour(c_.theme, info.color, CalendarUse::bar)));
    colour->setIconSize(QSize(12, 12));
    colour->setAutoRaise(true);
    colour->setPopupMode(QToolButton::InstantPopup);
    colour->setFocusPolicy(Qt::StrongFocus);
    // setMenu() does not take ownership of a menu, so the button is made its parent and the two
    // are deleted together.
    auto* menu = new QMenu(colour);
    for (const char* hex : app::kCalendarSwatches) {
      const std::string text = hex;
      // The icon shows the colour as calendarColour() renders it for the current theme, while the
      // label and the value written to the core are the plain swatch text. What is stored thus
      // does not depend on the theme in use.
      menu->addAction(colourSwatch(calendarColour(c_.theme, text, CalendarUse::bar)), hex, this,
                      [this, id, text] {
                        change([&](client::CoreApi& core) { core.setCalendarColor(id, text); });
                      });
    }
    menu->addSeparator();
    menu->addAction("The Server's Color", this, [this, id] {
      // An empty value, unlike a swatch, carries no colour of the user's own.
      change([&](client::CoreApi& core) { core.setCalendarColor(id, std::nullopt); });
    });
    colour->setMenu(menu);
    line->addWidget(colour);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new QLabel(qs(info.name));
    name->setTextFormat(Qt::PlainText);
    name->setProperty("kit", "rowTitle");
    texts->addWidget(name);
    // The time comes from the environment's clock and not straight from the system, in whole
    // seconds since that clock's epoch, so the summary reckons with the same time as the rest of
    // the app that uses this clock.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            c_.model.environment().clock->now().time_since_epoch())
                            .count();
    auto* summary = new QLabel(qs(app::calendarRowSummary(info, now, c_.model.calendar().zone())));
    summary->setObjectName(QString("calendarSummary:%1").arg(id));
    summary->setTextFormat(Qt::PlainText);
    summary->setProperty("kit", "detail");
    summary->setWordWrap(true);
    // The summary wraps but may grow to two lines at most, with 2 pixels to spare: a line spacing
    // of 15 allows a height of 32. A long error message cannot stretch the row beyond that.
    summary->setMaximumHeight(summary->fontMetrics().lineSpacing() * 2 + 2);
    setTone(summary, info.syncError ? Tone::failure : Tone::normal);
    texts->addWidget(summary);
    line->addLayout(texts, 1);
    // A spacer takes no spacing of its own: 12 after the texts, 8 and 12 before "Show".
    line->addSpacing(8 + 12);

    const QString n = QString::number(id);
    // Each box gets its own object name with the calendar's id, such as calendarShow:7, so the
    // boxes of different rows can be told apart. The lambdas capture only the id and are handed
    // the core when the box is clicked.
    line->addWidget(box("Show", "calendarShow:" + n, info.shown, {},
                        [id](client::CoreApi& core, bool on) { core.setCalendarShown(id, on); }));
    line->addWidget(box("Busy", "calendarBusy:" + n, info.countsAsBusy,
                        "Counts as busy: its events block time",
                        [id](client::CoreApi& core, bool on) { core.setCalendarBusy(id, on); }));
    line->addWidget(box("Remind", "calendarRemind:" + n, info.notify,
                        "Notifications for this calendar's reminders",
                        [id](client::CoreApi& core, bool on) { core.setCalendarNotify(id, on); }));
    // Only feeds and local calendars are removed here; an account's go with its switch.
    if (!info.accountId) {
      auto* remove = new QPushButton(symbolGlyph("minus.circle"), row);
      remove->setObjectName("removeCalendar:" + n);
      remove->setProperty("kit", "plain");
      remove->setToolTip("Remove this calendar");
      remove->setAccessibleName("Remove " + qs(info.name));
      // The button only opens the question; nothing is removed until the sheet is confirmed.
      QObject::connect(remove, &QPushButton::clicked, this,
                       [this, id, title = qs(info.name)] { confirmRemoval(id, title); });
      line->addWidget(remove);
    }
    return row;
  }

  // Asked in the app's own sheet over the dimmed settings window; Cancel has the keyboard.
  void confirmRemoval(int64_t id, const QString& title) {
    // The action of the sheet captures the model and not the page, so it does not depend on this
    // page still being there when the user answers.
    app::AppModel& model = c_.model;
    presentSheet(*window(), c_.theme,
                 {"Remove " + title.toStdString() + "?",
                  "Its events leave Vorel. You can subscribe again later.", "Remove", [&model, id] {
                    // A failed removal changes nothing to say; the reload shows what the core
                    // kept.
                    try {
                      model.core().removeCalendar(id);
                    } catch (const std::exception& caught) {
                      app::logFailure("removeCalendar", caught);
                    }
                    app::CalendarModel& calendar = model.calendar();
                    calendar.reloadCalendars();
                    calendar.refresh();
                  }});
  }

  QWidget* invitations() {
    auto* section = new SettingsSection(c_.theme, "Invitations");
    auto* toggle = new SettingsSwitch(c_.theme, "File responses automatically");
    toggle->setObjectName("fileResponses");
    auto* row = new SettingsRow("File responses automatically", std::nullopt, toggle);
    row->setObjectName("fileResponsesRow");
    // The normal text is set in two places: when the row is made, and after a successful change,
    // where it replaces the red message an earlier failure may have left.
    const auto plain = [row] {
      row->setDetail(
          QString("Replies to your meetings that only say yes, no or maybe go to the "
                  "archive. Replies with a note stay in the inbox."));
    };
    plain();
    // If the setting cannot be read, the failure is logged and the switch stands at off; the row
    // is still built and can be used.
    bool on = false;
    try {
      on = c_.model.core().fileResponses();
    } catch (const std::exception& caught) {
      app::logFailure("fileResponses", caught);
    }
    toggle->setChecked(on);
    QObject::connect(toggle, &QAbstractButton::clicked, this,
                     [this, toggle, row, plain](bool checked) {
                       try {
                         // The write comes first, and plain() is reached only if it did not throw.
                         c_.model.core().setFileResponses(checked);
                         plain();
                       } catch (const std::exception& error) {
                         // The click has already flipped the switch, so the refused value is
                         // undone by setting its opposite. This does not emit clicked, so there is
                         // no second attempt to save.
                         toggle->setChecked(!checked);
                         row->setDetail(QString::fromUtf8(error.what()), Tone::failure);
                       }
                     });
    section->add(row);
    return section;
  }

  PageContext c_;
  std::shared_ptr<app::CalendarSwitches> switches_;
  SettingsSection* accounts_ = nullptr;
  QWidget* groups_ = nullptr;
  QVBoxLayout* groupsLayout_ = nullptr;
  AccountRows* rows_ = nullptr;
  std::vector<platform::Signal::Connection> connections_;
};

// The sheet the first switch to calendar mode shows while no calendar is on: the account rows, the
// subscription field and "Done". However it closes, it is not shown again by itself.
class CalendarIntroSheet : public QDialog {
 public:
  CalendarIntroSheet(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent)
      : QDialog(parent), model_(model), switches_(app::CalendarSwitches::make(model)) {
    setObjectName("calendarIntro");
    setWindowTitle("Calendars");
    setFixedWidth(560);
    // The dialog deletes itself once it is closed, by whatever way. It has to be made with new,
    // and a pointer to it must not be used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    // The general settings style comes first and the sheet's own background is added to it. The
    // object name set above is what the added rule selects, so the two must stay the same.
    setStyleSheet(settingsStyleSheet(theme) +
                  QString(" QDialog#calendarIntro { background: %1; }")
                      .arg(css(tokenColor(theme, &app::ThemeTokens::bg))));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    auto* title = new QLabel("Which calendars should Vorel show?");
    title->setFont(uiFont(17, QFont::DemiBold));
    column->addWidget(title);
    auto* lead = new QLabel(
        "Calendar is off for every account until you turn it on here. You can change this later "
        "in Settings › Calendar.");
    lead->setWordWrap(true);
    lead->setFont(uiFont(12.5));
    tintText(lead, tokenColor(theme, &app::ThemeTokens::text2));
    column->addWidget(lead);
    auto* card = new SettingsCard(theme);
    // The pointer is not kept: the card is the parent and deletes the object. The subscription
    // field is added after it, and the account rows still come out on top, because fill() inserts
    // them from position 0.
    new AccountRows(model_, theme, switches_, card);
    card->add(new SubscribeField(model_));
    column->addWidget(card);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* done = settingsButton("Done", nullptr, true);
    done->setObjectName("introDone");
    done->setDefault(true);
    QObject::connect(done, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(done);
    column->addLayout(buttons);
    // Done, Escape or closing the window: each one ends the introduction.
    QObject::connect(this, &QDialog::finished, this, [this] { model_.finishCalendarIntro(); });
  }

 protected:
  // The wrapped lines set the height at this fixed width; a top-level layout does not ask them.
  bool event(QEvent* event) override {
    // A layout request arrives whenever the contents may need another size, for example when
    // account rows appear or a message wraps onto a second line. The height is then worked out
    // again for the fixed width of 560.
    if (event->type() == QEvent::LayoutRequest && layout()) {
      const int height = layout()->totalHeightForWidth(width());
      // A layout without any height that depends on the width answers -1, and that must not become
      // the height of the window. The event still goes on to QDialog, which does its own part.
      if (height > 0) setFixedHeight(height);
    }
    return QDialog::event(event);
  }

 private:
  app::AppModel& model_;
  std::shared_ptr<app::CalendarSwitches> switches_;
};

}  // namespace

// Only makes the sheet; showing it is up to the caller. It deletes itself when closed, so the
// pointer is good only until then.
QDialog* makeCalendarIntroSheet(app::AppModel& model, const app::ThemeStore& theme,
                                QWidget* parent) {
  return new CalendarIntroSheet(model, theme, parent);
}

QWidget* makeCalendarPage(const PageContext& context, QWidget* parent) {
  return new CalendarPage(context, parent);
}

}  // namespace vorel::views
