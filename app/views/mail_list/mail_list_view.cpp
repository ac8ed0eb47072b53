#include "app/views/mail_list/mail_list_view.h"

#include "app/state/calendar/calendar_model.h"

#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QScrollBar>
#include <QStringList>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>
#include <vector>

#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/data_folder.h"
#include "app/views/kit/plain_tip.h"
#include "app/views/mail_list/empty_list.h"
#include "app/views/mail_list/list_paint.h"
#include "app/views/shell/key_monitor.h"

namespace vorel::views {

namespace {

constexpr double kSenderLeft = 26;
constexpr double kSenderWidth = 136;
constexpr double kSubjectGap = 12;
constexpr double kDateWidth = 52;
constexpr double kDateRight = 20;
constexpr double kKeysRight = 18;
constexpr double kIconWidth = 14;
constexpr double kMarkSide = 11;
// The sender's column at its narrowest, when a narrow list gives its room to the subject.
constexpr double kSenderLeast = 92;
constexpr double kSubjectKeeps = ThreadRowDelegate::kSubjectKeeps;

// The answer chip's words for an invitation; empty for none.
QString chipWords(const std::optional<client::InvitationState>& invitation) {
  if (!invitation) return {};
  const auto& state = invitation->value;
  if (std::holds_alternative<client::InvitationState::Unanswered>(state)) return "Not answered";
  if (std::holds_alternative<client::InvitationState::Cancelled>(state)) return "Cancelled";
  if (const auto* answered = std::get_if<client::InvitationState::Answered>(&state))
    return app::responseWord(answered->response);
  return {};
}

// Draws `text` from `x` on the row's middle line, cut at `right`; gives where it ended, and
// whether the text was cut in `cut` when asked.
double drawRun(QPainter& p, double x, double right, double mid, const QString& text,
               const QFont& font, const QColor& colour, bool* cut = nullptr) {
  if (cut) *cut = !text.isEmpty() && x >= right;
  if (x >= right || text.isEmpty()) return x;
  const QFontMetricsF metrics(font);
  const QString shown = metrics.elidedText(text, Qt::ElideRight, right - x);
  if (cut) *cut = shown != text;
  const double width = metrics.horizontalAdvance(shown);
  p.setFont(font);
  p.setPen(colour);
  p.drawText(QRectF(x, mid - metrics.height() / 2, width + 1, metrics.height()),
             Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  return x + width;
}

// An inline mark before a line's text, lowered a little against it; gives where the text goes.
double drawMark(QPainter& p, double x, double mid, std::string_view symbol, const QColor& tint,
                const QFont& font) {
  paintSymbol(p, QRectF(x, mid - kMarkSide / 2 + 0.5, kMarkSide, kMarkSide), symbol, tint);
  return x + kMarkSide + QFontMetricsF(font).horizontalAdvance(' ');
}

}  // namespace

// ---- ThreadListModel

ThreadListModel::ThreadListModel(app::ListPages& pages, QObject* parent)
    : QAbstractListModel(parent), pages_(pages) {}

int ThreadListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return static_cast<int>(std::min<uint32_t>(pages_.count(), INT32_MAX));
}

QVariant ThreadListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
  const client::ThreadRow* row = thread(index.row());
  if (!row) return {};
  if (role == Qt::DisplayRole) return QString::fromStdString(row->subject);
  return spokenRow(*row, dateText ? dateText(row->date) : std::string());
}

QString spokenRow(const client::ThreadRow& row, const std::string& date) {
  // What the row shows, in the order it shows it, with its marks and icons named.
  QStringList parts;
  auto add = [&parts](const std::string& text) {
    if (!text.empty()) parts << QString::fromStdString(text);
  };
  if (row.vip) add("VIP");
  add(row.fromName.empty() ? row.fromAddr : row.fromName);
  if (row.messageCount > 1) add(std::to_string(row.messageCount));
  if (row.flagged) add("Starred");
  if (row.needsReply) add("Needs your reply");
  add(row.subject.empty() ? "(no subject)" : row.subject);
  add(row.snippet);
  add(date);
  if (row.hasAttachments && !row.invitation) add("Has attachments");
  if (row.invitation) add("Invitation");
  parts << chipWords(row.invitation);
  parts.removeAll(QString());
  return parts.join(", ");
}

const client::ThreadRow* ThreadListModel::thread(int row) const {
  if (row < 0) return nullptr;
  return pages_.row(static_cast<uint32_t>(row));
}

void ThreadListModel::reset() {
  beginResetModel();
  endResetModel();
}

void ThreadListModel::refresh(int first, int last) {
  Q_EMIT dataChanged(index(first), index(last), {Qt::DisplayRole, Qt::AccessibleTextRole});
}

// ---- ThreadRowDelegate

ThreadRowDelegate::ThreadRowDelegate(const app::ThemeStore& theme,
                                     std::function<std::string(int64_t)> dateText, QObject* parent)
    : QStyledItemDelegate(parent), theme_(theme), dateText_(std::move(dateText)) {}

QSize ThreadRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return {option.rect.width(), kRowHeight};
}

namespace {

// The answer chip's width for its words; none without words.
double chipWidth(const QString& words) {
  return words.isEmpty() ? 0 : std::ceil(QFontMetricsF(uiFont(11)).horizontalAdvance(words)) + 12;
}

}  // namespace

double ThreadRowDelegate::rowNeed(double sender, double chip) {
  // The sender's column, the subject's first words, 8 pt, the calendar mark, the chip with its
  // 6 pt when it has words, and the date or key caps at the end.
  return kSenderLeft + sender + kSubjectGap + kSubjectKeeps + 8 + kIconWidth +
         (chip > 0 ? 6 + chip : 0) + endRoom();
}

double ThreadRowDelegate::endRoom() {
  double caps = kKeysRight - 4;
  for (const char* key : {"R", "H", "E"}) caps += keyCapSize(app::keyCap(key, true)).width() + 4;
  return std::max(caps, kDateRight + kDateWidth) + 10;
}

ThreadRowDelegate::Plan ThreadRowDelegate::plan(const client::ThreadRow& row, double width,
                                                double end) {
  const bool icon = row.invitation || row.hasAttachments;
  const double chip = chipWidth(chipWords(row.invitation));
  // Where the subject ends: 8 pt before the badges, which stand 10 pt before the date or caps.
  const auto subjectRight = [&](bool words) {
    double x = width - end;
    const bool any = icon || (words && chip > 0);
    if (words && chip > 0) x -= chip + 6;
    if (icon) x -= kIconWidth + 6;
    return (any ? x + 6 : width - end) - 8;
  };
  // The sender's column narrows with the list, alike for every row, so that a row with the
  // calendar mark and the widest date keeps the subject's first words.
  const double plain = rowNeed(kSenderWidth, 0);
  Plan shown;
  shown.senderWidth = std::clamp(kSenderWidth - (plain - width), kSenderLeast, kSenderWidth);
  shown.subjectLeft = kSenderLeft + shown.senderWidth + kSubjectGap;
  shown.chip = chip > 0 && subjectRight(true) - shown.subjectLeft >= kSubjectKeeps;
  shown.subjectRight = subjectRight(shown.chip);
  return shown;
}

double ThreadRowDelegate::narrowestWidth() { return rowNeed(kSenderLeast, 0); }

double ThreadRowDelegate::leastWidth() {
  double chip = 0;
  // Every chip a row can show, in the words it shows.
  std::vector<client::InvitationState> states = {{client::InvitationState::Unanswered{}},
                                                 {client::InvitationState::Cancelled{}}};
  for (const auto response : {client::EventResponse::needsAction, client::EventResponse::accepted,
                              client::EventResponse::tentative, client::EventResponse::declined,
                              client::EventResponse::delegated})
    states.push_back({client::InvitationState::Answered{response}});
  for (const auto& state : states) chip = std::max(chip, chipWidth(chipWords(state)));
  return rowNeed(kSenderWidth, chip);
}

void ThreadRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  const auto* model = qobject_cast<const ThreadListModel*>(index.model());
  const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
  if (!model) return;
  const client::ThreadRow* row = model->thread(index.row());
  QPainter& p = *painter;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = option.rect;
  const double left = r.left();
  const double right = r.right() + 1;
  const double mid = r.center().y() + 0.5;
  const bool selected = option.state & QStyle::State_Selected;
  const bool several =
      view && view->selectionModel() && view->selectionModel()->selection().count() > 0 && [&] {
        int n = 0;
        for (const auto& range : view->selectionModel()->selection()) {
          n += range.height();
          if (n > 1) return true;
        }
        return false;
      }();
  const bool cursor = selected && !several;
  const bool unread = row && row->unreadCount != 0;

  // The unread dot, or the selection with its arrowhead on the cursor row.
  p.setPen(Qt::NoPen);
  if (selected) {
    p.setBrush(tokenColor(theme_, &app::ThemeTokens::fill));
    p.drawRoundedRect(r.adjusted(8, 0, -8, 0), 8, 8);
    if (cursor) {
      QPainterPath arrow;
      arrow.moveTo(left + 9, mid - 6);
      arrow.lineTo(left + 15, mid);
      arrow.lineTo(left + 9, mid + 6);
      arrow.closeSubpath();
      p.fillPath(arrow, tokenColor(theme_, &app::ThemeTokens::accent));
    }
  } else if (unread) {
    p.setBrush(tokenColor(theme_, &app::ThemeTokens::text));
    p.drawEllipse(QRectF(left + 15, mid - 3, 6, 6));
  }
  if (!row) {
    p.restore();
    return;
  }

  const QFont main = uiFont(13, unread ? QFont::DemiBold : QFont::Normal);
  const QColor mainColour =
      tokenColor(theme_, unread ? &app::ThemeTokens::text : &app::ThemeTokens::text2);
  const QColor text2 = tokenColor(theme_, &app::ThemeTokens::text2);
  const QColor text3 = tokenColor(theme_, &app::ThemeTokens::text3);

  // The date, or on the cursor row the keys of archive, snooze and reply in its place.
  double badgesRight = 0;
  if (cursor) {
    double x = right - kKeysRight;
    for (const char* key : {"R", "H", "E"}) {
      const app::KeyCapLook look = app::keyCap(key, true);
      const QSizeF size = keyCapSize(look);
      x -= size.width();
      paintKeyCap(p, QPointF(x, mid - size.height() / 2), look, theme_);
      x -= 4;
    }
    badgesRight = x + 4 - 10;
  } else {
    const QFont font = themeFont(app::kTimeFont);
    const QString text = QString::fromStdString(dateText_ ? dateText_(row->date) : std::string());
    // The column is wide enough for the longest short date in most fonts; a wider font's text
    // widens it rather than losing its first digits.
    const double width =
        std::max(kDateWidth, std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
    const QRectF date(right - kDateRight - width, r.top(), width, r.height());
    p.setFont(font);
    p.setPen(text3);
    p.drawText(date, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, text);
    badgesRight = date.left() - 10;
  }

  // Icons and the answer chip, right to left, beside the date or the caps.
  const Plan shares = plan(*row, r.width(), right - badgesRight);
  double x = badgesRight;
  const QString chip = shares.chip ? chipWords(row->invitation) : QString();
  bool any = false;
  if (!chip.isEmpty()) {
    const bool waiting =
        std::holds_alternative<client::InvitationState::Unanswered>(row->invitation->value);
    const QFont font = uiFont(11);
    const double width = chipWidth(chip);
    const QRectF box(x - width, mid - 8, width, 16);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(tokenColor(theme_, &app::ThemeTokens::line), 1));
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    p.setFont(font);
    p.setPen(waiting ? text2 : text3);
    p.drawText(box, Qt::AlignCenter, chip);
    x = box.left() - 6;
    any = true;
  }
  if (row->invitation) {
    paintSymbol(p, QRectF(x - kIconWidth, mid - 6, kIconWidth, 12), "calendar", text3);
    x -= kIconWidth + 6;
    any = true;
  } else if (row->hasAttachments) {
    paintSymbol(p, QRectF(x - kIconWidth, mid - 6, kIconWidth, 12), "paperclip", text3);
    x -= kIconWidth + 6;
    any = true;
  }
  // An empty badge stack still stands 10 pt before the date or caps: the subject stops 8 pt
  // before its leading edge either way.
  const double subjectRight = (any ? x + 6 : badgesRight) - 8;

  // Sender line: VIP seal, the name, and the number of messages past one.
  const double senderLeft = left + kSenderLeft;
  const double senderRight = senderLeft + shares.senderWidth;
  double at = senderLeft;
  if (row->vip) at = drawMark(p, at, mid, "checkmark.seal.fill", text2, main);
  const QString name =
      QString::fromStdString(row->fromName.empty() ? row->fromAddr : row->fromName);
  QString count;
  const QFont small = uiFont(11.5);
  if (row->messageCount > 1) count = "  " + QString::number(row->messageCount);
  const double countWidth = QFontMetricsF(small).horizontalAdvance(count);
  at = drawRun(p, at, senderRight - countWidth, mid, name, main, mainColour);
  drawRun(p, at, senderRight, mid, count, small, text3);

  // Subject line: star, needs-reply arrow, the subject and the snippet.
  at = senderRight + kSubjectGap;
  if (row->flagged) {
    at = drawMark(p, at, mid, "star.fill", tokenColor(theme_, &app::ThemeTokens::star), main);
  }
  if (row->needsReply) at = drawMark(p, at, mid, "arrowshape.turn.up.left.fill", text2, main);
  const QString subject =
      row->subject.empty() ? QStringLiteral("(no subject)") : QString::fromStdString(row->subject);
  // Rows drawn once are few; the set is emptied now and then rather than kept per row.
  if (cut_.size() > 4096) cut_.clear();
  bool cut = false;
  at = drawRun(p, at, subjectRight, mid, subject, main, mainColour, &cut);
  if (cut) {
    cut_.insert(row->threadId);
  } else {
    cut_.erase(row->threadId);
  }
  if (!row->snippet.empty()) {
    drawRun(p, at, subjectRight, mid, "  " + QString::fromStdString(row->snippet), uiFont(13),
            text3);
  }
  p.restore();
}

bool ThreadRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (event->type() != QEvent::ToolTip)
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  const auto* model = qobject_cast<const ThreadListModel*>(index.model());
  const client::ThreadRow* row = model ? model->thread(index.row()) : nullptr;
  if (row && cut_.contains(row->threadId)) {
    QToolTip::showText(event->globalPos(), plainTip(QString::fromStdString(row->subject)), view,
                       view->visualRect(index));
  } else {
    QToolTip::hideText();
  }
  return true;
}

// ---- MailListView

MailListView::MailListView(app::AppModel& model, app::ThemeStore& theme, QWidget* parent)
    : QListView(parent), model_(model), theme_(theme), keys_(model) {
  setFrameShape(QFrame::NoFrame);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setUniformItemSizes(true);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setDragEnabled(false);
  setContextMenuPolicy(Qt::NoContextMenu);
  setTabKeyNavigation(false);
  setFocusPolicy(Qt::StrongFocus);
  setViewportMargins(0, 2, 0, 8);
  setAttribute(Qt::WA_MacShowFocusRect, false);

  pages_ = std::make_unique<app::ListPages>(model_);
  rows_ = new ThreadListModel(*pages_, this);
  auto dateText = [this](int64_t when) {
    const auto& e = model_.environment();
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(e.clock->now().time_since_epoch()).count();
    // Each moment at its own offset: a daylight-saving change between it and now moves no day.
    return dates_.shortDate(when, now, [&e](int64_t at) { return app::offsetAt(e, at); });
  };
  rows_->dateText = dateText;
  setItemDelegate(new ThreadRowDelegate(theme_, dateText, this));
  setModel(rows_);

  reloadedConnection_ = pages_->reloaded.connect([this] { reloaded(); });
  if (const auto* defaults = model_.environment().defaults;
      defaults && defaults->flag("VorelScrollTest")) {
    QTimer::singleShot(1000, this, [this] { scrollTest(); });
  }
  QObject::connect(this, &QAbstractItemView::doubleClicked, this, [this] { openSelected(); });
  focusConnection_ = model_.focusListRequest.observe([this] { setFocus(Qt::OtherFocusReason); });
  redrawConnection_ = theme_.onRedraw([this] { recolour(); });
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { fetchVisible(); });
  empty_ = new EmptyList(model_, theme_, this);
  recolour();
  // The pages loaded the list while being made, before anyone listened.
  reloaded();
}

MailListView::~MailListView() {
  reloadedConnection_.reset();
  focusConnection_.reset();
  redrawConnection_.reset();
}

void MailListView::recolour() {
  QPalette colours = palette();
  colours.setColor(QPalette::Base, tokenColor(theme_, &app::ThemeTokens::bg));
  colours.setColor(QPalette::Window, tokenColor(theme_, &app::ThemeTokens::bg));
  setPalette(colours);
  setAutoFillBackground(true);  // the margins around the rows and the scroller's trough
  styleScrollBar(*verticalScrollBar(), theme_);
  viewport()->setAutoFillBackground(true);
  viewport()->update();
}

void MailListView::reloaded() {
  const std::string query = model_.list().query();
  const client::ListSort sort = model_.list().sort();
  const bool newList = firstLoad_ || query != lastQuery_;
  // Only a list that changed shape is laid out again and scrolls; a refresh with the same rows
  // in the same order redraws the rows on screen and leaves the user's scrolling alone.
  const bool reshaped = newList || pages_->count() != lastCount_ || !(sort == lastSort_);
  firstLoad_ = false;
  lastQuery_ = query;
  lastSort_ = sort;
  lastCount_ = pages_->count();
  if (reshaped) {
    rows_->reset();
  } else {
    const auto [first, last] = visibleRows();
    if (first <= last) rows_->refresh(first, last);
  }
  // A list just switched to opens on its first row unless it holds the open conversation, or
  // the drafts being written stand in its place.
  if (newList && !model_.list().showsDrafts() && pages_->selection().empty() && pages_->count() > 0)
    pages_->selectForList({0});
  showSelection();
  if (const auto cursor = pages_->cursor(); cursor && reshaped) {
    scrollTo(rows_->index(static_cast<int>(*cursor)), QAbstractItemView::EnsureVisible);
  } else if (newList) {
    scrollToTop();
  }
  fetchVisible();
  if (newList) reportLaunch();
}

void MailListView::reportLaunch() {
  if (reportedLaunch_ || pages_->count() == 0) return;
  reportedLaunch_ = true;
  const uint32_t count = pages_->count();
  QTimer::singleShot(0, this, [this, count] {
    char line[96];
    std::snprintf(line, sizeof line, "launch to first rows drawn: %.0f ms (%u threads)",
                  app::sinceLaunch(), count);
    model_.timing(line);
  });
}

void MailListView::scrollTest() { scrollStep(0, std::make_shared<std::vector<double>>()); }

void MailListView::scrollStep(int offset, std::shared_ptr<std::vector<double>> samples) {
  const int step = viewport()->height();
  const double total = static_cast<double>(pages_->count()) * ThreadRowDelegate::kRowHeight;
  // An empty list has nothing to scroll: its report has no steps.
  if (total > 0) {
    QElapsedTimer clock;
    clock.start();
    verticalScrollBar()->setValue(offset);
    viewport()->repaint();
    samples->push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    if (step > 0 && total > offset + step) {
      QTimer::singleShot(0, this,
                         [this, offset, step, samples] { scrollStep(offset + step, samples); });
      return;
    }
  }
  auto sorted = *samples;
  std::sort(sorted.begin(), sorted.end());
  const auto at = [&](double q) {
    if (sorted.empty()) return 0.0;
    const auto n = sorted.size();
    return sorted[std::min(n - 1, static_cast<size_t>(std::floor(static_cast<double>(n - 1) * q)))];
  };
  char line[160];
  std::snprintf(line, sizeof line,
                "rows %u, steps %zu, p50 %.2f ms, p95 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                pages_->count(), sorted.size(), at(0.5), at(0.95), at(0.99),
                sorted.empty() ? 0.0 : sorted.back());
  // Written whole or not at all: a reader never meets half a report.
  QSaveFile out(QString::fromStdString(model_.dataDirectory() + "/scrolltest.txt"));
  if (out.open(QIODevice::WriteOnly)) {
    out.write(line);
    out.commit();
  }
}

void MailListView::showSelection() {
  showing_ = true;
  QItemSelection selection;
  const auto& rows = pages_->selection();
  for (auto it = rows.begin(); it != rows.end();) {
    const uint32_t first = *it;
    uint32_t last = first;
    while (++it != rows.end() && *it == last + 1) ++last;
    selection.select(rows_->index(static_cast<int>(first)), rows_->index(static_cast<int>(last)));
  }
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  if (const auto cursor = pages_->cursor()) {
    selectionModel()->setCurrentIndex(rows_->index(static_cast<int>(*cursor)),
                                      QItemSelectionModel::NoUpdate);
  }
  showing_ = false;
  viewport()->update();
}

void MailListView::passSelection() {
  if (showing_) return;
  std::set<uint32_t> rows;
  for (const auto& range : selectionModel()->selection()) {
    for (int r = range.top(); r <= range.bottom(); ++r) rows.insert(static_cast<uint32_t>(r));
  }
  std::optional<uint32_t> cursor;
  const QModelIndex current = currentIndex();
  if (current.isValid() && rows.contains(static_cast<uint32_t>(current.row()))) {
    cursor = static_cast<uint32_t>(current.row());
  }
  if (rows == pages_->selection() && cursor == pages_->cursor()) return;
  // An empty selection keeps the open conversation, as a click into the void should.
  if (rows.empty()) return;
  pages_->select(std::move(rows), cursor);
}

void MailListView::selectionChanged(const QItemSelection& selected,
                                    const QItemSelection& deselected) {
  QListView::selectionChanged(selected, deselected);
  passSelection();
  // Marks of every row depend on how many are selected.
  viewport()->update();
}

void MailListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QListView::currentChanged(current, previous);
  // Keyboard moves report the new current row after the selection.
  if (pages_->selection().size() > 1) passSelection();
}

std::pair<int, int> MailListView::visibleRows() const {
  const int count = rows_->rowCount();
  if (count == 0) return {0, -1};
  const QModelIndex top = indexAt(QPoint(1, 1));
  const QModelIndex bottom = indexAt(QPoint(1, viewport()->height() - 2));
  return {top.isValid() ? top.row() : 0, bottom.isValid() ? bottom.row() : count - 1};
}

void MailListView::fetchVisible() {
  if (pages_->count() == 0) return;
  const auto [first, last] = visibleRows();
  if (first > last) return;
  pages_->show(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
}

void MailListView::resizeEvent(QResizeEvent* event) {
  // The row under the cursor stays in sight when the window shrinks over it, unless the user
  // had already scrolled it away.
  const QModelIndex current = currentIndex();
  const bool inSight = current.isValid() && event->oldSize().isValid() &&
                       visualRect(current).intersects(QRect(QPoint(0, 0), event->oldSize()));
  QListView::resizeEvent(event);
  empty_->setGeometry(viewport()->geometry());
  if (inSight) scrollTo(current, QAbstractItemView::EnsureVisible);
  fetchVisible();
}

void MailListView::showEvent(QShowEvent* event) {
  QListView::showEvent(event);
  // The list has the keyboard when the window first shows.
  if (!focusedOnce_) setFocus(Qt::OtherFocusReason);
  focusedOnce_ = true;
  fetchVisible();
}

void MailListView::move(int step) {
  const uint32_t count = pages_->count();
  if (count == 0) return;
  int64_t target = 0;
  if (const auto cursor = pages_->cursor()) {
    target = std::clamp<int64_t>(int64_t{*cursor} + step, 0, int64_t{count} - 1);
  }
  const QModelIndex index = rows_->index(static_cast<int>(target));
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
  scrollTo(index, QAbstractItemView::EnsureVisible);
  fetchVisible();
}

void MailListView::moveNext() { move(1); }
void MailListView::movePrevious() { move(-1); }

void MailListView::openSelected() {
  const auto cursor = pages_->cursor();
  if (!cursor) return;
  if (const client::ThreadRow* row = pages_->row(*cursor)) model_.reader().open(row->threadId);
}

bool MailListView::handle(const app::KeyPress& press) {
  const auto effect = keys_.handle(press);
  switch (effect) {
    case app::ListKeys::Effect::pass:
      return false;
    case app::ListKeys::Effect::consumed:
      return true;
    case app::ListKeys::Effect::moveNext:
      moveNext();
      return true;
    case app::ListKeys::Effect::movePrevious:
      movePrevious();
      return true;
    case app::ListKeys::Effect::openSelected:
      openSelected();
      return true;
  }
  return false;
}

void MailListView::focusInEvent(QFocusEvent* event) {
  QListView::focusInEvent(event);
  // Return in the search field, or moving into the list, acts on the hit the typing showed.
  model_.reader().markHeldRead();
}

void MailListView::mousePressEvent(QMouseEvent* event) {
  QListView::mousePressEvent(event);
  if (indexAt(event->position().toPoint()).isValid()) model_.reader().markHeldRead();
}

void MailListView::keyPressEvent(QKeyEvent* event) {
  const app::KeyPress press = keyPress(*event);
  // Chords belong to the menus; arrows and the rest of the list view's own keys go on to it.
  if (!press.ctrl && !press.meta && handle(press)) {
    event->accept();
    return;
  }
  // A character that is no command is not the list's either: the item view would select with
  // Space and jump to a row whose text starts with the letter.
  if (!event->text().isEmpty() && event->text().front().isPrint()) {
    event->ignore();
    return;
  }
  QListView::keyPressEvent(event);
}

// No type-to-select: a letter would open the conversation it matched, and a miss would read every
// page of the list to find that out.
void MailListView::keyboardSearch(const QString&) {}

}  // namespace vorel::views
