// Calendar mode in the main window over the fake calendar core on virtual time: the mode switch,
// the calendar keys, the sidebar's groups and switches, the mini month, the header and footer,
// the agenda, the detail card, the menu's and tray's meeting entries, and screenshots in light and
// dark.
#include "app/views/calendar/calendar_mode_view.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <tuple>

#include "app/state/calendar/calendar_model.h"
#include "app/state/kit/date_texts.h"
#include "app/state/testing/calendar_core.h"
#include "app/state/theme/theme_store.h"
#include "app/views/calendar/calendar_bench.h"
#include "app/views/calendar/calendar_colours.h"
#include "app/views/calendar/calendar_kit.h"
#include "app/views/calendar/calendar_sidebar.h"
#include "app/views/calendar/day_panel.h"
#include "app/views/calendar/event_detail/event_answer_row.h"
#include "app/views/calendar/event_detail/event_detail_card.h"
#include "app/views/calendar/pages/agenda_view.h"
#include "app/views/calendar/pages/week_grid.h"
#include "app/views/desktop/tray.h"
#include "app/views/kit/segment_button.h"
#include "app/views/kit/view_kit.h"
#include "app/views/reader/reader_column.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shell/main_window.h"
#include "app/views/shell/menus.h"
#include "app/views/shell/mode_switcher.h"
#include "app/views/shell/sidebar.h"
#include "app/views/testing/calendar_sample.h"
#include "app/views/testing/mail_core.h"
#include "app/views/testing/themed_shots.h"
#include "app/views/testing/window_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

using app::CalendarSpan;
using app::testing::CalendarCore;
using app::testing::kCalMonday;
using app::testing::kCalStart;

constexpr int64_t kHourSeconds = 3600;

client::CalendarInfo calendarInfo(int64_t id, std::string name, client::CalendarKind kind,
                                  std::optional<std::string> color) {
  client::CalendarInfo info;
  info.id = id;
  info.name = std::move(name);
  info.kind = kind;
  info.color = std::move(color);
  info.shown = true;
  return info;
}

// The synthetic week with calendars in two accounts, a feed and a local calendar, and a detail
// with every part the card shows.
class ModeCore : public CalendarCore {
 public:
  ModeCore() {
    occurrences = syntheticWeek(kCalMonday);
    for (auto& record : occurrences) {
      record.color = record.eventId == 100   ? "#3a7bd5"
                     : record.eventId >= 300 ? "#2f9e6e"
                                             : "#d9822b";
      if (record.eventId == 202 || record.eventId == 204) {
        record.meetingProvider = client::MeetingProvider::zoom;
        record.joinUrl = "https://zoom.example/j/42";
      }
    }
    client::CalendarAccount work;
    work.account = {1,        client::AccountKind::imap, client::AccountProvider::google,
                    "Google", "ada@example.com",         "",
                    false};
    work.calendarOn = true;
    work.calendars = {calendarInfo(11, "Work", client::CalendarKind::google, "#3a7bd5"),
                      calendarInfo(12, "Team offsite planning and travel",
                                   client::CalendarKind::google, "#d9822b")};
    work.calendars[1].syncError = "The server said no";
    client::CalendarAccount home;
    home.account = {2,          client::AccountKind::imap, client::AccountProvider::fastmail,
                    "Fastmail", "ada@lovelace.example",    "",
                    false};
    home.calendarOn = true;
    home.calendars = {calendarInfo(21, "Family", client::CalendarKind::calDav, "#2f9e6e")};
    home.calendars[0].shown = false;
    list.accounts = {work, home};
    list.otherCalendars = {
        calendarInfo(31, "Holidays", client::CalendarKind::webcal, "#8e6bd5"),
        calendarInfo(41, "Birthdays", client::CalendarKind::local, std::nullopt)};
  }

  client::EventDetail calendarEvent(int64_t eventId, std::optional<client::OccurrenceTime> time,
                                    std::string appCss) override {
    auto detail = CalendarCore::calendarEvent(eventId, time, std::move(appCss));
    detail.calendarName = "Work";
    detail.showAs = client::ShowAs::busy;
    if (time) {
      if (const auto* timed = std::get_if<client::OccurrenceTime::Timed>(&time->value)) {
        detail.time.value =
            client::EventTime::Timed{timed->start, timed->end, std::nullopt, timeText, namesDays};
      }
    }
    if (eventId == 202 || eventId == 204) {
      client::MeetingInfo meeting;
      meeting.provider = client::MeetingProvider::zoom;
      meeting.joinUrl = "https://zoom.example/j/42";
      meeting.meetingId = "842 1234 5678";
      meeting.passcode = "314159";
      meeting.phones = {"tel:+31207941375,,84212345678#", "tel:+442034815240", "tel:+16465588656",
                        "tel:+13017158592"};
      detail.meeting = meeting;
      detail.location = "Room 4.12";
      detail.organizer = client::PersonRecord{"", "grace@example.com"};
      detail.responses = "2 accepted, 1 no answer";
      client::AttendeeGroup accepted;
      accepted.response = client::EventResponse::accepted;
      accepted.people = {{"Grace Hopper", "grace@example.com", {}, "", false},
                         {"Ada", "ada@example.com", {}, "", true}};
      client::AttendeeGroup open;
      open.response = client::EventResponse::needsAction;
      open.people = {{"", "alan@example.com", {}, "", false}};
      detail.attendees = {accepted, open};
      detail.myResponse = client::EventResponse::accepted;
      detail.repeat = "Every week on Wednesday";
      detail.alarms = {client::AlarmInfo{client::AlarmInfo::Before{10, false}},
                       client::AlarmInfo{client::AlarmInfo::Before{1440, false}}};
      detail.descriptionHtml =
          "<html><body><p>Agenda: the numbers, then the roadmap.</p></body></html>";
    }
    // Grace's invitation, in ada's own calendar.
    detail.canAnswer = eventId == 204;
    return detail;
  }
  void answerEvent(int64_t eventId, std::optional<client::OccurrenceTime> time,
                   client::InvitationAnswer answer, client::AnswerOptions options,
                   std::function<void(client::Outcome<std::string>)> done) override {
    answered.push_back({eventId, std::move(time), answer, std::move(options)});
    held = std::move(done);
  }
  struct Answered {
    int64_t eventId;
    std::optional<client::OccurrenceTime> time;
    client::InvitationAnswer answer;
    client::AnswerOptions options;
  };
  std::vector<Answered> answered;
  std::function<void(client::Outcome<std::string>)> held;
  std::string timeText = "14:00 to 15:00";  // the core's words for a timed occurrence
  bool namesDays = false;                   // whether those words begin with the days
};

// An online meeting an hour long, as the core names the next one.
client::NextMeetingRecord meetingAt(
    int64_t eventId, std::string title, int64_t start,
    client::MeetingProvider provider = client::MeetingProvider::zoom,
    std::string url = "https://zoom.example/j/42") {
  client::NextMeetingRecord next;
  next.eventId = eventId;
  next.title = std::move(title);
  next.start = start;
  next.end = start + kHourSeconds;
  next.meeting.provider = provider;
  next.meeting.joinUrl = std::move(url);
  return next;
}

class CalendarModeTest : public testing::WindowFixture {
 protected:
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    open(core, {1280, 800});
  }

  // A digit of the top row, known by its key code as the desktop sends it.
  void pressDigit(int digit) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
    const auto code = static_cast<quint32>(9 + digit);
    QKeyEvent down(QEvent::KeyPress, Qt::Key_0 + digit, Qt::NoModifier, code, 0, 0,
                   QString::number(digit));
    QCoreApplication::sendEvent(target, &down);
    settle();
  }
  void click(QWidget* widget, QPointF at, bool twice = false) {
    const QPointF global = widget->mapToGlobal(at);
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent event(type, at, global, Qt::LeftButton,
                        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                        Qt::NoModifier);
      QCoreApplication::sendEvent(widget, &event);
    }
    if (twice) {
      QMouseEvent event(QEvent::MouseButtonDblClick, at, global, Qt::LeftButton, Qt::LeftButton,
                        Qt::NoModifier);
      QCoreApplication::sendEvent(widget, &event);
    }
    settle();
  }
  void toCalendar() {
    model().setMode(app::AppMode::calendar);
    settle();
  }
  CalendarModeView& view() { return *window->calendarView(); }
  // The widgets have no meta-objects of their own: found by name.
  static ModeSwitcher* switcherIn(QWidget* sidebar) {
    return static_cast<ModeSwitcher*>(sidebar->findChild<QWidget*>("modeSwitcher"));
  }
  // The core's next meeting, and the model's until it asks again.
  void setNext(const client::NextMeetingRecord& next) {
    core->next = next;
    cal().nextMeeting.set(next);
    settle();
  }
  app::CalendarModel& cal() { return model().calendar(); }
  // The busy stretch of the synthetic calendars for the screenshots, with Friday's review and
  // its meeting to join.
  void showSample() {
    auto sample = testing::calendarSample();
    for (const auto& record : core->occurrences) {
      if (record.eventId == 204) sample.push_back(record);
    }
    testing::sortLikeTheCore(sample);
    core->occurrences = std::move(sample);
    cal().refresh();
    settle();
  }
  void darken() {
    theme->setSystemDark(true);
    settle();
  }

  std::shared_ptr<ModeCore> core = std::make_shared<ModeCore>();
};

TEST_F(CalendarModeTest, TheModeSwitcherAndTheKeysSwitchModesAndSpans) {
  EXPECT_FALSE(view().isVisible());
  EXPECT_TRUE(window->sidebar()->isVisible());
  auto* switcher = switcherIn(window->sidebar());
  ASSERT_TRUE(switcher);
  // Each button has its own tooltip, name, value and identifier.
  auto* mailButton = switcher->button(app::AppMode::mail);
  auto* calendarButton = switcher->button(app::AppMode::calendar);
  EXPECT_EQ(mailButton->toolTip().toStdString(), "Mail Ctrl+1");
  EXPECT_EQ(calendarButton->toolTip().toStdString(), "Calendar Ctrl+2");
  const auto access = [](QWidget* w, QAccessible::Text text) {
    return QAccessible::queryAccessibleInterface(w)->text(text).toStdString();
  };
  EXPECT_EQ(access(mailButton, QAccessible::Name), "Mail");
  EXPECT_EQ(access(mailButton, QAccessible::Value), "selected");
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(mailButton)->state().selected);
  EXPECT_EQ(access(calendarButton, QAccessible::Name), "Calendar");
  EXPECT_EQ(access(calendarButton, QAccessible::Value), "");
  EXPECT_EQ(mailButton->objectName().toStdString(), "mode-mail");
  EXPECT_EQ(calendarButton->objectName().toStdString(), "mode-calendar");
  QTest::mouseClick(calendarButton, Qt::LeftButton);
  settle();
  EXPECT_EQ(model().mode().get(), app::AppMode::calendar);
  EXPECT_TRUE(view().isVisible());
  EXPECT_FALSE(window->sidebar()->isVisible());
  EXPECT_FALSE(window->readerColumn()->isVisible());

  struct Case {
    int key;
    const char* text;
    CalendarSpan span;
    const char* title;
    const char* secondary;
    const char* paging;  // the footer's word for j and k
  };
  const Case cases[] = {
      {Qt::Key_D, "d", CalendarSpan::day, "Friday, January 15, 2027", "", "day"},
      {Qt::Key_X, "x", CalendarSpan::workWeek, "January 2027", "Week 2", "week"},
      {Qt::Key_M, "m", CalendarSpan::month, "January 2027", "", "month"},
      {Qt::Key_A, "a", CalendarSpan::agenda, "January 2027", "Next 14 days", "14 days"},
      {Qt::Key_W, "w", CalendarSpan::week, "January 2027", "Week 2", "week"},
  };
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  for (const auto& c : cases) {
    press(c.key, c.text);
    EXPECT_EQ(cal().span().get(), c.span) << c.text;
    EXPECT_EQ(view().header()->title().toStdString(), c.title) << c.text;
    EXPECT_EQ(view().header()->secondary().toStdString(), c.secondary) << c.text;
    EXPECT_EQ(view().footer()->labels().front().toStdString(), c.paging) << c.text;
  }
  // The agenda paged away from today names its fortnight without "Next", and again with it back.
  press(Qt::Key_A, "a");
  press(Qt::Key_J, "j");
  EXPECT_EQ(view().header()->secondary().toStdString(), "14 days");
  press(Qt::Key_T, "t");
  EXPECT_EQ(view().header()->secondary().toStdString(), "Next 14 days");
  press(Qt::Key_W, "w");
  // The title group is one element to assistive tools, its parts joined.
  auto* titleGroup = view().header()->findChild<QWidget*>("calendar-title");
  ASSERT_TRUE(titleGroup);
  auto* spoken = QAccessible::queryAccessibleInterface(titleGroup);
  EXPECT_EQ(spoken->text(QAccessible::Name).toStdString(), "January 2027, Week 2");
  EXPECT_EQ(spoken->childCount(), 0);
  // The header stands for the title bar: a double click on its empty middle maximises the window
  // and another restores it.
  auto* header = view().header();
  const QPointF middle(header->width() / 2.0, header->height() / 2.0);
  ASSERT_EQ(header->childAt(middle.toPoint()), nullptr);
  ASSERT_FALSE(window->isMaximized());
  click(header, middle, true);
  EXPECT_TRUE(window->isMaximized());
  click(header, middle, true);
  EXPECT_FALSE(window->isMaximized());
  // After a span change only the new row shows (five hints and the zone), though the replaced
  // hints wait for the event loop to delete them.
  cal().setSpan(CalendarSpan::agenda);
  settle();
  int shown = 0;
  for (auto* w : view().footer()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    shown += w->isVisible();
  EXPECT_EQ(shown, 6);
  // Agenda's body is the agenda; a grid span nobody installed shows an empty page.
  press(Qt::Key_A, "a");
  EXPECT_EQ(view().currentBody(), view().agenda());
  press(Qt::Key_W, "w");
  EXPECT_NE(view().currentBody(), view().agenda());
  auto* grid = new QWidget;
  view().setSpanView(CalendarSpan::week, grid);
  EXPECT_EQ(view().currentBody(), grid);
  // j pages forward a week.
  const auto first = cal().days->front().key;
  press(Qt::Key_J, "j");
  EXPECT_EQ(cal().days->front().key, "2027-01-18");
  press(Qt::Key_K, "k");
  EXPECT_EQ(cal().days->front().key, first);
  // The span switcher's buttons set the span.
  auto* spans = static_cast<SpanSwitcher*>(view().header()->findChild<QWidget*>("spanSwitcher"));
  ASSERT_TRUE(spans);
  QTest::mouseClick(spans->button(CalendarSpan::month), Qt::LeftButton);
  settle();
  EXPECT_EQ(cal().span().get(), CalendarSpan::month);
  EXPECT_EQ(view().footer()->labels().front().toStdString(), "month");
  // The shown span's button is the selected one, for assistive tools too.
  for (const auto span : {CalendarSpan::week, CalendarSpan::month}) {
    auto* spanAccess = QAccessible::queryAccessibleInterface(spans->button(span));
    EXPECT_EQ(spanAccess->state().selected, span == CalendarSpan::month);
    EXPECT_EQ(spanAccess->role(), QAccessible::Button);
  }
  EXPECT_EQ(QAccessible::queryAccessibleInterface(spans->button(CalendarSpan::month))
                ->text(QAccessible::Name)
                .toStdString(),
            "Month");
  // Back to mail from the calendar sidebar's switcher.
  auto* back = switcherIn(view().sidebar());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->button(app::AppMode::mail)->toolTip().toStdString(), "Mail Ctrl+1");
  QTest::mouseClick(back->button(app::AppMode::mail), Qt::LeftButton);
  settle();
  EXPECT_EQ(model().mode().get(), app::AppMode::mail);
  EXPECT_TRUE(window->sidebar()->isVisible());
  EXPECT_FALSE(view().isVisible());
}

// Where weeks start on Sunday, a week page and the work week of the same days carry the number
// of the ISO week most of their days are in, not the Sunday's.
class SundayFirstTest : public CalendarModeTest {
 protected:
  app::AppEnvironment environment() override {
    auto env = CalendarModeTest::environment();
    env.calendarZone = app::CalendarZone::fixed(3600, 1);
    return env;
  }
};

TEST_F(SundayFirstTest, AWeekAndItsWorkWeekCarryOneNumber) {
  toCalendar();
  // Friday 15 January 2027: its Sunday-first week runs from Sunday 10, the last day of ISO week 1.
  for (const auto& [key, text, days] : {std::tuple{Qt::Key_W, "w", 7}, {Qt::Key_X, "x", 5}}) {
    press(key, text);
    ASSERT_EQ(cal().days.get().size(), static_cast<size_t>(days)) << text;
    EXPECT_EQ(view().header()->secondary().toStdString(), "Week 2") << text;
  }
}

// Ctrl+2 and Ctrl+1 typed into the window, as the desktop delivers them to the focused widget,
// switch modes from wherever the focus is in either mode.
TEST_F(CalendarModeTest, CtrlDigitsTypedSwitchModesBothWays) {
  Menus menus(*window->menuBar(), &model(), nullptr, ShellActions{}, *theme);
  settle();
  ASSERT_TRUE(window->menuBar()->isVisible());
  for (const auto span : {CalendarSpan::week, CalendarSpan::month, CalendarSpan::agenda}) {
    type(Qt::Key_2, Qt::ControlModifier);
    ASSERT_EQ(model().mode().get(), app::AppMode::calendar);
    cal().setSpan(span);
    settle();
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_TRUE(view().isAncestorOf(QApplication::focusWidget()) ||
                QApplication::focusWidget() == &view());
    type(Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(model().mode().get(), app::AppMode::mail) << app::text(span);
    EXPECT_FALSE(view().isVisible());
  }
  // After the calendar intro sheet was closed by Escape.
  type(Qt::Key_2, Qt::ControlModifier);
  model().showsCalendarIntro.set(true);
  settle();
  ASSERT_TRUE(window->calendarIntro());
  ASSERT_TRUE(window->calendarIntro()->isVisible());
  QTest::keyClick(window->calendarIntro(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(window->calendarIntro());
  type(Qt::Key_1, Qt::ControlModifier);
  EXPECT_EQ(model().mode().get(), app::AppMode::mail);
  // And with the detail card open.
  type(Qt::Key_2, Qt::ControlModifier);
  cal().setSpan(CalendarSpan::week);
  settle();
  for (const auto& event : *cal().events) {
    if (event.start) {
      cal().openDetail(event);
      break;
    }
  }
  settle();
  type(Qt::Key_1, Qt::ControlModifier);
  EXPECT_EQ(model().mode().get(), app::AppMode::mail);
}

TEST_F(CalendarModeTest, TheCalendarButtonCarriesADotForAMeetingAboutToStartAndOpensIt) {
  auto next = meetingAt(202, "Review 3", kCalStart + 4 * 60 + 59);  // in 4 min 59 s
  setNext(next);
  auto* switcher = switcherIn(window->sidebar());
  ASSERT_TRUE(switcher->meetingSoon());
  auto* calendarButton = switcher->button(app::AppMode::calendar);
  EXPECT_EQ(calendarButton->toolTip().toStdString(), "Calendar Ctrl+2, a meeting is starting");
  EXPECT_EQ(
      QAccessible::queryAccessibleInterface(calendarButton)->text(QAccessible::Value).toStdString(),
      "meeting starting");
  next.start += 2;  // in 5 min 1 s
  cal().nextMeeting.set(next);
  EXPECT_FALSE(switcher->meetingSoon());
  next.start -= 2;
  setNext(next);
  QTest::mouseClick(calendarButton, Qt::LeftButton);
  settle();
  EXPECT_EQ(model().mode().get(), app::AppMode::calendar);
  // Revealed: its detail is open, and the switcher in calendar mode has no dot.
  ASSERT_TRUE(cal().detail.get());
  EXPECT_EQ(cal().detail.get()->eventId, 202);
  EXPECT_FALSE(switcherIn(view().sidebar())->meetingSoon());
  // The header names it with its countdown and a live Join button.
  EXPECT_EQ(view().header()->meetingText().toStdString(), "Review 3 in 5 min");
  EXPECT_TRUE(view().header()->joinButton()->live());
  EXPECT_EQ(view().header()->joinButton()->title().toStdString(), "Join Zoom");
}

// A long meeting title takes what room the header has, not a fixed share of it: whole in a wide
// window, cut at its end in a narrow one, the Join button and the span switcher whole in both.
TEST_F(CalendarModeTest, TheNextMeetingTakesTheRoomTheHeaderLeaves) {
  window->resize(1800, 800);
  toCalendar();
  setNext(meetingAt(202, "Quarterly planning with finance, legal and the regional sales leads",
                    kCalStart + 600));
  auto* label = view().header()->findChild<QLabel*>("nextMeeting");
  auto* join = view().header()->joinButton();
  ASSERT_TRUE(label && join);
  const double whole = QFontMetricsF(label->font()).horizontalAdvance(label->text());
  ASSERT_GT(whole, 320);
  const int joinWidth = join->width();
  EXPECT_GE(label->width(), std::floor(whole));

  window->resize(1200, 800);
  settle();
  EXPECT_LT(label->width(), std::floor(whole));
  EXPECT_GT(label->width(), 0);
  EXPECT_EQ(join->width(), joinWidth);
  EXPECT_EQ(join->geometry().left(), label->geometry().right() + 1 + 8);
  shoot("calendar-header-narrow-light");
}

// In the narrowest window a day's title and a long meeting leave the span switcher whole: the
// meeting's words are cut short before its button, and Agenda is there to click.
TEST_F(CalendarModeTest, TheNarrowestWindowKeepsTheWholeSpanSwitcher) {
  const std::string title = "Quarterly planning review with the design and research groups";
  setNext(meetingAt(204, title, kCalStart + 25 * 60));
  window->resize(MainWindow::kMinWidth, MainWindow::kMinHeight);
  toCalendar();
  press(Qt::Key_D, "d");
  CalendarHeader* header = view().header();
  auto* spans = static_cast<SpanSwitcher*>(header->findChild<QWidget*>("spanSwitcher"));
  ASSERT_TRUE(spans);
  auto* meeting = header->findChild<QLabel*>("nextMeeting");
  ASSERT_TRUE(meeting);
  JoinButton* join = header->joinButton();
  const auto check = [&](const char* when) {
    EXPECT_EQ(header->title().toStdString(), "Friday, January 15, 2027") << when;
    EXPECT_GE(spans->width(), spans->sizeHint().width()) << when;
    EXPECT_LE(spans->geometry().right(), header->width() - 20) << when;
    EXPECT_LE(join->geometry().right(), spans->geometry().left()) << when;
    EXPECT_TRUE(join->isVisible()) << when;
    EXPECT_TRUE(meeting->isVisible()) << when;
    EXPECT_LT(meeting->width(), QFontMetricsF(meeting->font()).horizontalAdvance(meeting->text()))
        << when;
    EXPECT_LE(meeting->geometry().right(), join->geometry().left()) << when;
    EXPECT_EQ(header->meetingText().toStdString(), title + " in 25 min") << when;
  };
  check("light");
  shoot("calendar-narrow-day-light");
  darken();
  check("dark");
  shoot("calendar-narrow-day-dark");
  QTest::mouseClick(spans->button(CalendarSpan::agenda), Qt::LeftButton);
  settle();
  EXPECT_EQ(cal().span().get(), CalendarSpan::agenda);
  // A wide window gives the meeting its whole width again.
  window->resize(1600, 900);
  settle();
  EXPECT_GT(meeting->width(), 300);
}

TEST_F(CalendarModeTest, TheSidebarListsTheGroupsAndItsRowsAndDigitsShowAndHideCalendars) {
  toCalendar();
  auto* sidebar = view().sidebar();
  EXPECT_EQ(sidebar->lines(),
            (std::vector<std::string>{"Calendars", "ada@example.com", "Work",
                                      "Team offsite planning and travel", "ada@lovelace.example",
                                      "Family", "Subscriptions", "Holidays",
                                      "On this computer only", "Birthdays", "Calendar Settings…"}));
  const auto rows = sidebar->rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]->toolTip().toStdString(), "Hide Work");
  // To a screen reader a row is a button, named with the calendar's state, whose value names
  // its digit key; pressing it does what a click does.
  QAccessibleInterface* first = QAccessible::queryAccessibleInterface(rows[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->role(), QAccessible::Button);
  EXPECT_EQ(first->text(QAccessible::Name).toStdString(), "Work, shown");
  EXPECT_EQ(first->text(QAccessible::Value).toStdString(), "key 1");
  ASSERT_TRUE(first->actionInterface());
  EXPECT_TRUE(
      first->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  EXPECT_EQ(rows[2]->toolTip().toStdString(), "Show Family");
  // The strip above the mini month stands for the title bar.
  ASSERT_FALSE(window->isMaximized());
  click(sidebar, QPointF(60, 20), true);
  EXPECT_TRUE(window->isMaximized());
  click(sidebar, QPointF(60, 20), true);
  EXPECT_FALSE(window->isMaximized());
  // A calendar whose sync failed has the warning right after its cut name, before the key cap;
  // hovering the warning tells the failure alone, the rest of the row keeps its own tip.
  const QRectF warning = rows[1]->warningRect();
  ASSERT_FALSE(warning.isEmpty());
  EXPECT_LT(warning.left(),
            8 + 10 + 9 +
                QFontMetricsF(uiFont(13)).horizontalAdvance("Team offsite planning and travel") +
                9);
  EXPECT_LE(warning.right(), rows[1]->width() - 8 - 16 - 4);
  EXPECT_TRUE(rows[0]->warningRect().isEmpty());
  EXPECT_EQ(rows[1]->toolTip().toStdString(), "Hide Team offsite planning and travel");
  const QPoint over = warning.center().toPoint();
  QHelpEvent tip(QEvent::ToolTip, over, rows[1]->mapToGlobal(over));
  QApplication::sendEvent(rows[1], &tip);
  EXPECT_EQ(QToolTip::text().toStdString(), "The server said no");
  QToolTip::hideText();
  EXPECT_EQ(rows[2]->accessibleName().toStdString(), "Family, hidden");
  // A calendar without a colour of its own keeps the neutral colour the grid draws it in, in
  // place of the accent.
  const QImage birthdays = rows[4]->grab().toImage();
  const QColor dot = birthdays.pixelColor(13, birthdays.height() / 2);
  EXPECT_EQ(dot.rgb(), calendarColour(*theme, std::nullopt, CalendarUse::bar).rgb());
  EXPECT_NE(dot.rgb(), tokenColor(*theme, &app::ThemeTokens::accent).rgb());
  // A click shows the hidden calendar through the core and reloads.
  click(rows[2], QPointF(40, 13));
  ASSERT_FALSE(core->switched.empty());
  EXPECT_EQ(core->switched.back(), (std::pair<int64_t, bool>{21, true}));
  // The digit key 1 does the same for the first calendar.
  pressDigit(1);
  EXPECT_EQ(core->switched.back(), (std::pair<int64_t, bool>{11, false}));
  // Calendar Settings… asks for the calendar page.
  auto* settings = sidebar->findChild<QWidget*>("Calendar Settings…");
  ASSERT_TRUE(settings);
  model().settingsRequest.set(std::nullopt);
  QMetaObject::invokeMethod(settings, "click");
  settle();
  // The settings window opened on its calendar page, taking the request.
  ASSERT_TRUE(window->settingsWindow());
  EXPECT_EQ(window->settingsWindow()->page().kind, app::SettingsPage::Kind::calendar);
}

TEST_F(CalendarModeTest, ARefusedSwitchShowsTheCoresSentenceAndStillReloads) {
  struct Refusing : ModeCore {
    void setCalendarShown(int64_t, bool) override { throw app::testing::failed("Not now"); }
  };
  window.reset();
  core_.reset();
  auto refusing = std::make_shared<Refusing>();
  model_.reset();
  start(refusing);
  window = std::make_unique<MainWindow>(model(), *theme);
  window->show();
  toCalendar();
  view().sidebar()->rows()[0]->toggle();
  settle();
  ASSERT_TRUE(cal().lastError.get());
  EXPECT_EQ(*cal().lastError.get(), "Not now");
  EXPECT_TRUE(view().errorLine()->isVisible());
  EXPECT_TRUE(view().errorLine()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(CalendarModeTest, ALongErrorWrapsWithinTheView) {
  toCalendar();
  window->resize(1140, 700);
  settle();
  std::string words;
  while (words.size() < 297) words += "The server at caldav.example.org refused the request. ";
  words.resize(297);
  cal().lastError.set(words);
  settle();
  const QLabel* line = view().errorLine();
  ASSERT_TRUE(line->isVisible());
  EXPECT_GE(line->x(), 0);
  EXPECT_LE(line->x() + line->width(), view().width());
  EXPECT_GT(line->height(), line->fontMetrics().height() * 2);  // wrapped onto several lines
  testing::shootLightAndDark(*window, *theme, "calendar-long-error");
  // A short one stays on one line, centred.
  cal().lastError.set(std::string("Not now"));
  settle();
  EXPECT_LT(line->height(), line->fontMetrics().height() * 2 + 16);
  EXPECT_NEAR(line->x() + line->width() / 2, view().width() / 2, 1);
}

TEST_F(CalendarModeTest, TheMiniMonthPagesMovesThePageAndBandsTheWeekShown) {
  toCalendar();
  auto* mini = view().sidebar()->miniMonth();
  const auto& days = *cal().miniDays;
  ASSERT_GE(days.size(), 35u);
  EXPECT_EQ(days.front().key, "2026-12-28");  // Monday first
  // The week shown is the third row.
  EXPECT_EQ(mini->bandedRows(), std::vector<int>{2});
  press(Qt::Key_M, "m");
  EXPECT_TRUE(mini->bandedRows().empty());
  press(Qt::Key_W, "w");
  // The chevron moves the mini month only.
  const auto page = cal().days->front().key;
  click(mini, mini->chevronRect(1).center());
  EXPECT_EQ(cal().miniDays->front().key, "2027-02-01");
  EXPECT_EQ(cal().days->front().key, page);
  EXPECT_TRUE(mini->bandedRows().empty());
  click(mini, mini->chevronRect(-1).center());
  EXPECT_EQ(cal().miniDays->front().key, "2026-12-28");
  // A day of the month before moves the page and the mini month with it.
  click(mini, mini->dayRect(1).center());
  EXPECT_EQ(cal().days->front().key, "2026-12-28");
  EXPECT_EQ(localDate(cal().miniMonth.get(), cal().zone()).month(), 12);

  // To a screen reader the chevrons and the days are buttons, a day named by its full date; a
  // press on the one for the next month pages the mini month as the click does.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  mini->repaint();
  auto* next = mini->findChild<QWidget*>("mini-next");
  ASSERT_TRUE(next);
  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(next);
  ASSERT_TRUE(button);
  EXPECT_EQ(button->role(), QAccessible::Button);
  EXPECT_EQ(button->text(QAccessible::Name), "Next month");
  auto* day = mini->findChild<QWidget*>("mini-day-2026-12-25");
  ASSERT_TRUE(day);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(day)->text(QAccessible::Name),
            "Friday, December 25");
  QTest::mouseClick(next, Qt::LeftButton);
  settle();
  EXPECT_EQ(cal().miniDays->front().key, "2026-12-28");
}

TEST_F(CalendarModeTest, TheAgendaListsDaysWithEventsAndClicksSelectAndOpen) {
  toCalendar();
  press(Qt::Key_A, "a");
  // Fourteen days from the Monday of the synthetic week.
  cal().go(kCalMonday);
  settle();
  auto* agenda = view().agenda();
  const auto sections = AgendaView::sections(cal());
  ASSERT_EQ(sections.size(), 5u);  // the weekend days hold nothing
  EXPECT_EQ(AgendaView::heading(sections.front().day).toStdString().find("Today, "),
            std::string::npos);
  const auto& wednesday = sections[2];
  EXPECT_EQ(AgendaView::timeText(wednesday.events[0], cal().zone()).toStdString(),
            "09:30\u201310:00");
  EXPECT_EQ(AgendaView::timeText(wednesday.events.back(), cal().zone()).toStdString(), "all day");
  {
    // A timed meeting over three days: its hours where it begins and ends, all day between; one
    // from midnight to midnight is all day.
    app::CalEvent long_ = wednesday.events[0];
    const app::CalendarDay& wed = wednesday.day;
    const app::CalendarDay thu{wed.end, wed.end + 86'400, "thu"};
    const app::CalendarDay fri{thu.end, thu.end + 86'400, "fri"};
    long_.start = wed.start + 15 * 3600;
    long_.end = fri.start + 17 * 3600;
    app::CalEvent whole = long_;
    whole.start = thu.start;
    whole.end = thu.end;
    const struct {
      const app::CalEvent& event;
      const app::CalendarDay& day;
      const char* text;
    } days[] = {
        {long_, wed, "15:00\u2013"},
        {long_, thu, "all day"},
        {long_, fri, "\u201317:00"},
        {whole, thu, "all day"},
        {wednesday.events[0], wed, "09:30\u201310:00"},
    };
    for (const auto& d : days) {
      SCOPED_TRACE(d.text);
      EXPECT_EQ(AgendaView::timeText(d.event, cal().zone(), d.day).toStdString(), d.text);
    }
  }
  EXPECT_EQ(AgendaView::detailLine(wednesday.events[1]).toStdString(), "Zoom");
  // A meeting on a service of another kind shows its place, as its block does.
  app::CalEvent elsewhere = wednesday.events[1];
  elsewhere.record.meetingProvider = client::MeetingProvider::other;
  elsewhere.record.location = "Room 4";
  EXPECT_EQ(AgendaView::detailLine(elsewhere).toStdString(), "Room 4");
  // The trip is listed on Wednesday and Thursday.
  EXPECT_EQ(sections[3].events.back().record.title, "Trip");
  // A click selects, a double click opens the card.
  auto* list = agenda->list();
  const auto& item = list->items()[1];
  click(list, QPointF(200, item.top + 20));
  EXPECT_EQ(cal().selectedID.get(), item.event->id);
  EXPECT_TRUE(agenda->selectedFrame());
  click(list, QPointF(200, item.top + 20), true);
  ASSERT_TRUE(cal().detail.get());
  EXPECT_TRUE(view().detailCard()->isVisible());
  // The row's outer inset takes clicks too, at either edge.
  const auto& items = list->items();
  const auto other = *std::find_if(items.begin() + 2, items.end(),
                                   [](const auto& row) { return row.event.has_value(); });
  for (const double x : {2.0, list->width() - 3.0}) {
    click(list, QPointF(x, other.top + 20));
    EXPECT_EQ(cal().selectedID.get(), other.event->id) << x;
    cal().select(*item.event);
  }
  // The join button of the afternoon meeting opens it.
  for (const auto& row : list->items()) {
    if (row.event && row.event->record.eventId == 204) {
      click(list, list->joinRect(row).center());
      break;
    }
  }
  EXPECT_EQ(opened, std::vector<std::string>{"https://zoom.example/j/42"});
}

TEST_F(CalendarModeTest, AnEmptyAgendaSaysSo) {
  core->occurrences.clear();
  toCalendar();
  press(Qt::Key_A, "a");
  EXPECT_TRUE(AgendaView::sections(cal()).empty());
  EXPECT_EQ(view().agenda()->list()->items().size(), 0u);
}

TEST_F(CalendarModeTest, TheDetailCardShowsTheEventsFieldsAndCloses) {
  toCalendar();
  const auto events = *cal().events;
  const auto meeting = std::find_if(events.begin(), events.end(),
                                    [](const auto& e) { return e.record.eventId == 202; });
  ASSERT_NE(meeting, events.end());
  cal().openDetail(*meeting);
  settle();
  auto* card = view().detailCard();
  ASSERT_TRUE(card->isVisible());
  const auto texts = card->texts();
  const std::vector<std::string> expected = {
      "Review 3",
      "Wed, Jan 13 · 14:00 to 15:00 · Every week on Wednesday",
      "Meeting: Zoom · ID 842 1234 5678",
      "Passcode: 314159",
      "Phone: +31207941375 +442034815240 +16465588656",
      "Where: Room 4.12",
      "Organizer: grace@example.com",
      "People: 2 accepted, 1 no answer",
      "You: Accepted",
      "Calendar: Work · reminders 1 day before and 10 min before",
      "Agenda: the numbers, then the roadmap."};
  EXPECT_EQ(texts, expected);
  // The people list opens with a click on its text and closes with one on its chevron; to a
  // screen reader the two are one button, as the close cross is one.
  const auto toggle = [&] { return card->findChild<QWidget*>("people-toggle"); };
  ASSERT_TRUE(toggle());
  QTest::mouseClick(toggle(), Qt::LeftButton, {}, QPoint(8, toggle()->height() / 2));
  settle();
  EXPECT_TRUE(card->showsPeople());
  const auto open = card->texts();
  EXPECT_EQ(open[7],
            "People: 2 accepted, 1 no answer Accepted: Grace Hopper, you Not answered: "
            "alan@example.com");
  QTest::mouseClick(toggle(), Qt::LeftButton, {},
                    QPoint(toggle()->width() - 4, toggle()->height() / 2));
  settle();
  EXPECT_FALSE(card->showsPeople());
  const struct {
    QWidget* widget;
    QString name;
  } buttons[] = {{toggle(), "2 accepted, 1 no answer"},
                 {card->findChild<QWidget*>("close"), "Close"}};
  for (const auto& b : buttons) {
    ASSERT_TRUE(b.widget) << b.name.toStdString();
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(b.widget);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken->role(), QAccessible::Button) << b.name.toStdString();
    EXPECT_EQ(spoken->text(QAccessible::Name), b.name);
  }
  QAccessible::queryAccessibleInterface(toggle())->actionInterface()->doAction(
      QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_TRUE(card->showsPeople());
  card->setShowsPeople(false);
  ASSERT_TRUE(card->joinButton());
  EXPECT_EQ(card->joinButton()->title().toStdString(), "Join Zoom");
  // Escape closes it.
  press(Qt::Key_Escape, "");
  EXPECT_FALSE(cal().detail.get());
  EXPECT_FALSE(card->isVisible());
  cal().openDetail(*meeting);
  settle();
  ASSERT_TRUE(card->isVisible());
  // Another view keeps it open: it shows the same event.
  press(Qt::Key_D, "d");
  EXPECT_EQ(cal().span().get(), app::CalendarSpan::day);
  EXPECT_TRUE(cal().detail.get());
  press(Qt::Key_Escape, "");
  EXPECT_FALSE(cal().detail.get());
  EXPECT_FALSE(card->isVisible());
}

// The card's time line says the date once: before the core's times of one day, and not before
// times that name their own days. Shot in light and dark over several days.
TEST_F(CalendarModeTest, TheDetailCardSaysTheDateOnce) {
  toCalendar();
  const auto events = *cal().events;
  const auto meeting = std::find_if(events.begin(), events.end(),
                                    [](const auto& e) { return e.record.eventId == 202; });
  ASSERT_NE(meeting, events.end());
  // The card follows the core's word on whether its text names the days, whatever the text's
  // first character.
  const struct {
    const char* text;
    bool namesDays;
    const char* when;
  } cases[] = {
      {"14:00 to 15:00", false, "Wed, Jan 13 · 14:00 to 15:00 · Every week on Wednesday"},
      {"Thu 24 Dec 09:00 to Sun 27 Dec 09:00", true,
       "Thu 24 Dec 09:00 to Sun 27 Dec 09:00 · Every week on Wednesday"},
      {"Thu 24 Dec 09:00 to Sun 27 Dec 09:00 Brussels (08:00 to 08:00 here)", true,
       "Thu 24 Dec 09:00 to Sun 27 Dec 09:00 Brussels (08:00 to 08:00 here) · Every week on "
       "Wednesday"},
      {"09:00 to 10:00 New York (15:00 to 16:00 here)", false,
       "Wed, Jan 13 · 09:00 to 10:00 New York (15:00 to 16:00 here) · Every week on Wednesday"},
      {"24 Dec 09:00 to 27 Dec 09:00", true,
       "24 Dec 09:00 to 27 Dec 09:00 · Every week on Wednesday"},
      {"Noon to 13:00", false, "Wed, Jan 13 · Noon to 13:00 · Every week on Wednesday"},
  };
  for (const auto& c : cases) {
    core->timeText = c.text;
    core->namesDays = c.namesDays;
    cal().openDetail(*meeting);
    settle();
    auto* card = view().detailCard();
    ASSERT_TRUE(card->isVisible());
    const auto texts = card->texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[1], c.when) << c.text;
    // The line wraps within the card rather than running past it.
    auto* when = card->findChild<QLabel*>("when");
    ASSERT_TRUE(when);
    EXPECT_LE(when->mapTo(card, QPoint(when->width(), 0)).x(), card->width()) << c.text;
    if (std::string_view(c.text).starts_with("Thu 24 Dec 09:00 to Sun 27 Dec 09:00 Brussels")) {
      shoot("calendar-detail-several-days-light");
      darken();
      settle();
      shoot("calendar-detail-several-days-dark");
    }
    press(Qt::Key_Escape, "");
  }
}

TEST_F(CalendarModeTest, TheAnswerRowSendsWithItsOwnOptionsAndKeepsThemWhenTheCoreRefuses) {
  toCalendar();
  const auto events = *cal().events;
  const auto invitation = std::find_if(events.begin(), events.end(),
                                       [](const auto& e) { return e.record.eventId == 204; });
  ASSERT_NE(invitation, events.end());
  cal().openDetail(*invitation);
  settle();
  auto* card = view().detailCard();
  ASSERT_TRUE(card->answerRow());
  // What each control shows: a drawn check before the chosen answer, a drawn box before the
  // option that has one, ticked when on.
  auto texts = [&] {
    std::vector<std::string> out;
    for (auto a : app::kAnswers) {
      const auto* button = card->answerRow()->button(a);
      out.push_back((button->chosen() ? "\u2713 " : "") + button->text().toStdString());
    }
    for (auto* link : {card->answerRow()->noteLink(), card->answerRow()->quietLink(),
                       card->answerRow()->scopeLink()}) {
      const std::string box = !link->hasBox() ? "" : link->on() ? "\u2611 " : "\u2610 ";
      out.push_back(box + link->text().toStdString());
    }
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"\u2713 Accepted", "Maybe", "Decline", "Add a note",
                                               "\u2610 Don't send a reply", "Whole series"}));
  card->answerRow()->noteLink()->click();
  settle();
  auto* note = card->answerRow()->noteField();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->placeholderText().toStdString(), "Note to grace@example.com");
  EXPECT_EQ(QApplication::focusWidget(), note);
  for (QChar c : QString("Late")) press(0, c);
  card->answerRow()->quietLink()->click();
  card->answerRow()->scopeLink()->click();
  settle();
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"\u2713 Accepted", "Maybe", "Decline", "Note: Late",
                                      "\u2611 Don't send a reply", "This occurrence only"}));
  // The links share the row from the shortest title up, each cut at its end, all inside it.
  const auto fit = [&] {
    const auto* row = card->answerRow();
    for (auto* link : {row->noteLink(), row->quietLink(), row->scopeLink()}) {
      QString shown = link->shownTitle();
      if (shown.endsWith(QChar(0x2026))) shown.chop(1);
      EXPECT_TRUE(link->text().startsWith(shown)) << link->shownTitle().toStdString();
      EXPECT_LE(link->geometry().right(), row->width()) << link->text().toStdString();
    }
  };
  fit();
  EXPECT_EQ(card->answerRow()->noteLink()->shownTitle(), "Note: Late");
  shoot("calendar-answer-row-light");
  darken();
  shoot("calendar-answer-row-dark");
  ASSERT_TRUE(card->answerRow()->noteField());
  card->answerRow()->noteField()->setFocus();
  // Return sends the answer already given again, with the row's options.
  press(Qt::Key_Return, "\r");
  ASSERT_EQ(core->answered.size(), 1u);
  EXPECT_EQ(core->answered[0].eventId, 204);
  EXPECT_EQ(core->answered[0].time, invitation->record.time);
  EXPECT_EQ(core->answered[0].answer, client::InvitationAnswer::accept);
  EXPECT_EQ(core->answered[0].options, (client::AnswerOptions{"Late", false, true}));
  EXPECT_FALSE(card->answerRow()->button(client::InvitationAnswer::decline)->isEnabled());
  // The answer in flight is dimmed whole, the others not.
  const auto dimmed = [&](client::InvitationAnswer a) {
    auto* effect =
        qobject_cast<QGraphicsOpacityEffect*>(card->answerRow()->button(a)->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
  };
  EXPECT_DOUBLE_EQ(dimmed(client::InvitationAnswer::accept), 0.6);
  EXPECT_DOUBLE_EQ(dimmed(client::InvitationAnswer::decline), 1.0);
  card->answer()->send(client::InvitationAnswer::decline);  // one at a time
  EXPECT_EQ(core->answered.size(), 1u);

  core->held(std::unexpected(client::Failure(app::testing::failed("The server said no"))));
  settle();
  EXPECT_EQ(model().toast.get()->text, "The server said no");
  ASSERT_TRUE(card->answerRow()->noteField());
  EXPECT_EQ(card->answerRow()->noteField()->text().toStdString(), "Late");
  EXPECT_TRUE(card->answerRow()->button(client::InvitationAnswer::decline)->isEnabled());

  card->answerRow()->button(client::InvitationAnswer::decline)->click();
  settle();
  ASSERT_EQ(core->answered.size(), 2u);
  EXPECT_EQ(core->answered[1].answer, client::InvitationAnswer::decline);
  EXPECT_EQ(texts()[2], "\u2713 Declined");
  core->held(std::string("Declined for Wed 13 Jan without telling Grace."));
  settle();
  EXPECT_EQ(model().toast.get()->text, "Declined for Wed 13 Jan without telling Grace.");
  EXPECT_FALSE(card->answerRow()->noteField());
  EXPECT_EQ(texts()[3], "Add a note");

  // A long note is cut at its end to the room the row leaves, and the links after it stay whole
  // inside the card.
  card->answerRow()->noteLink()->click();
  settle();
  ASSERT_TRUE(card->answerRow()->noteField());
  for (QChar c : QString("Running late from the airport, start without me and I will join"))
    press(0, c);
  settle();
  const auto* noteLink = card->answerRow()->noteLink();
  EXPECT_TRUE(noteLink->shownTitle().endsWith(QChar(0x2026)))
      << noteLink->shownTitle().toStdString();
  // "Whole series", the shortest, keeps its words.
  EXPECT_EQ(card->answerRow()->scopeLink()->shownTitle(), "Whole series");
  fit();
  shoot("calendar-answer-row-long-note-dark");
}

// The clock's ticks move the join button and nothing else: the note being typed keeps its field
// and caret, a selection in the card stays, and the keyboard is not pulled back into the note.
TEST_F(CalendarModeTest, TheClockMovesOnlyTheJoinButtonOfAnOpenCard) {
  toCalendar();
  const auto events = *cal().events;
  const auto invitation = std::find_if(events.begin(), events.end(),
                                       [](const auto& e) { return e.record.eventId == 204; });
  ASSERT_NE(invitation, events.end());
  const auto start = std::get<client::OccurrenceTime::Timed>(invitation->record.time.value).start;
  cal().now.set(start - 3600);
  cal().openDetail(*invitation);
  settle();
  auto* card = view().detailCard();
  ASSERT_TRUE(card->answerRow());
  QTest::mouseClick(card->answerRow()->noteLink(), Qt::LeftButton);
  settle();
  QLineEdit* note = card->answerRow()->noteField();
  ASSERT_TRUE(note);
  for (QChar c : QString("Lte")) press(0, c);
  press(Qt::Key_Home, "");
  press(Qt::Key_Right, "");
  auto* title = card->findChild<QLabel*>("event-detail-title");
  ASSERT_TRUE(title);
  title->setSelection(0, 6);
  JoinButton* join = card->joinButton();
  ASSERT_TRUE(join);
  EXPECT_FALSE(join->live());

  const struct {
    int64_t now;
    bool live;
  } ticks[] = {
      {start - 301, false}, {start - 300, true}, {start + 1800, true}, {start + 3600, false}};
  for (const auto& t : ticks) {
    cal().now.set(t.now);
    settle();
    EXPECT_EQ(card->joinButton(), join) << t.now - start;
    EXPECT_EQ(join->live(), t.live) << t.now - start;
    EXPECT_EQ(card->answerRow()->noteField(), note) << t.now - start;
    EXPECT_EQ(QApplication::focusWidget(), note) << t.now - start;
    EXPECT_EQ(note->cursorPosition(), 1) << t.now - start;
    EXPECT_EQ(title->selectedText(), "Review") << t.now - start;
  }
  press(0, "a");
  EXPECT_EQ(note->text(), "Late");

  // The keyboard back in the calendar stays there through the next tick: "d" is the day view.
  window->calendarView()->setFocus();
  settle();
  cal().now.set(start + 3630);
  settle();
  EXPECT_NE(QApplication::focusWidget(), card->answerRow()->noteField());
  press(Qt::Key_D, "d");
  EXPECT_EQ(cal().span().get(), app::CalendarSpan::day);
  ASSERT_TRUE(card->answerRow()->noteField());
  EXPECT_EQ(card->answerRow()->noteField()->text(), "Late");
}

// The week grid opens at 07:30 each time the calendar comes back from mail, the month or the
// agenda, as a new one does; day, work week and week share one grid and keep its scroll.
TEST_F(CalendarModeTest, TheWeekGridOpensAtItsFirstHourEachTimeItComesBack) {
  Menus menus(*window->menuBar(), &model(), nullptr, ShellActions{}, *theme);
  settle();
  type(Qt::Key_2, Qt::ControlModifier);
  ASSERT_EQ(model().mode().get(), app::AppMode::calendar);
  press(Qt::Key_W, "w");
  auto* grid = static_cast<WeekGrid*>(view().spanView(CalendarSpan::week));
  ASSERT_TRUE(grid && grid->isVisible());
  auto& canvas = grid->hours().canvas();
  const double hour = app::calendar_layout::kHourHeight;
  const int first = canvas.offset();
  EXPECT_NEAR(first, 7.5 * hour, hour / 2);
  // The wheel, over the hours, as the window system sends it.
  const auto scrollDown = [&] {
    const QPointF at = QRectF(canvas.rect()).center();
    for (int i = 0; i < 12; ++i) {
      QWheelEvent wheel(at, canvas.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      if (!QApplication::sendEvent(&canvas, &wheel) || !wheel.isAccepted())
        QApplication::sendEvent(grid->hours().viewport(), &wheel);
    }
    settle();
    return canvas.offset();
  };
  const int scrolled = scrollDown();
  ASSERT_GT(scrolled, first + 2 * hour);
  for (const auto& [key, text] : {std::pair{Qt::Key_D, "d"}, {Qt::Key_X, "x"}, {Qt::Key_W, "w"}}) {
    press(key, text);
    EXPECT_EQ(canvas.offset(), scrolled) << text;
  }
  struct Away {
    const char* name;
    std::function<void()> leave, back;
  };
  const Away aways[] = {
      {"mail", [&] { type(Qt::Key_1, Qt::ControlModifier); },
       [&] { type(Qt::Key_2, Qt::ControlModifier); }},
      {"month", [&] { press(Qt::Key_M, "m"); }, [&] { press(Qt::Key_W, "w"); }},
      {"agenda", [&] { press(Qt::Key_A, "a"); }, [&] { press(Qt::Key_D, "d"); }},
  };
  for (const auto& away : aways) {
    SCOPED_TRACE(away.name);
    ASSERT_GT(scrollDown(), first + 2 * hour);
    away.leave();
    EXPECT_FALSE(grid->isVisible());
    away.back();
    ASSERT_TRUE(grid->isVisible());
    EXPECT_EQ(canvas.offset(), first);
  }
  // Un-minimised, the window shows the grid as it was left.
  const int left = scrollDown();
  window->showMinimized();
  settle();
  window->showNormal();
  settle();
  EXPECT_EQ(canvas.offset(), left);

  // An event shown from elsewhere (a reminder's Open, the today panel) is still brought into
  // view: the late call on Friday lies below the hours at 07:30.
  const int64_t friday = kCalMonday + 4 * 86400;
  auto late = app::testing::timedOccurrence(900, friday + 21 * kHourSeconds,
                                            friday + 22 * kHourSeconds, "Late call");
  late.color = "#3a7bd5";
  core->occurrences.push_back(late);
  cal().refresh();
  type(Qt::Key_1, Qt::ControlModifier);
  model().setMode(app::AppMode::calendar);
  cal().reveal(900, late.time);
  settle();
  const auto block = [&]() -> std::optional<QRectF> {
    for (const auto& placed : canvas.content().placed)
      if (placed.event.record.eventId == 900) return canvas.blockRect(placed);
    return std::nullopt;
  };
  ASSERT_TRUE(block());
  EXPECT_GE(block()->top(), canvas.offset());
  EXPECT_LE(block()->bottom(), canvas.offset() + canvas.height());
}

// Right from an event of several days goes on to the next day after it, Left back from its
// first; from a Friday event Left goes back to it once, and six Rights never return to it.
TEST_F(CalendarModeTest, RightAndLeftLeaveAnEventOfSeveralDaysByTheKeys) {
  const auto at = [](int day, int hour) { return kCalMonday + day * 86400 + hour * kHourSeconds; };
  core->occurrences = {
      app::testing::timedOccurrence(1, at(0, 8), at(0, 9), "Breakfast"),
      app::testing::allDayOccurrence(2, "2027-01-11", "2027-01-13", "Conference"),
      app::testing::timedOccurrence(3, at(3, 10), at(3, 11), "Review"),
      app::testing::timedOccurrence(4, at(4, 10), at(4, 11), "Retro"),
  };
  for (auto& record : core->occurrences) record.color = "#3a7bd5";
  toCalendar();
  press(Qt::Key_W, "w");
  auto* grid = static_cast<WeekGrid*>(view().spanView(CalendarSpan::week));
  ASSERT_TRUE(grid);
  const auto title = [&]() -> std::string {
    for (const auto& e : *cal().events)
      if (cal().selectedID.get() == e.id) return e.record.title.str();
    return "";
  };
  // A click on the conference's bar, then the arrows as typed.
  const auto& lanes = grid->strip().content().lanes;
  ASSERT_EQ(lanes.size(), 1u);
  QTest::mouseClick(&grid->strip(), Qt::LeftButton, Qt::NoModifier,
                    grid->strip().box(lanes.front()).center().toPoint());
  settle();
  ASSERT_EQ(title(), "Conference");
  view().setFocus();
  settle();
  type(Qt::Key_Right);
  EXPECT_EQ(title(), "Review");
  type(Qt::Key_Right);
  EXPECT_EQ(title(), "Retro");
  type(Qt::Key_Left);
  type(Qt::Key_Left);
  EXPECT_EQ(title(), "Conference");
  type(Qt::Key_Right);
  EXPECT_EQ(title(), "Review");
  shoot("calendar-right-past-several-days");
  // Six Rights from Monday's breakfast: the conference once, then on to the next weeks.
  for (const auto& e : *cal().events)
    if (e.record.title == "Breakfast") cal().select(e);
  settle();
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    type(Qt::Key_Right);
    seen.push_back(title());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Conference", "Review", "Retro", "", "", ""}));
  EXPECT_GT(cal().days->front().key, "2027-01-11");
}

TEST(CalendarCardPlace, TheCardGoesBesideTheEventWithinTheColumn) {
  struct Case {
    std::optional<QRect> anchor;
    QSize column;
    int cardHeight;
    QPoint at;
  };
  const Case cases[] = {
      {std::nullopt, {1000, 700}, 300, {1000 - 368, 56}},  // nothing on screen
      {QRect(100, 200, 120, 40), {1000, 700}, 300, {232, 192}},
      {QRect(700, 200, 120, 40), {1000, 700}, 300, {348, 192}},  // no room on the right
      {QRect(200, 200, 500, 40), {800, 700}, 300, {12, 192}},    // nor on the left
      {QRect(100, 600, 120, 40), {1000, 700}, 300, {232, 388}},  // near the bottom
      {QRect(100, 600, 120, 40), {1000, 350}, 300, {232, 56}},   // a short column
      {QRect(100, 30, 120, 40), {1000, 700}, 300, {232, 56}},    // under the header
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalendarModeView::cardPlace(c.anchor, c.column, c.cardHeight), c.at)
        << c.at.x() << "," << c.at.y();
  }
}

// A meeting on a later day counts down in the words the snoozed list wakes in; the spoken time
// is the clock's, also on the day the clocks go forward.
TEST(CalendarTexts, ALaterDaysMeetingReadsAsTheSnoozedListsWakeTimes) {
  // Monday 11 January 2027, 10:00 UTC; the clocks go forward an hour at 01:00 on the 12th.
  constexpr int64_t kNow = 1'799'661'600;
  constexpr int64_t kTuesday = kNow + 14 * 3600;  // 00:00 on the 12th
  app::CalendarZone zone = app::CalendarZone::fixed(0);
  zone.offsetAt = [](int64_t at) { return at < kTuesday + 3600 ? 0 : 3600; };
  const auto offsets = [&zone](int64_t at) { return zone.offsetAt(at); };
  const app::DateTexts dates;
  struct Case {
    int64_t start;
    QString text;
  };
  const Case cases[] = {
      {kNow + 1800, "in 30 min"},
      {kNow + 5 * 3600, "at 15:00"},
      // Tuesday 09:00 on its clock, eight hours after its midnight.
      {kTuesday + 8 * 3600,
       dateTemplate(QDateTime(QDate(2027, 1, 12), QTime(9, 0), Qt::UTC), "EEE HH:mm")},
      {kNow + 518'399, wakeText(kNow + 518'399, kNow, offsets)},
      {kNow + 518'400, QString::fromStdString(dates.shortDate(kNow + 518'400, kNow, offsets))},
      {kNow + 40 * 86400,
       QString::fromStdString(dates.shortDate(kNow + 40 * 86400, kNow, offsets))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meetingCountdown(c.start, c.start + 1800, kNow, zone), c.text) << c.start - kNow;
    if (c.start - kNow > 86400) {
      EXPECT_EQ(meetingCountdown(c.start, c.start + 1800, kNow, zone),
                wakeText(c.start, kNow, offsets));
    }
  }
  EXPECT_NE(wakeText(kNow + 518'400, kNow, offsets), wakeText(kNow + 518'399, kNow, offsets));
  auto standUp = app::CalEvent::from(
      app::testing::timedOccurrence(1, kTuesday + 8 * 3600, kTuesday + 8 * 3600 + 900, "Stand-up"));
  EXPECT_EQ(standUp.accessibilityLabel(zone), "Stand-up, 9:00 to 9:15");
}

TEST(CalendarTexts, RemindersStatusPhonesAndZones) {
  using client::AlarmInfo;
  auto before = [](int64_t m, bool email = false) {
    return AlarmInfo{AlarmInfo::Before{m, email}};
  };
  struct Reminders {
    std::vector<AlarmInfo> alarms;
    std::optional<std::string> text;
  };
  const Reminders reminders[] = {
      {{}, std::nullopt},
      {{before(10, true), AlarmInfo{AlarmInfo::At{5, false}}}, "reminder set"},
      {{before(0)}, "reminder at the start"},
      {{before(10), before(1440), before(60)},
       "reminders 1 day before, 1 h before and 10 min before"},
      {{before(90)}, "reminder 90 min before"},
      {{before(-15)}, "reminder 15 min after"},
      {{before(2880)}, "reminder 2 days before"},
  };
  const QLocale saved = QLocale();
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  for (const auto& c : reminders) {
    const auto text = remindersText(c.alarms);
    EXPECT_EQ(text ? std::optional(text->toStdString()) : std::nullopt, c.text);
  }
  // The list is the user's language's: American English puts a comma before its "and".
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  EXPECT_EQ(remindersText({before(10), before(1440), before(60)})->toStdString(),
            "reminders 1 day before, 1 h before, and 10 min before");
  QLocale::setDefault(saved);
  client::EventDetail detail;
  struct Status {
    client::EventStatus status;
    std::optional<client::EventResponse> mine;
    client::ShowAs showAs;
    const char* text;
  };
  using client::EventStatus;
  using client::ShowAs;
  const Status statuses[] = {
      {EventStatus::cancelled, client::EventResponse::declined, ShowAs::busy, "Cancelled"},
      {EventStatus::tentative, client::EventResponse::declined, ShowAs::busy, "You declined"},
      {EventStatus::confirmed, std::nullopt, ShowAs::tentative, "Tentative"},
      {EventStatus::confirmed, std::nullopt, ShowAs::free, "Shows as free"},
      {EventStatus::confirmed, std::nullopt, ShowAs::outOfOffice, ""},
  };
  for (const auto& c : statuses) {
    detail.status = c.status;
    detail.myResponse = c.mine;
    detail.showAs = c.showAs;
    EXPECT_EQ(detailStatus(detail).value_or("").toStdString(), c.text);
  }
  detail.calendarName = "Work";
  EXPECT_EQ(calendarRowText(detail, 1).toStdString(), "Work");
  EXPECT_EQ(calendarRowText(detail, 2).toStdString(), "Work · also in 1 other calendar");
  EXPECT_EQ(calendarRowText(detail, 3).toStdString(), "Work · also in 2 other calendars");
  EXPECT_EQ(phoneLabel("tel:+31207941375,,842%23").toStdString(), "+31207941375");
  EXPECT_EQ(phoneLabel("tel:%2B1%20555").toStdString(), "+1 555");
  EXPECT_EQ(phoneLabel("tel:").toStdString(), "tel:");
  EXPECT_EQ(zoneCity("Europe/Amsterdam").toStdString(), "Amsterdam");
  EXPECT_EQ(zoneCity("America/Argentina/Buenos_Aires").toStdString(), "Buenos Aires");
  EXPECT_EQ(zoneCity("UTC").toStdString(), "UTC");
  EXPECT_TRUE(meetingLive(1000, 2000, 700));
  EXPECT_FALSE(meetingLive(1000, 2000, 699));
  EXPECT_FALSE(meetingLive(1000, 2000, 2000));
  EXPECT_EQ(joinTitle(client::MeetingProvider::other).toStdString(), "Join");
}

TEST_F(CalendarModeTest, JoinNextMeetingInTheMenuJoinsOrSaysThereIsNone) {
  ShellActions shell;
  Menus menus(*window->menuBar(), &model(), nullptr, shell, *theme);
  QAction* join = nullptr;
  for (const auto& item : menus.items()) {
    if (item.action->text() == "Join Next Meeting") join = item.action;
  }
  ASSERT_TRUE(join);
  menus.refresh();
  EXPECT_TRUE(join->isEnabled());
  join->trigger();
  settle();
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast.get()->text, "No online meeting in the next week");
  core->next = meetingAt(202, "Review 3", kCalStart + 600);
  join->trigger();
  settle();
  EXPECT_EQ(model().toast.get()->text, "Joining Review 3");
  EXPECT_EQ(opened, std::vector<std::string>{"https://zoom.example/j/42"});
}

TEST_F(CalendarModeTest, TheTodayPanelShowsWhatIsNextToday) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  auto* panel = window->dayPanel();
  EXPECT_FALSE(panel->isVisible());
  model().setShowsDayPanel(true);
  settle();
  ASSERT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->dateText().toStdString(), "Fri, Jan 15");
  // At 09:00 the stand-up at 09:30 is next; it has no meeting to join.
  EXPECT_EQ(panel->upNextTexts(), (std::vector<QString>{"IN 30 MIN", "Stand-up", ""}));
  EXPECT_FALSE(panel->joinButton()->isVisible());
  // A meeting of today wins, with its Join.
  setNext(meetingAt(204, "Review 5", kCalStart + 5 * kHourSeconds));
  EXPECT_EQ(panel->upNextTexts(), (std::vector<QString>{"NEXT, 14:00", "Review 5", "Zoom"}));
  EXPECT_EQ(panel->findChild<QWidget*>("upNext")->accessibleName(), "Next, 14:00, Review 5, Zoom");
  ASSERT_TRUE(panel->joinButton()->isVisible());
  EXPECT_FALSE(panel->joinButton()->live());
  showSample();
  for (const bool dark : {false, true}) {
    if (dark) darken();
    shoot(QString("calendar-today-panel-") + (dark ? "dark" : "light"));
  }
  // Today's grid has a 48-wide hour column and opens on the hour before now (09:00 here).
  auto* grid = static_cast<WeekGrid*>(panel->findChild<QWidget*>("todayGrid"));
  ASSERT_TRUE(grid);
  auto& canvas = grid->hours().canvas();
  EXPECT_EQ(canvas.gutter, 48);
  // It opens exactly on that hour's line.
  EXPECT_EQ(canvas.offset(), 8 * app::calendar_layout::kHourHeight);
  const auto& labels = canvas.hourLabels();
  EXPECT_NE(std::find(labels.begin(), labels.end(), 8), labels.end());
  // A click on one of today's events there opens it in calendar mode, which takes the panel away;
  // so does a double click.
  for (const bool twice : {false, true}) {
    const app::PlacedEvent* placed = nullptr;
    for (const auto& p : canvas.content().placed)
      if (!placed || p.event.record.title == "Stand-up") placed = &p;
    ASSERT_TRUE(placed);
    const auto event = placed->event;
    const QPoint at = canvas.blockRect(*placed).translated(0, -canvas.offset()).center().toPoint();
    if (twice)
      QTest::mouseDClick(&canvas, Qt::LeftButton, Qt::NoModifier, at);
    else
      QTest::mouseClick(&canvas, Qt::LeftButton, Qt::NoModifier, at);
    settle();
    EXPECT_EQ(model().mode().get(), app::AppMode::calendar) << twice;
    EXPECT_FALSE(panel->isVisible());
    ASSERT_TRUE(cal().detailEvent.get()) << twice;
    EXPECT_EQ(cal().detailEvent.get()->id, event.id);
    EXPECT_TRUE(view().detailCard());
    press(Qt::Key_Escape, "");
    model().setMode(app::AppMode::mail);
    settle();
    ASSERT_TRUE(panel->isVisible());
  }
}

// The panel opens on the hour before now each time Shift-C brings it up, not on the hour of the
// first time: at 11:00 it opens on 10:00.
TEST_F(CalendarModeTest, TheTodayPanelOpensOnTheHourBeforeNowEachTime) {
  press(Qt::Key_C, "C", Qt::ShiftModifier);
  auto* panel = window->dayPanel();
  ASSERT_TRUE(panel->isVisible());
  auto* grid = static_cast<WeekGrid*>(panel->findChild<QWidget*>("todayGrid"));
  ASSERT_TRUE(grid);
  auto& canvas = grid->hours().canvas();
  const double hour = app::calendar_layout::kHourHeight;
  EXPECT_NEAR(canvas.offset(), 8 * hour, hour / 2);
  press(Qt::Key_C, "C", Qt::ShiftModifier);
  ASSERT_FALSE(panel->isVisible());
  time.advance(std::chrono::hours(2));
  settle();
  press(Qt::Key_C, "C", Qt::ShiftModifier);
  ASSERT_TRUE(panel->isVisible());
  EXPECT_NEAR(canvas.offset(), 10 * hour, hour / 2);
}

// A double click on an event of today's grid, made on the window as the desktop makes it, opens
// that event. Its first click takes the window to calendar mode, whose week grid then lies under
// the pointer; the second click is still the same double click, not a click on what lies there.
TEST_F(CalendarModeTest, ADoubleClickInTheTodayPanelOpensTheEventDoubleClicked) {
  showSample();
  model().setShowsDayPanel(true);
  settle();
  auto* grid = static_cast<WeekGrid*>(window->dayPanel()->findChild<QWidget*>("todayGrid"));
  ASSERT_TRUE(grid);
  auto& today = grid->hours().canvas();
  struct Spot {
    app::CalEvent event;
    QPoint at;  // in the window
  };
  std::vector<Spot> spots;
  for (const auto& placed : today.content().placed) {
    const QRectF block = today.blockRect(placed).translated(0, -today.offset());
    if (!QRectF(today.rect()).contains(block.center())) continue;
    spots.push_back({placed.event, today.mapTo(window.get(), block.center().toPoint())});
  }
  // The spots where calendar mode shows another event under the pointer.
  toCalendar();
  std::vector<Spot> covered;
  for (const auto& spot : spots) {
    auto* canvas = dynamic_cast<HourCanvas*>(window->childAt(spot.at));
    if (!canvas) continue;
    const auto under = canvas->eventAt(canvas->mapFrom(window.get(), QPointF(spot.at)));
    if (under && under->id != spot.event.id) covered.push_back(spot);
  }
  // The sample may leave no such spot: then every spot checks that the double click opens what
  // was double-clicked.
  if (covered.empty()) covered = spots;
  ASSERT_FALSE(covered.empty()) << "no event of today's grid in sight";
  model().setMode(app::AppMode::mail);
  settle();

  for (const auto& spot : covered) {
    SCOPED_TRACE(spot.event.record.title);
    ASSERT_TRUE(window->dayPanel()->isVisible());
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, spot.at);
    settle();
    EXPECT_EQ(model().mode().get(), app::AppMode::calendar);
    ASSERT_TRUE(cal().detailEvent.get());
    EXPECT_EQ(cal().detailEvent.get()->record.title, spot.event.record.title);
    EXPECT_EQ(cal().detailEvent.get()->id, spot.event.id);
    if (&spot == &covered.front()) {
      shoot("calendar-today-double-click-light");
      darken();
      shoot("calendar-today-double-click-dark");
      theme->setSystemDark(false);
      settle();
    }
    press(Qt::Key_Escape, "");
    EXPECT_FALSE(cal().detailEvent.get());
    // A click made after the double click is a click of its own: it selects what lies there.
    if (auto* canvas = dynamic_cast<HourCanvas*>(window->childAt(spot.at))) {
      if (const auto under = canvas->eventAt(canvas->mapFrom(window.get(), QPointF(spot.at)))) {
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, spot.at);
        settle();
        EXPECT_EQ(cal().selectedID.get(), under->id);
      }
    }
    model().setMode(app::AppMode::mail);
    settle();
  }
}

TEST_F(CalendarModeTest, TheTrayShowsTheNextMeetingAnHourAheadAndOffersItAlways) {
  ShellActions shell;
  int shown = 0;
  shell.openMain = [&shown] { ++shown; };
  Tray tray(&model(), nullptr, shell, *theme);
  auto titles = [&tray] {
    std::vector<std::string> out;
    for (QAction* action : tray.items()) out.push_back(action->text().toStdString());
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"Open Vorel", "Sync Now", "Check for Updates…",
                                                "Quit Vorel"}));
  auto next = meetingAt(202, "Review 3", kCalStart + 3601, client::MeetingProvider::teams,
                        "https://teams.example/l/7");
  setNext(next);
  // An hour and a second away: the menu offers it, the label does not show it.
  EXPECT_EQ(tray.text().toStdString(), "");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Open Vorel", "Review 3, at 10:00",
                                                "Join Microsoft Teams", "Show in Calendar",
                                                "Sync Now", "Check for Updates…", "Quit Vorel"}));
  next.start -= 1;
  setNext(next);
  EXPECT_EQ(tray.text().toStdString(), "Review 3 at 10:00");
  EXPECT_EQ(tray.toolTip().toStdString(), "Vorel: Review 3 at 10:00");
  tray.items()[2]->trigger();
  EXPECT_EQ(opened, std::vector<std::string>{"https://teams.example/l/7"});
  tray.items()[3]->trigger();
  settle();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(model().mode().get(), app::AppMode::calendar);
  ASSERT_TRUE(cal().detail.get());
  EXPECT_EQ(cal().detail.get()->eventId, 202);
}

TEST_F(CalendarModeTest, TheCalendarIntroIsMarkedDoneHoweverItCloses) {
  model().showsCalendarIntro.set(true);
  settle();
  QDialog* intro = window->calendarIntro();
  ASSERT_TRUE(intro);
  EXPECT_TRUE(intro->isVisible());
  intro->reject();  // Escape
  settle();
  EXPECT_FALSE(model().showsCalendarIntro.get());
  EXPECT_EQ(defaults.boolean(model().key("CalendarIntroDone")), true);
}

// With the bench's default on, the app itself runs the calendar timing: a few seconds after the
// window it opens calendar mode, types its hundred page keys into the window one at a time, and
// appends the figures, the model's reload and the window's key marks among them, to calbench.txt.
// The bench is decided once for the process, so the suite decides it afresh around itself.
class CalendarBenchRun : public CalendarModeTest {
 protected:
  void SetUp() override {
    dataHome.emplace("XDG_DATA_HOME", (home.path() / "data").string());
    defaults.set("VorelCalBench", true);
    CalendarBench::undecide();
    CalendarModeTest::SetUp();
  }
  void TearDown() override {
    CalendarModeTest::TearDown();
    CalendarBench::undecide();
    dataHome.reset();
  }
  vorel::testing::TempDir home;
  std::optional<vorel::testing::ScopedEnv> dataHome;
};

TEST_F(CalendarBenchRun, TheAppTypesItsPageKeysAndAppendsTheFigures) {
  auto* bench = CalendarBench::shared();
  ASSERT_TRUE(bench);
  const std::filesystem::path folder = model().dataDirectory();
  std::filesystem::create_directories(folder);
  bool written = false;
  bench->finished = [&] { written = true; };
  const auto page = cal().days.get();
  EXPECT_EQ(model().mode().get(), app::AppMode::mail);
  time.advance(std::chrono::seconds(3));
  settle();
  EXPECT_EQ(model().mode().get(), app::AppMode::calendar);
  QElapsedTimer guard;
  guard.start();
  while (!written && guard.elapsed() < 120'000) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    time.advance(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(written) << bench->toDraw.size() << " keys drawn";
  EXPECT_EQ(bench->toDraw.size(), 100u);
  EXPECT_EQ(bench->toFrame.size(), 100u);
  // Fifty pages forward and fifty back.
  EXPECT_EQ(cal().days.get(), page);
  // ("at key handled" comes after the grid drew: the page is drawn within the key's handling.)
  for (const char* stage : {"at key received", "at grid update",
                            "model reload (core query, events)", "draw (hour grid)"})
    EXPECT_FALSE(bench->stages[stage].empty()) << stage;
  std::ifstream file(folder / "calbench.txt");
  const std::string report((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(report.rfind("week switches, ", 0), 0u) << report;
  EXPECT_NE(report.find("\nkey to draw: n 100, "), std::string::npos) << report;
}

TEST_F(CalendarModeTest, Screenshots) {
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  setNext(meetingAt(204, "Review 5", kCalStart + 25 * 60));
  showSample();
  toCalendar();
  for (const bool dark : {false, true}) {
    if (dark) darken();
    const QString mode = dark ? "dark" : "light";
    press(Qt::Key_W, "w");
    shoot("calendar-mode-" + mode);
    shoot("calendar-sidebar-" + mode, view().sidebar());
    press(Qt::Key_A, "a");
    shoot("calendar-agenda-" + mode);
    const auto events = *cal().events;
    for (const auto& e : events) {
      if (e.record.eventId == 204) {
        cal().openDetail(e);
        break;
      }
    }
    settle();
    view().detailCard()->setShowsPeople(true);
    shoot("calendar-detail-" + mode);
    press(Qt::Key_Escape, "");
  }
}

}  // namespace
}  // namespace vorel::views
