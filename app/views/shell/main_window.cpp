#include "app/views/shell/main_window.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>

#include "app/state/calendar/calendar_model.h"
#include "app/state/calendar/up_next.h"
#include "app/state/compose/compose_model.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/mail_list/list_pages.h"
#include "app/state/reader/reader_model.h"
#include "app/views/accounts/add_account_sheet.h"
#include "app/views/ai/agent_approval.h"
#include "app/views/calendar/calendar_bench.h"
#include "app/views/calendar/calendar_mode_view.h"
#include "app/views/calendar/day_panel.h"
#include "app/views/calendar/pages/month_view.h"
#include "app/views/calendar/pages/week_grid.h"
#include "app/views/invitations/find_time_view.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/drafts_list.h"
#include "app/views/mail_list/inbox_zero.h"
#include "app/views/mail_list/key_footer.h"
#include "app/views/mail_list/mail_list_view.h"
#include "app/views/mail_list/search_field.h"
#include "app/views/mail_list/section_bar.h"
#include "app/views/mail_list/sort_menu.h"
#include "app/views/palette/palette_view.h"
#include "app/views/reader/reader_column.h"
#include "app/views/reader/reader_view.h"
#include "app/views/settings/settings_pages.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shell/help_sheet.h"
#include "app/views/shell/key_monitor.h"
#include "app/views/shell/sidebar.h"
#include "app/views/shell/toast_view.h"
#include "platform/memory/memory.h"

namespace vorel::views {

namespace {

using app::ThemeTokens;

constexpr double kMinList = 380;
constexpr double kMaxList = 900;
constexpr double kDefaultList = 520;

// A widget that fills itself with one theme colour.
class Pane : public QWidget {
 public:
  Pane(const app::ThemeStore& theme, app::Token token, QWidget* parent)
      : QWidget(parent), theme_(theme), token_(token) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), tokenColor(theme_, token_));
  }

 private:
  const app::ThemeStore& theme_;
  app::Token token_;
};

// The grip between the list and the reader: a 1 pt line, dragged to resize the list.
class Grip : public QWidget {
 public:
  Grip(const app::ThemeStore& theme, std::function<double()> width,
       std::function<void(double)> change, QWidget* parent)
      : QWidget(parent), theme_(theme), width_(std::move(width)), change_(std::move(change)) {
    setFixedWidth(9);
    setCursor(Qt::SplitHCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(QRectF(width() / 2.0 - 0.5, 0, 1, height()),
                            tokenColor(theme_, &ThemeTokens::line2));
  }
  void mousePressEvent(QMouseEvent* event) override {
    start_ = {event->scenePosition().x(), width_()};
  }
  void mouseDoubleClickEvent(QMouseEvent*) override {
    start_.reset();
    change_(kDefaultList);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!start_) return;
    change_(std::clamp(start_->second + event->scenePosition().x() - start_->first, kMinList,
                       kMaxList));
  }
  void mouseReleaseEvent(QMouseEvent*) override { start_.reset(); }

 private:
  const app::ThemeStore& theme_;
  std::function<double()> width_;
  std::function<void(double)> change_;
  std::optional<std::pair<double, double>> start_;
};

// Holds one child at its own width against its leading edge, as tall as itself: narrower than
// the child, it shows the child's leading part, so a change of its width slides the child.
class SlideHolder final : public QWidget {
 public:
  explicit SlideHolder(QWidget* parent) : QWidget(parent) {}

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      child->setGeometry(0, 0, child->width(), height());
  }
};

// Holds the reader's web engine back until the list has drawn its first rows, or for a second
// when it has none to draw: starting the engine costs more than the rest of the window, and the
// first conversation opens with the first rows.
class EngineGate final : public QObject {
 public:
  EngineGate(MailListView* list, ReaderView* reader, QObject* parent)
      : QObject(parent), list_(list), reader_(reader) {
    reader_->holdEngine();
    list_->viewport()->installEventFilter(this);
    QTimer::singleShot(1000, this, [this] { release(); });
  }
  bool eventFilter(QObject*, QEvent* event) override {
    // Released once this paint is on the screen.
    if (event->type() == QEvent::Paint && list_->pages().count() > 0)
      QTimer::singleShot(0, this, [this] { release(); });
    return false;
  }

 private:
  void release() {
    if (released_) return;
    released_ = true;
    list_->viewport()->removeEventFilter(this);
    reader_->releaseEngine();
  }

  MailListView* list_;
  ReaderView* reader_;
  bool released_ = false;
};

std::string listTitle(const app::AppModel& model) {
  if (!model.list().search().get().empty()) return "Search";
  const auto& source = model.list().source().get();
  if (const auto* role = source.as<app::ListSource::Role>()) {
    std::string title = role->role;
    bool start = true;
    for (char& c : title) {
      if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      start = c == ' ';
    }
    return title;
  }
  if (const auto* box = source.as<app::ListSource::Mailbox>()) return box->name;
  if (source.as<app::ListSource::AllMail>()) return "All mail";
  if (source.as<app::ListSource::Starred>()) return "Starred";
  return "Inbox";
}

}  // namespace

MainWindow::MainWindow(app::AppModel& model, app::ThemeStore& theme, QWidget* parent)
    : QMainWindow(parent), model_(model), theme_(theme) {
  setWindowTitle("Vorel");
  setMinimumSize(kMinWidth, kMinHeight);
  resize(kDefaultWidth, kDefaultHeight);
  // A width stored by hand outside the grip's range is brought into it.
  listWidth_ = std::clamp(
      model_.environment().defaults->number(model_.key("ListWidth")).value_or(kDefaultList),
      kMinList, kMaxList);

  root_ = new Pane(theme_, &ThemeTokens::bg, this);
  setCentralWidget(root_);
  auto* row = new QHBoxLayout(root_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebar_ = new Sidebar(model_, theme_, root_);
  row->addWidget(sidebar_);
  listColumn_ = makeListColumn();
  row->addWidget(listColumn_);
  reader_ = makeReader();
  row->addWidget(reader_, 1);
  // The reader bar's K and J caps move the list as the keys do.
  reader_->setStepper([this](bool next) {
    const app::KeyPress press = app::KeyPress::typed(next ? "j" : "k");
    auto* list = dynamic_cast<MailListView*>(list_);
    auto toList = [list](const app::KeyPress& p) { return list && list->handle(p); };
    if (drafts_->isVisible()) {
      drafts_->handle(press, toList);
    } else {
      toList(press);
    }
  });
  dayHolder_ = new SlideHolder(root_);
  dayPanel_ = new DayPanel(model_, theme_, dayHolder_);
  row->addWidget(dayHolder_);
  dayShown_ = model_.showsDayPanel().get();
  dayHolder_->setFixedWidth(dayShown_ ? DayPanel::kWidth : 0);
  calendar_ = new CalendarModeView(model_, theme_, root_);
  row->addWidget(calendar_, 1);
  installCalendarViews();
  startCalendarBench();
  new EngineGate(static_cast<MailListView*>(list_), reader_->readerView(), this);
  setListWidth(listWidth_);
  listColumn_->installEventFilter(this);

  grip_ = new Grip(
      theme_, [this] { return listWidth_; }, [this](double width) { setListWidth(width); }, root_);
  toast_ = new ToastView(
      theme_, [this] { model_.undo(); },
      [this](int64_t draft) {
        try {
          if (auto data = model_.core().draft(draft))
            model_.composer().setCompose(std::move(*data));
        } catch (const std::exception& caught) {
          app::logFailure("draft", caught);
          // A draft the core no longer has: nothing to open.
        }
      },
      root_);
  inboxZero_ = new InboxZero(
      model_, theme_, [this] { model_.composer().startCompose(); }, root_);
  // The dimming under the palette, the shortcut sheet and the confirmation sheet; a click on it
  // closes the first two, and find a time with them, while no sheet asks.
  auto* dim = new DimLayer(root_);
  dim->onClick = [this] {
    if (confirm_->isVisible()) return;
    model_.palette.set(std::nullopt);
    model_.showsHelp.set(false);
    model_.invitations().findTime.set(std::nullopt);
  };
  dim_ = dim;
  help_ = new HelpSheet(model_, theme_, dim_);
  confirm_ = new ConfirmSheet(theme_, dim_);
  palette_ = new PaletteView(model_, theme_, root_);
  dim->dimFor(palette_);
  // Find a time, over the dimmed window while a request is open.
  findTime_ = new FindTimeOverlay(model_, theme_, root_);
  // An agent asking for the first time, over the whole dimmed window.
  agentApproval_ = new AgentApprovalOverlay(model_, theme_, this);
  // Adding an account; the sidebar offers it while there is none.
  addAccount_ = new AddAccountFlow(model_, theme_, this);
  sidebar_->setAddAccountArea(new AddAccountButton(model_, theme_, *addAccount_, sidebar_));

  router_.setHandler([this](const app::KeyPress& press) {
    auto* list = static_cast<MailListView*>(list_);
    if (drafts_->isVisible())
      return drafts_->handle(press, [list](const app::KeyPress& p) { return list->handle(p); });
    return list->handle(press);
  });
  // Calendar mode's keys first; in mail mode it takes only Shift-C, the today panel.
  router_.setCalendarHandler([this](const app::KeyPress& press) {
    auto* bench = CalendarBench::shared();
    if (bench) bench->mark("key received");
    const bool taken = model_.handleCalendarKey(press);
    if (bench) bench->mark("key handled");
    return taken;
  });
  monitor_ = new KeyMonitor(this, model_, router_, [this] { return sheetOpen(); });

  auto overlays = [this] { refreshOverlays(); };
  connections_.push_back(model_.palette.observe(overlays));
  connections_.push_back(model_.showsHelp.observe(overlays));
  // A page asked for from anywhere opens the settings window on it.
  connections_.push_back(model_.settingsRequest.observe([this] {
    if (model_.settingsRequest.get()) openSettings();
  }));
  connections_.push_back(model_.list().confirmEmpty.observe(overlays));
  connections_.push_back(model_.reader().attachmentToOpen.observe(overlays));
  connections_.push_back(model_.toast.observe([this] {
    // Calendar mode shows the toast itself.
    toast_->setToast(model_.mode().get() == app::AppMode::mail ? model_.toast.get() : std::nullopt);
    placeOverlays();
  }));
  auto header = [this] { refreshHeader(); };
  connections_.push_back(model_.list().source().observe(header));
  connections_.push_back(model_.list().search().observe(header));
  connections_.push_back(model_.list().listRevision.observe(header));
  connections_.push_back(model_.list().badgeRevision.observe(header));
  connections_.push_back(model_.list().sections.observe(header));
  for (platform::Signal* change :
       {&model_.list().listCount.changed(), &model_.list().search().changed(),
        &model_.list().source().changed(), &model_.list().section().changed(),
        &model_.composer().compose().changed(), &model_.list().accounts.changed(),
        &model_.mode().changed(), &model_.showsDayPanel().changed()})
    connections_.push_back(change->connect([this] { refreshInboxZero(); }));
  // Freed memory goes back to the system a second after what the window shows has settled:
  // reading a long conversation or rebuilding the list frees megabytes the allocator would keep.
  auto* settled = new QTimer(this);
  settled->setSingleShot(true);
  settled->setInterval(1000);
  connect(settled, &QTimer::timeout, [] { platform::releaseFreedMemory(); });
  for (platform::Signal* change : {&model_.reader().openThread.changed(),
                                   &model_.list().listRevision.changed(), &model_.mode().changed()})
    connections_.push_back(change->connect([settled] { settled->start(); }));
  connections_.push_back(model_.focusListRequest.observe([this] {
    // A palette opened while writing gives the keyboard back to the field it came from.
    QWidget* back = model_.palette.get() ? nullptr : palette_->takeFocusBack();
    if (back && !list_->isAncestorOf(back) && back != list_ && back != drafts_) {
      back->setFocus(Qt::OtherFocusReason);
      return;
    }
    (drafts_->isVisible() ? static_cast<QWidget*>(drafts_) : list_)->setFocus();
  }));
  for (platform::Signal* change :
       {&model_.list().source().changed(), &model_.list().search().changed()})
    connections_.push_back(change->connect([this] { refreshDrafts(); }));
  connections_.push_back(theme_.onRedraw([this] {
    refreshHeader();
    update();
  }));
  connections_.push_back(model_.mode().observe([this] { refreshMode(); }));
  connections_.push_back(model_.showsDayPanel().observe([this] { refreshMode(); }));
  connections_.push_back(model_.showsCalendarIntro.observe([this] { refreshIntro(); }));
  refreshHeader();
  refreshOverlays();
  refreshInboxZero();
  refreshDrafts();
  refreshMode();
  restoreFrame();
  list_->setFocus();
}

namespace {

// The drawn views report the selected event's frame as they draw; the mode view asks for it when
// it places the detail card.
template <class View>
std::function<std::optional<QRect>()> lastFrame(View* view) {
  auto frame = std::make_shared<std::optional<QRect>>();
  view->selectedFrame = [frame](std::optional<QRectF> drawn) {
    *frame = drawn ? std::optional<QRect>(drawn->toAlignedRect()) : std::nullopt;
  };
  return [frame] { return *frame; };
}

// The rest of a double click begun on today's grid. Its first click took the window to calendar
// mode and opened the event, so its second click would land on whatever the calendar shows under
// the pointer there and open that instead; it is the same click on the same event, and goes
// nowhere. Gone after the second click's release or once a double click could no longer follow.
class SecondClickCatcher final : public QObject {
 public:
  explicit SecondClickCatcher(QWidget* window) : QObject(window), window_(window) {
    since_.start();
    qApp->installEventFilter(this);
  }
  ~SecondClickCatcher() override { qApp->removeEventFilter(this); }
  SecondClickCatcher(const SecondClickCatcher&) = delete;
  SecondClickCatcher& operator=(const SecondClickCatcher&) = delete;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    // A key between the clicks means they were not one double click.
    if (!done_ && type == QEvent::KeyPress) finish();
    if (done_ || (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick &&
                  type != QEvent::MouseButtonRelease))
      return false;
    if (!watched->isWidgetType() || static_cast<QWidget*>(watched)->window() != window_)
      return false;
    if (since_.elapsed() > QApplication::doubleClickInterval() && !second_) {
      finish();
      return false;
    }
    if (type == QEvent::MouseButtonRelease && !second_) return false;  // the first click's
    if (type == QEvent::MouseButtonRelease) finish();
    second_ = true;
    return true;
  }

 private:
  void finish() {
    done_ = true;
    deleteLater();
  }

  QWidget* window_;
  QElapsedTimer since_;
  bool second_ = false;
  bool done_ = false;
};

}  // namespace

void MainWindow::installCalendarViews() {
  auto& calendar = model_.calendar();
  // One grid serves day, work week and week: the model's span says how many days it draws.
  auto* grid = new WeekGrid(calendar, theme_);
  grid->setObjectName("calendarGrid");
  // Calendar mode's main column is drawn in the background colour.
  grid->setBackdrop(&app::ThemeTokens::bg);
  const auto gridFrame = lastFrame(grid);
  for (const auto span :
       {app::CalendarSpan::day, app::CalendarSpan::workWeek, app::CalendarSpan::week}) {
    calendar_->setSpanView(span, grid, gridFrame);
  }
  auto* month = new MonthView(calendar, theme_);
  month->setObjectName("calendarMonth");
  calendar_->setSpanView(app::CalendarSpan::month, month, lastFrame(month));
  // Today's grid opens on the hour before now, each time the panel comes up, and an event
  // clicked there opens in calendar mode.
  auto* today = new WeekGrid(calendar, theme_, WeekGrid::Source::today, 48,
                             app::todayFirstHour(calendar.now.get(), calendar.zone()));
  today->firstHourOnShow = [&calendar] {
    return app::todayFirstHour(calendar.now.get(), calendar.zone());
  };
  today->setObjectName("todayGrid");
  today->select = today->open = [this](const app::CalEvent& event) {
    new SecondClickCatcher(this);
    model_.setMode(app::AppMode::calendar);
    model_.calendar().reveal(event.record.eventId, event.record.time);
  };
  today->showDay = [this](const app::CalendarDay& day) {
    const int64_t start = day.start;
    model_.setMode(app::AppMode::calendar);
    model_.calendar().setSpan(app::CalendarSpan::agenda);
    model_.calendar().go(start);
  };
  dayPanel_->setGrid(today);
}

void MainWindow::startCalendarBench() {
  const auto& env = model_.environment();
  if (!env.defaults || !env.main) return;
  auto* bench = CalendarBench::startIfAsked(*env.defaults);
  if (!bench) return;
  model_.calendar().timeStage = [bench](const std::string& label,
                                        const std::function<void()>& body) {
    bench->time(label, body);
  };
  // Once the calendar has started, the run opens calendar mode in this window and types its keys.
  benchStart_ = env.main->after(std::chrono::seconds(3), [this, bench] {
    const std::string report =
        (std::filesystem::path(model_.dataDirectory()) / "calbench.txt").string();
    bench->run(
        this, [this] { model_.setMode(app::AppMode::calendar); }, *model_.environment().main,
        report);
  });
}

void MainWindow::refreshIntro() {
  if (model_.showsCalendarIntro.get() && !intro_) {
    intro_ = makeCalendarIntroSheet(model_, theme_, this);
    intro_->setWindowModality(Qt::WindowModal);
    intro_->open();
  } else if (!model_.showsCalendarIntro.get() && intro_) {
    intro_->close();
    // Without this nothing may be active once the sheet is gone (a desktop without a window
    // manager leaves it so), and then no menu key, Ctrl+1 among them, reaches the window.
    activateWindow();
    (model_.mode().get() == app::AppMode::calendar ? static_cast<QWidget*>(calendar_) : list_)
        ->setFocus();
  }
}

void MainWindow::refreshMode() {
  const bool calendar = model_.mode().get() == app::AppMode::calendar;
  // The list keeps its focus across a trip to the calendar, whose keys come through the router.
  for (QWidget* mail :
       {static_cast<QWidget*>(sidebar_), listColumn_, static_cast<QWidget*>(reader_), grip_})
    mail->setVisible(!calendar);
  calendar_->setVisible(calendar);
  toast_->setToast(calendar ? std::nullopt : model_.toast.get());
  const bool today = !calendar && model_.showsDayPanel().get();
  // Every column keeps its least width: with the today panel beside the reader, the window is
  // no narrower than the sidebar, the list, the reader and the panel. It grows first, so that
  // the panel has its room as it slides in, and gives that width back when the panel goes.
  if (today != std::exchange(today_, today) || !today) {
    if (today) {
      todayLeast_ = leastWidth(true);
      growFor(todayLeast_);
    } else {
      setMinimumWidth(leastWidth(false));
      giveBack();
    }
  }
  slideDayPanel(calendar);
  fitColumns();
  (calendar ? static_cast<QWidget*>(calendar_) : list_)->setFocus();
  placeOverlays();
}

void MainWindow::refreshDrafts() {
  const bool shows = model_.list().showsDrafts();
  const bool had = drafts_->isVisibleTo(listColumn_);
  drafts_->setVisible(shows);
  list_->setVisible(!shows);
  if (shows && !had) model_.composer().reloadDrafts();
  if (shows != had && (list_->hasFocus() || drafts_->hasFocus() || !focusWidget()))
    (shows ? static_cast<QWidget*>(drafts_) : list_)->setFocus();
}

MainWindow::~MainWindow() {
  benchStart_.cancel();
  delete monitor_;
  monitor_ = nullptr;
  delete settings_.data();
}

SettingsWindow* MainWindow::settingsWindow() const {
  return static_cast<SettingsWindow*>(settings_.data());
}

void MainWindow::openSettings() {
  SettingsWindow* window = settingsWindow();
  if (!window) {
    // A fresh window, starting on General or the page asked for, each time one is opened.
    window = new SettingsWindow(&model_, theme_, updater_);
    window->setAttribute(Qt::WA_DeleteOnClose);
    settings_ = window;
    // The keyboard comes back here when it closes, also where no window manager hands it back.
    connect(window, &QObject::destroyed, this, [this] {
      if (isVisible()) activateWindow();
    });
  } else {
    window->takeRequest();
  }
  window->present();
}

QWidget* MainWindow::makeList() { return new MailListView(model_, theme_, listColumn_); }

QWidget* MainWindow::makeListColumn() {
  listColumn_ = new Pane(theme_, &ThemeTokens::bg, root_);
  auto* column = new QVBoxLayout(listColumn_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QWidget(listColumn_);
  header->setObjectName("listHeader");
  header->setFixedHeight(52);
  installTitleStrip(header);
  header->installEventFilter(this);
  listHeader_ = header;
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(22, 0, 20, 0);
  headerRow->setSpacing(10);
  // A mailbox's name comes from the server.
  title_ = new QLabel(header);
  title_->setTextFormat(Qt::PlainText);
  QFont titleFont = uiFont(15, QFont::DemiBold);
  titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.15);
  title_->setFont(titleFont);
  // Widths are set by fitHeader: the title's may be less than its text's.
  title_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  unread_ = new QLabel(header);
  unread_->setFont(uiFont(12));
  sort_ = new SortMenu(model_, theme_, header);
  search_ = new SearchField(model_, theme_, header);
  headerRow->addWidget(title_);
  headerRow->addWidget(unread_);
  headerRow->addStretch(1);
  headerRow->addWidget(sort_);
  headerRow->addWidget(search_);
  column->addWidget(header);
  sections_ = new SectionBar(model_, theme_, listColumn_);
  column->addWidget(sections_);
  list_ = makeList();
  column->addWidget(list_, 1);
  drafts_ = new DraftsList(model_, theme_, listColumn_);
  drafts_->hide();
  column->addWidget(drafts_, 1);
  footer_ = new KeyFooter(theme_, listColumn_);
  footer_->onCommands = [this] { model_.palette.set(app::PaletteMode::commands); };
  column->addWidget(footer_);
  return listColumn_;
}

ReaderColumn* MainWindow::makeReader() { return new ReaderColumn(model_, theme_, root_); }

void MainWindow::slideDayPanel(bool calendar) {
  const bool shows = model_.showsDayPanel().get();
  const bool toggled = shows != dayShown_;
  dayShown_ = shows;
  const int width = shows ? DayPanel::kWidth : 0;
  // Another reason to look again leaves a slide on its way.
  if (!calendar && !toggled && animating(dayHolder_, "slide")) return;
  // A panel with no room comes without its slide (and gives way at once); one leaving slides.
  if (calendar || !toggled || !isVisible() || (shows && !dayPanelFits())) {
    animate(dayHolder_, "slide", width, width, {},
            [this](double w) { dayHolder_->setFixedWidth(static_cast<int>(w)); });
    dayHolder_->setVisible(!calendar && shows && dayPanelFits());
    return;
  }
  // The panel comes in from the trailing edge (and leaves to it) as the row makes room on a
  // spring; the list and reader keep their keys throughout.
  dayHolder_->show();
  animate(
      dayHolder_, "slide", animatedValue(dayHolder_, "slide", dayHolder_->width()), width,
      springMotion(0.2, 0.85),
      [this](double w) { dayHolder_->setFixedWidth(static_cast<int>(std::lround(w))); },
      [this, shows] { dayHolder_->setVisible(shows && dayPanelFits()); });
}

int MainWindow::listNeed() const {
  // Beside the today panel the list is as wide as its words need: an invitation row keeps the
  // first words of its subject beside its chip, the header its unread count beside the search
  // field, and the section tabs show whole; never past the list's default width.
  const auto margins = listHeader_->layout()->contentsMargins();
  const int spacing = listHeader_->layout()->spacing();
  const double title =
      QFontMetricsF(title_->font()).horizontalAdvance(QString::fromStdString(listTitle(model_)));
  const int unread = unread_->text().isEmpty() ? 0 : spacing + unread_->sizeHint().width();
  const double header = margins.left() + margins.right() + sort_->sizeHint().width() +
                        search_->sizeHint().width() + 3 * spacing + title + unread;
  const double tabs = model_.list().showsSections() ? sections_->wholeWidth() : 0;
  const double need = std::max({ThreadRowDelegate::leastWidth(), header, tabs});
  return static_cast<int>(std::ceil(std::max(listLeast(), std::min(need, kDefaultList))));
}

double MainWindow::titleLeast(const QString& title) const {
  // At the least, its first three letters and an ellipsis.
  constexpr int kKept = 3;
  const QFontMetricsF metrics(title_->font());
  const double whole = metrics.horizontalAdvance(title);
  return std::ceil(std::min(whole, metrics.horizontalAdvance(title.left(kKept) + "…")));
}

double MainWindow::listLeast() const {
  // No narrower than an invitation row needs, beside the scroll bar, to keep its subject's first
  // words once its sender's column has given way, nor than the header needs to keep its unread
  // count beside the title's first letters.
  const int bar =
      static_cast<const QAbstractScrollArea*>(list_)->verticalScrollBar()->sizeHint().width();
  const auto margins = listHeader_->layout()->contentsMargins();
  const int spacing = listHeader_->layout()->spacing();
  const int unread = unread_->text().isEmpty() ? 0 : spacing + unread_->sizeHint().width();
  const double header = margins.left() + margins.right() + sort_->sizeHint().width() +
                        search_->minimumWidth() + 3 * spacing +
                        titleLeast(QString::fromStdString(listTitle(model_))) + unread;
  return std::ceil(std::max({kMinList, ThreadRowDelegate::narrowestWidth() + bar, header}));
}

int MainWindow::leastWidth(bool today) const {
  const int reader = reader_->roomyWidth();
  if (!today) return std::max(kMinWidth, Sidebar::kWidth + static_cast<int>(listLeast()) + reader);
  const int least = Sidebar::kWidth + static_cast<int>(listLeast()) + reader + DayPanel::kWidth;
  const int wanted = Sidebar::kWidth + listNeed() + reader + DayPanel::kWidth;
  // On a screen too narrow for that the list gives up its extra room, down to its own least.
  const QScreen* shown = screen();
  const int room =
      shown ? shown->availableGeometry().width() - (frameGeometry().width() - geometry().width())
            : wanted;
  return std::max({kMinWidth, least, std::min(wanted, room)});
}

void MainWindow::growFor(int least) {
  const QRect before = geometry();
  if (!isVisible() || isMaximized() || isFullScreen() || width() >= least) {
    setMinimumWidth(least);
    return;
  }
  // The window grows within the screen's free area: its frame keeps its place when the wider
  // frame fits there, and moves left as far as it must (to the area's left edge at most).
  QRect wanted(before.topLeft(), QSize(least, before.height()));
  if (const QScreen* shown = screen()) {
    const QRect area = shown->availableGeometry();
    const QRect frame = frameGeometry();
    const int frameWidth = least + frame.width() - before.width();
    const int left = std::max(area.left(), std::min(frame.left(), area.right() + 1 - frameWidth));
    wanted.moveLeft(before.left() + left - frame.left());
  }
  setGeometry(wanted);
  setMinimumWidth(least);
  // Grown again while the panel shows: the width to give back is still the one before the first.
  grown_ = {grown_ ? grown_->first : before, geometry()};
}

void MainWindow::giveBack() {
  const auto grown = std::exchange(grown_, std::nullopt);
  // Only the width the panel took, and only while the window keeps it: a width the person chose
  // since stays theirs. A window moved since goes back by as much as it was moved for the panel.
  if (!grown || !isVisible() || isMaximized() || isFullScreen() || size() != grown->second.size())
    return;
  const QRect now = geometry();
  setGeometry(
      QRect(now.topLeft() + grown->first.topLeft() - grown->second.topLeft(), grown->first.size()));
}

int MainWindow::dayPanelRoom() const { return dayHolder_->isVisible() ? dayHolder_->width() : 0; }

bool MainWindow::dayPanelFits() const {
  // The least the window asked for when the panel came, so that the list keeps its words.
  return width() >= std::max(todayLeast_, Sidebar::kWidth + static_cast<int>(listLeast()) +
                                              reader_->roomyWidth() + DayPanel::kWidth);
}

void MainWindow::setListWidth(double width) {
  listWidth_ = std::clamp(width, listLeast(), kMaxList);
  fitColumns();
  model_.environment().defaults->set(model_.key("ListWidth"), listWidth_);
}

void MainWindow::fitColumns() {
  // The window asks for room for the today panel, but a window system may make it narrower all
  // the same (X without a window manager does, for one): then the panel gives way until there
  // is room again, rather than the columns being laid over one another.
  const bool today = model_.mode().get() != app::AppMode::calendar && model_.showsDayPanel().get();
  const bool fits = dayPanelFits();
  if (today && !animating(dayHolder_, "slide")) dayHolder_->setVisible(fits);
  // The list takes its width first; the reader keeps its minimum, and the list gives way down
  // to its own minimum.
  const double room =
      width() - Sidebar::kWidth - reader_->roomyWidth() - (today && fits ? DayPanel::kWidth : 0);
  const int list = static_cast<int>(std::max(listLeast(), std::min(listWidth_, room)));
  listColumn_->setFixedWidth(list);
}

void MainWindow::refreshHeader() {
  const auto css = [this](app::Token token) {
    return "color: " + tokenColor(theme_, token).name();
  };
  title_->setStyleSheet(css(&ThemeTokens::text));
  // The drafts being written are never unread.
  const int64_t unread =
      model_.list().showsDrafts() ? 0 : model_.list().unreadCount(model_.list().query());
  unread_->setText(unread > 0 ? QString::number(unread) + " unread" : QString());
  unread_->setStyleSheet(css(&ThemeTokens::text3));
  fitHeader();
  refitToday();
  // The list's least follows its header's words without the panel too: the window keeps room
  // for the title and its count, and the list takes it.
  if (!today_) setMinimumWidth(leastWidth(false));
  fitColumns();
}

void MainWindow::refitToday() {
  // The least width beside the today panel follows the list's words: a longer title, an unread
  // count or another tab asks for it again, rather than the panel giving way to them.
  if (!today_) return;
  const int least = leastWidth(true);
  if (least == todayLeast_) return;
  todayLeast_ = least;
  growFor(least);
}

void MainWindow::fitHeader() {
  // The search field gives way first, down to its least (the layout narrows it); then the title,
  // which keeps one line, cut with an ellipsis; the unread count stays whole after it while the
  // title keeps its first letters, and goes only when even those would not fit beside it.
  const QString title = QString::fromStdString(listTitle(model_));
  const auto margins = listHeader_->layout()->contentsMargins();
  const int spacing = listHeader_->layout()->spacing();
  const int room = listHeader_->width() - margins.left() - margins.right() -
                   sort_->sizeHint().width() - search_->minimumWidth() - 3 * spacing;
  const int titleWidth =
      static_cast<int>(std::ceil(QFontMetricsF(title_->font()).horizontalAdvance(title)));
  const int unreadWidth = unread_->text().isEmpty() ? 0 : unread_->sizeHint().width();
  const bool count =
      unreadWidth > 0 && static_cast<int>(titleLeast(title)) + spacing + unreadWidth <= room;
  unread_->setVisible(count);
  const int width = std::max(0, std::min(titleWidth, room - (count ? spacing + unreadWidth : 0)));
  title_->setFixedWidth(width);
  title_->setText(QFontMetricsF(title_->font()).elidedText(title, Qt::ElideRight, width));
  title_->setToolTip(title_->text() == title ? QString() : title);
}

bool MainWindow::sheetOpen() const {
  return model_.list().confirmEmpty.get().has_value() ||
         model_.reader().attachmentToOpen.get().has_value() ||
         model_.pendingAgent.get().has_value();
}

void MainWindow::refreshOverlays() {
  auto* dim = static_cast<DimLayer*>(dim_);
  const auto& palette = model_.palette.get();
  const bool sheet = sheetOpen();
  const bool confirming =
      model_.list().confirmEmpty.get().has_value() || model_.reader().attachmentToOpen.get();
  // The agent approval card lays its own backdrop over the window: dimmed once, not twice.
  const bool shows = palette || model_.showsHelp.get() || confirming;
  dim->setOpacity(palette == app::PaletteMode::themes ? 0.08
                  : confirming                        ? 0.2
                                                      : DimLayer::kOpacity);
  // The palette's own view draws over the dimming; the shortcut sheet waits while it is open.
  help_->setVisible(!palette && !sheet && model_.showsHelp.get());
  if (confirming && !confirm_->isVisible() && model_.list().confirmEmpty.get()) {
    const auto source = *model_.list().confirmEmpty.get();
    confirm_->present({"Empty Trash?", model_.list().emptyTrashMessage(source), "Empty Trash",
                       [this, source] { model_.list().emptyTrash(source); }},
                      [this] { model_.list().confirmEmpty.set(std::nullopt); });
  } else if (confirming && !confirm_->isVisible()) {
    // An attachment is opened only after a yes; programs never get this far.
    const auto asked = *model_.reader().attachmentToOpen.get();
    confirm_->present({"Open \u201c" + asked.name + "\u201d?",
                       "Vorel saves it in a private folder and opens it with its default "
                       "application. Open only files you expect from this sender.",
                       "Open", [this, asked] { model_.reader().confirmAttachment(asked); }},
                      [this] { model_.reader().attachmentToOpen.set(std::nullopt); });
  } else if (!confirming && confirm_->isVisible()) {
    confirm_->hide();
    list_->setFocus();
  }
  dim_->setVisible(shows);
  if (shows) dim_->raise();
  placeOverlays();
}

void MainWindow::refreshInboxZero() {
  inboxZero_->setShown(model_.mode().get() == app::AppMode::mail && model_.list().isInboxZero());
  placeOverlays();
}

void MainWindow::placeOverlays() {
  if (!root_) return;
  // Over the list and the reader; the sidebar and the day panel stay in sight.
  const int dayPanel = model_.showsDayPanel().get() ? 300 : 0;
  inboxZero_->setGeometry(Sidebar::kWidth, 0, root_->width() - Sidebar::kWidth - dayPanel,
                          root_->height());
  help_->place(root_->rect());
  confirm_->move((root_->width() - confirm_->width()) / 2, 0);
  const QRect column = listColumn_->geometry();
  grip_->setGeometry(column.right() + 1 - 5, 0, 9, root_->height());
  grip_->raise();
  // The grip stays under the empty inbox's scene; the palette and the dimming stay over it.
  if (inboxZero_->isVisible()) grip_->stackUnder(inboxZero_);
  if (toast_->isVisible()) {
    // Over the foot of the list, clear of the key hints below it. A toast wider than the column
    // spreads over its neighbours, and one wider than the window wraps: its text is read whole.
    const QWidget* list = drafts_->isVisible() ? static_cast<QWidget*>(drafts_) : list_;
    const int bottom = list->mapTo(root_, QPoint(0, list->height())).y();
    constexpr int kEdge = 8;
    toast_->setWidest(root_->width() - 2 * (kEdge - ToastView::kShadow));
    const int centred = column.center().x() + 1 - toast_->width() / 2;
    const int left =
        std::clamp(centred, kEdge - ToastView::kShadow,
                   std::max(kEdge - ToastView::kShadow,
                            root_->width() - kEdge + ToastView::kShadow - toast_->width()));
    toast_->move(left, bottom - 14 - toast_->height() + ToastView::kShadow);
    toast_->raise();
  }
  if (dim_->isVisible()) dim_->raise();
  // The palette lies over its own dimming; find a time over everything but the agent's card.
  if (palette_->isVisible()) palette_->raise();
  if (findTime_ && findTime_->isVisible()) findTime_->raise();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == listHeader_ && event->type() == QEvent::Resize) fitHeader();
  if (watched == listColumn_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
    placeOverlays();
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (std::exchange(shown_, true)) return;
  // Shown, the window has its frame: a restored one (not sized since) is fitted again with it
  // counted.
  if (restored_ && geometry() == *restored_) fitIntoScreen();
  // A page asked for before the window first showed opens once it has.
  QTimer::singleShot(0, this, [this] {
    if (model_.settingsRequest.get()) openSettings();
  });
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  fitColumns();
  placeOverlays();
  saveFrame();
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  saveFrame();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  saveFrame();
  QMainWindow::closeEvent(event);
}

void MainWindow::saveFrame() {
  if (restoring_ || !isVisible()) return;
  model_.environment().defaults->set(kFrameName, saveGeometry().toBase64().toStdString());
}

void MainWindow::restoreFrame() {
  const auto saved = model_.environment().defaults->text(kFrameName);
  restoring_ = true;
  if (saved) restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*saved)));
  // The toolkit moves a restored frame onto a screen but keeps its size, so a window left at
  // 1600 x 1000 came back on a 1366 x 768 screen with its edges beyond the screen's; the first
  // start's 1440 x 900 fits a smaller screen the same way.
  fitIntoScreen();
  restored_ = geometry();
  restoring_ = false;
}

void MainWindow::fitIntoScreen() {
  if (isMaximized() || isFullScreen()) return;
  const QScreen* shown = QGuiApplication::screenAt(geometry().center());
  if (!shown) shown = screen();
  if (!shown) return;
  const QRect area = shown->availableGeometry();
  const QRect inner = geometry();
  const QRect outer = frameGeometry();
  const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                       outer.right() - inner.right(), outer.bottom() - inner.bottom());
  const QSize size = inner.size().boundedTo(area.size().shrunkBy(frame)).expandedTo(minimumSize());
  // The frame keeps its place where it fits and moves in as far as it must, its top left in
  // sight when even the least window is larger than the screen.
  const QSize framed = size.grownBy(frame);
  const int left = std::max(area.left(), std::min(outer.left(), area.right() + 1 - framed.width()));
  const int top = std::max(area.top(), std::min(outer.top(), area.bottom() + 1 - framed.height()));
  const QRect fitted(QPoint(left + frame.left(), top + frame.top()), size);
  if (fitted != inner) setGeometry(fitted);
}

}  // namespace vorel::views
