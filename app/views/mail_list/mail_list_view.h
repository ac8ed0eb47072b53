// The message list (this folder): the list view, how its rows are painted, the search field above
// it and what shows when it is empty.
//
// The message list: a list view over the core's list, one painted 40-pt row per conversation.
// Rows come from ListPages, which fetches only the pages on screen; the view
// keeps no state the model does not, and hands selections and keys back to it.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/state/kit/date_texts.h"
#include "app/state/mail_list/list_pages.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/commands/key_router.h"
#include "app/state/theme/theme_store.h"

class QKeyEvent;

namespace vorel::views {

class EmptyList;

// The list's rows for Qt: as many as the core counts, read through ListPages.
class ThreadListModel final : public QAbstractListModel {
  Q_OBJECT

 public:
  ThreadListModel(app::ListPages& pages, QObject* parent);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // The conversation of a row, or none (past the end, or its page could not be read).
  const client::ThreadRow* thread(int row) const;
  // The list was counted again: every row may have changed.
  void reset();
  // Rows first..last (on screen) may show something new; the list kept its count and order.
  void refresh(int first, int last);
  // The short text of a row's date, as the row shows it.
  std::function<std::string(int64_t)> dateText;

 private:
  app::ListPages& pages_;
};

// A row as a screen reader reads it: sender, marks, subject, snippet, date, icons and answer.
QString spokenRow(const client::ThreadRow& row, const std::string& date);

// Paints one conversation's row: sender and count, marks, subject and snippet, the date (or the
// key caps on the cursor row), attachment and invitation icons, the unread dot and the selection.
class ThreadRowDelegate final : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int kRowHeight = 40;

  ThreadRowDelegate(const app::ThemeStore& theme, std::function<std::string(int64_t)> dateText,
                    QObject* parent);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // What a subject keeps of its words, at the least, beside its row's marks and chip.
  static constexpr double kSubjectKeeps = 140;
  // The least row width at which an invitation row keeps the first words of its subject beside
  // its calendar mark, its widest chip and the date or the cursor row's caps.
  static double leastWidth();
  // How a row of `width` shares it out. Narrower than leastWidth(), the sender's column gives
  // way first, the same for every row so the subjects stay in line, down to a least of its
  // own; then the chip drops its words (the calendar mark stays; a screen reader still reads
  // them) rather than leave the subject its first letters. `end` is the room the date or the
  // caps take at the row's right.
  struct Plan {
    double senderWidth = 0;
    bool chip = false;                         // the answer chip shows its words
    double subjectLeft = 0, subjectRight = 0;  // from the row's left edge
  };
  static Plan plan(const client::ThreadRow& row, double width, double end);
  // The width a row needs with a sender's column of `sender` and a chip of `chip` (none: 0).
  static double rowNeed(double sender, double chip);
  // The least row width at which an invitation row keeps its subject's first words once its
  // sender's column and its chip have given way.
  static double narrowestWidth();
  // The room the widest date or the cursor row's caps take at a row's right.
  static double endRoom();
  // A subject cut to its row's room is whole in the row's tooltip.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 private:
  const app::ThemeStore& theme_;
  std::function<std::string(int64_t)> dateText_;
  // The conversations whose subjects were cut when their rows were last drawn.
  mutable std::unordered_set<int64_t> cut_;
};

// The list. Keys reach it through handle() (the window's key router calls it) or, while it has
// the focus, through its own key events; arrow keys and clicks are the list view's own.
class MailListView final : public QListView {
  Q_OBJECT

 public:
  MailListView(app::AppModel& model, app::ThemeStore& theme, QWidget* parent = nullptr);
  ~MailListView() override;

  // The list's key handler: true when the key was used.
  bool handle(const app::KeyPress& press);
  // The cursor one row down or up (the first row when none is selected), and opening it.
  void moveNext();
  void movePrevious();
  void openSelected();

  app::ListPages& pages() { return *pages_; }
  ThreadListModel& rows() { return *rows_; }
  // What the list says while it has no conversation.
  EmptyList* emptyState() const { return empty_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyboardSearch(const QString& search) override;
  void focusInEvent(QFocusEvent* event) override;
  // A click on the row the list selected by itself acts on it as Return would.
  void mousePressEvent(QMouseEvent* event) override;
  // Tab in the list is the next section tab, not the next widget.
  bool focusNextPrevChild(bool) override { return false; }
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

 private:
  void move(int step);
  void reloaded();
  void showSelection();
  void passSelection();
  void fetchVisible();
  // The rows on screen, first and last; last < first when there are none.
  std::pair<int, int> visibleRows() const;
  void recolour();
  // Automation: the launch timing line, once; and, under "VorelScrollTest", the list scrolled a
  // screen at a time with each step timed into scrolltest.txt.
  void reportLaunch();
  void scrollTest();
  void scrollStep(int offset, std::shared_ptr<std::vector<double>> samples);

  app::AppModel& model_;
  app::ThemeStore& theme_;
  std::unique_ptr<app::ListPages> pages_;
  app::ListKeys keys_;
  app::DateTexts dates_;
  ThreadListModel* rows_ = nullptr;
  EmptyList* empty_ = nullptr;
  std::string lastQuery_;
  client::ListSort lastSort_;
  uint32_t lastCount_ = 0;
  bool firstLoad_ = true;
  bool reportedLaunch_ = false;
  bool focusedOnce_ = false;
  bool showing_ = false;  // the view's selection is being set from the model
  platform::Signal::Connection reloadedConnection_;
  platform::Signal::Connection focusConnection_;
  platform::Signal::Connection redrawConnection_;
};

}  // namespace vorel::views
