// The shell (this folder): the program's main, the main window and what frames the other views,
// from menus, tray and sidebar to toasts, sheets, key handling and the update check. The other
// folders of app/views hold one thing a person sees each; kit/ holds what they share.
//
// The main window: the sidebar, the list column with its header, search field and key footer,
// the reader column, and the window-wide overlays (the dimming layer, the shortcut sheet, the
// Empty Trash sheet and toasts). It keeps its frame across launches in the user's defaults.
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QPointer>

#include <optional>
#include <utility>
#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/shell/commands/key_router.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QDialog;
class QLabel;

namespace vorel::views {

class AddAccountFlow;
class AgentApprovalOverlay;
class CalendarModeView;
class DayPanel;
class ConfirmSheet;
class DraftsList;
class FindTimeOverlay;
class HelpSheet;
class InboxZero;
class KeyFooter;
class PaletteView;
class ReaderColumn;
class KeyMonitor;
class SearchField;
class SectionBar;
class SettingsWindow;
class UpdateChecker;
class Sidebar;
class SortMenu;
class ToastView;

class MainWindow : public QMainWindow {
 public:
  MainWindow(app::AppModel& model, app::ThemeStore& theme, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The narrowest window; with the today panel shown it widens to hold every column whole.
  static constexpr int kMinWidth = 1140;
  static constexpr int kMinHeight = 600;
  static constexpr int kDefaultWidth = 1440;
  static constexpr int kDefaultHeight = 900;
  // The defaults key the window's frame is kept under.
  static constexpr const char* kFrameName = "Vorel main window";

  const app::KeyRouter& keyRouter() const { return router_; }
  app::KeyRouter& keyRouter() { return router_; }

  // For tests and the shell's own overlays.
  Sidebar* sidebar() const { return sidebar_; }
  SearchField* searchField() const { return search_; }
  HelpSheet* helpSheet() const { return help_; }
  ToastView* toastView() const { return toast_; }
  ConfirmSheet* confirmSheet() const { return confirm_; }
  // The layer that dims the window under the palette, the shortcut sheet and the confirmations.
  QWidget* dimLayer() const { return dim_; }
  PaletteView* paletteView() const { return palette_; }
  FindTimeOverlay* findTimeOverlay() const { return findTime_; }
  AgentApprovalOverlay* agentApprovalOverlay() const { return agentApproval_; }
  QWidget* listView() const { return list_; }
  QWidget* listColumn() const { return listColumn_; }
  // The list header's unread count.
  QLabel* unreadLabel() const { return unread_; }
  SectionBar* sectionBar() const { return sections_; }
  SortMenu* sortMenu() const { return sort_; }
  // What a drag of the grip between the list and the reader does: the list column's width,
  // kept between its minimum and maximum and stored for the next launch.
  void setListWidth(double width);
  // The list column's least width: its rows and its header keep their words.
  double listLeast() const;
  // The width of `title` the list's header keeps beside the unread count, at the least.
  double titleLeast(const QString& title) const;
  DraftsList* draftsList() const { return drafts_; }
  KeyFooter* keyFooter() const { return footer_; }
  ReaderColumn* readerColumn() const { return reader_; }
  // Calendar mode, in place of the mail columns while the mode is calendar.
  CalendarModeView* calendarView() const { return calendar_; }
  // The calendar intro while it shows.
  QDialog* calendarIntro() const { return intro_.data(); }
  // The today panel beside mail.
  DayPanel* dayPanel() const { return dayPanel_; }
  // The width the day panel takes in the row now (it moves while it slides).
  int dayPanelRoom() const;
  // Whether the window is as wide as it asks to be with the today panel.
  bool dayPanelFits() const;
  InboxZero* inboxZero() const { return inboxZero_; }
  bool sheetOpen() const;
  // Adding accounts: the menu, the browser sign-in and the IMAP sheet.
  AddAccountFlow* addAccountFlow() const { return addAccount_; }
  // Opens the settings window, or brings it forward, on the page asked for if any.
  void openSettings();
  // The settings window while it is open.
  SettingsWindow* settingsWindow() const;
  // The update check the About page offers.
  void setUpdateChecker(UpdateChecker* updater) { updater_ = updater; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* makeList();
  QWidget* makeListColumn();
  ReaderColumn* makeReader();
  void placeOverlays();
  void refreshOverlays();
  // The empty inbox's scene covers the list and the reader while the inbox is empty in mail mode.
  void refreshInboxZero();
  // Mail's columns or calendar mode, as the mode says.
  void refreshMode();
  void installCalendarViews();
  // With the timing bench on, its run starts a few seconds after the window.
  void startCalendarBench();
  platform::Task benchStart_;
  void refreshIntro();
  void refreshHeader();
  void fitHeader();
  // The Drafts list takes the thread list's place while it is on screen.
  void refreshDrafts();
  // The key footer names the keys that act on what the list column shows.
  void saveFrame();
  void restoreFrame();
  // Fits the window, its frame included, into the free area of the screen it is on: a frame kept
  // from a larger screen comes back no larger than this one.
  void fitIntoScreen();
  void fitColumns();
  // The list column's width beside the today panel, and the window's least width with the
  // panel or without it.
  int listNeed() const;

  int leastWidth(bool today) const;
  // Grows the window to `least` within the screen's free area, moving it if it must, and gives
  // that width back once the panel no longer needs it.
  void growFor(int least);
  // Measures the least width beside the today panel again, and grows for it.
  void refitToday();
  void giveBack();
  // Shows or hides the day panel as the model says, sliding it when the user toggled it.
  void slideDayPanel(bool calendar);

  app::AppModel& model_;
  app::ThemeStore& theme_;
  app::KeyRouter router_;
  QPointer<QWidget> settings_;  // a SettingsWindow
  QPointer<QDialog> intro_;     // the calendar intro while it shows
  UpdateChecker* updater_ = nullptr;
  double listWidth_ = 520;

  QWidget* root_ = nullptr;
  Sidebar* sidebar_ = nullptr;
  QWidget* listColumn_ = nullptr;
  QWidget* list_ = nullptr;
  DraftsList* drafts_ = nullptr;
  KeyFooter* footer_ = nullptr;
  SearchField* search_ = nullptr;
  SectionBar* sections_ = nullptr;
  SortMenu* sort_ = nullptr;
  QWidget* listHeader_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* unread_ = nullptr;
  QWidget* grip_ = nullptr;
  ReaderColumn* reader_ = nullptr;
  CalendarModeView* calendar_ = nullptr;
  DayPanel* dayPanel_ = nullptr;
  // What holds the day panel in the row: its width grows and shrinks as the panel slides.
  QWidget* dayHolder_ = nullptr;
  bool dayShown_ = false;
  // Whether the today panel stands beside mail, as last laid out.
  bool today_ = false;
  // The window's least width with the panel, as asked when the panel last came.
  int todayLeast_ = 0;
  // The frame before and after the window last grew for the panel.
  std::optional<std::pair<QRect, QRect>> grown_;
  QWidget* dim_ = nullptr;
  HelpSheet* help_ = nullptr;
  ConfirmSheet* confirm_ = nullptr;
  PaletteView* palette_ = nullptr;
  ToastView* toast_ = nullptr;
  InboxZero* inboxZero_ = nullptr;
  KeyMonitor* monitor_ = nullptr;
  AddAccountFlow* addAccount_ = nullptr;
  AgentApprovalOverlay* agentApproval_ = nullptr;
  FindTimeOverlay* findTime_ = nullptr;
  bool restoring_ = false;
  // The frame that came back from the defaults, or the first start's, as it was fitted.
  std::optional<QRect> restored_;
  bool shown_ = false;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
