/*
 * Shows the saved drafts as two-line rows and opens the chosen one in the composer. Whenever the
 * composer's drafts change, the rows are rebuilt along with a parallel vector of draft ids, and
 * opening a row looks its id up there by row number. A delegate paints each row from two strings
 * stored on its item. Window keys arrive through a handler that moves or opens here, passes some
 * on to the thread list's handler and swallows other typed characters.
 */
#include "app/views/mail_list/drafts_list.h"

#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "app/state/compose/compose_model.h"
#include "app/views/kit/plain_tip.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"

namespace vorel::views {
namespace {

using app::ThemeTokens;

// refresh() stores a row's two strings under these roles and DraftRow reads them back; nothing is
// put under the display role.
constexpr int kTitleRole = Qt::UserRole + 1;
constexpr int kDetailRole = Qt::UserRole + 2;

// One draft: its subject over its recipients, the current row on the `fill` colour.
class DraftRow final : public QStyledItemDelegate {
 public:
  DraftRow(const app::ThemeStore& theme, QObject* parent)
      : QStyledItemDelegate(parent), theme_(theme) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // A 52-high row leaves a box of 48, and the 7 inset above and below leaves 34 for text: 17 for
    // the subject and 17 for the detail.
    const QRectF box = QRectF(option.rect).adjusted(8, 2, -8, -2);
    if (option.state & QStyle::State_Selected) {
      painter->setPen(Qt::NoPen);
      painter->setBrush(tokenColor(theme_, &ThemeTokens::fill));
      painter->drawRoundedRect(box, 8, 8);
    }
    const QRectF text = box.adjusted(14, 7, -14, -7);
    const QFont titleFont = uiFont(13.5, QFont::Medium);
    painter->setFont(titleFont);
    painter->setPen(tokenColor(theme_, &ThemeTokens::text));
    const QString title = index.data(kTitleRole).toString();
    painter->drawText(QRectF(text.left(), text.top(), text.width(), text.height() / 2),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetricsF(titleFont).elidedText(title, Qt::ElideRight, text.width()));
    const QFont detailFont = uiFont(12);
    painter->setFont(detailFont);
    painter->setPen(tokenColor(theme_, &ThemeTokens::text3));
    const QString detail = index.data(kDetailRole).toString();
    painter->drawText(QRectF(text.left(), text.center().y(), text.width(), text.height() / 2),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetricsF(detailFont).elidedText(detail, Qt::ElideRight, text.width()));
    painter->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    // The width is left at 0 because the view stretches a row across its viewport; only the height
    // counts.
    return {0, DraftsList::kRowHeight};
  }

 private:
  const app::ThemeStore& theme_;
};

QString firstLine(const std::string& body) {
  // Trimming before the split skips leading blank lines, so "\n\nHi Ann\nmore" gives "Hi Ann".
  const QString text = QString::fromStdString(body).trimmed();
  return text.section('\n', 0, 0).trimmed();
}

}  // namespace

DraftsList::DraftsList(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent)
    : QListWidget(parent), model_(model), theme_(theme) {
  setObjectName("draftsList");
  setFrameShape(QFrame::NoFrame);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Holds because DraftRow gives the same height for each row; the view may then measure one row
  // for all. Rows of differing heights would need this off.
  setUniformItemSizes(true);
  setItemDelegate(new DraftRow(theme_, this));
  connect(this, &QListWidget::itemActivated, this, [this] { openCurrent(); });
  connect(this, &QListWidget::itemClicked, this, [this] { openCurrent(); });
  connections_.push_back(model_.composer().drafts.observe([this] { refresh(); }));
  connections_.push_back(theme_.onRedraw([this] { recolour(); }));
  // Both run once here so the list has its colours and rows without waiting for a change.
  recolour();
  refresh();
}

// The callbacks capture `this`, so the connections go before the rest of the list is torn down.
DraftsList::~DraftsList() { connections_.clear(); }

void DraftsList::refresh() {
  // The current draft is remembered by id, since its row may move, and must be read before clear()
  // and ids_.clear() lose it. -1 stands for no current row.
  const int64_t kept = currentRow() >= 0 && static_cast<size_t>(currentRow()) < ids_.size()
                           ? ids_[static_cast<size_t>(currentRow())]
                           : -1;
  clear();
  ids_.clear();
  int keep = 0;
  for (const auto& draft : model_.composer().drafts.get()) {
    // Skipped before an item is made, so item rows and `ids_` keep the same numbering.
    if (!draft.draftId) continue;
    auto* item = new QListWidgetItem(this);
    const QString subject = QString::fromStdString(draft.subject);
    item->setData(kTitleRole, subject.isEmpty() ? QString("(no subject)") : subject);
    QString detail =
        draft.to.empty() ? QString("No recipients yet") : "To " + QString::fromStdString(draft.to);
    if (const QString start = firstLine(draft.body); !start.isEmpty()) detail += " — " + start;
    item->setData(kDetailRole, detail);
    item->setToolTip(plainTip(subject));
    // The item joined the list when it was constructed, so count() - 1 is its row. With 9 current
    // in 7, 9, 4 and a new order of 9, 7, 4, `keep` is 0. A draft that has gone leaves the first
    // row current.
    if (*draft.draftId == kept) keep = count() - 1;
    ids_.push_back(*draft.draftId);
  }
  if (count() > 0) setCurrentRow(keep);
  viewport()->update();
}

bool DraftsList::handle(const app::KeyPress& press,
                        const std::function<bool(const app::KeyPress&)>& list) {
  using app::Key;
  if (press.ctrl || press.meta) return false;
  // The key after a g goes to `list` whatever it is, so g then j does not move the row here. The
  // exchange comes last in the condition: while the palette or help is up it is not reached, and a
  // pending g stays pending.
  if (model_.palette.get() || model_.showsHelp.get() || std::exchange(afterG_, false))
    return list(press);
  if (press.key == Key::returnKey || press.key == Key::keypadEnter) {
    openCurrent();
    return true;
  }
  if (press.key != Key::character) return false;  // arrows, Tab, Escape: the list's own
  if (press.text == "j" || press.text == "k") {
    // The check also protects clamp(), whose upper bound would be -1 in an empty list. At the ends
    // the row stays: j on row 2 of 3 clamps 3 back to 2.
    if (count() > 0)
      setCurrentRow(std::clamp(currentRow() + (press.text == "j" ? 1 : -1), 0, count() - 1));
    return true;
  }
  // The g is noted here and still handed on below, so the thread list's handler sees both keys of
  // the pair.
  if (press.text == "g") afterG_ = true;
  static const std::set<std::string> window = {"g", "c", "z", "?", "/"};
  if (window.contains(press.text)) return list(press);
  // Other typed characters count as used, though nothing happens; a press without text is left to
  // others.
  return !press.text.empty();
}

void DraftsList::openCurrent() {
  const int row = currentRow();
  if (row < 0 || static_cast<size_t>(row) >= ids_.size()) return;
  model_.composer().openDraft(ids_[static_cast<size_t>(row)]);
}

void DraftsList::recolour() {
  QPalette colours = palette();
  colours.setColor(QPalette::Base, tokenColor(theme_, &ThemeTokens::bg));
  colours.setColor(QPalette::Window, tokenColor(theme_, &ThemeTokens::bg));
  setPalette(colours);
  styleScrollBar(*verticalScrollBar(), theme_);
  viewport()->update();
}

void DraftsList::paintEvent(QPaintEvent* event) {
  QListWidget::paintEvent(event);
  if (count() > 0) return;
  // Items are drawn on the viewport, so the message must be painted there too, not on the list
  // widget.
  QPainter painter(viewport());
  painter.setFont(uiFont(13, QFont::Medium));
  painter.setPen(tokenColor(theme_, &ThemeTokens::text2));
  const QRectF area(viewport()->rect());
  painter.drawText(area.adjusted(0, 0, 0, -20), Qt::AlignCenter, "No drafts");
  painter.setFont(uiFont(12));
  painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
  painter.drawText(area.adjusted(0, 20, 0, 0), Qt::AlignCenter,
                   "Messages you close without sending wait here.");
}

}  // namespace vorel::views
