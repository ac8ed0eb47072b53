// The recipient field: a frameless line edit whose text is the draft's, a list of the core's
// suggestions drawn in the window above whatever lies below the field, and the few keys that
// belong to the list while it shows.
#include "app/views/compose/recipient_field.h"

#include <QClipboard>
#include <QEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>

#include "app/state/compose/compose_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/kit/text.h"
#include "app/views/kit/plain_tip.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace recipients {
namespace {

// Where a character of an address list stands: in a quoted name or a comment, or at the list's
// own level, where separators count. Backslash escapes are the caller's.
struct ListScan {
  // Inside double quotes, where parentheses, angle brackets and separators are plain text.
  bool quoted = false;
  // Between < and >. step() still returns true there, so a caller looking for separators has to
  // test this flag as well.
  bool angled = false;
  // Nesting depth, since comments may hold comments: "(a (b) c)" goes 1, 2, 1, 0, and the list's
  // level returns at the last parenthesis.
  int comment = 0;

  bool inside() const { return quoted || comment > 0; }
  // Takes one character; true when it stands at the list's level.
  bool step(char c) {
    // The closing quote ends the quoted state but still returns false, so it counts as part of the
    // quoted text. The parenthesis that closes a comment does the same below.
    if (quoted) {
      quoted = c != '"';
      return false;
    }
    if (comment > 0) {
      comment += c == '(' ? 1 : c == ')' ? -1 : 0;
      return false;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      comment = 1;
    } else if (c == '<') {
      angled = true;
    } else if (c == '>') {
      angled = false;
    }
    return true;
  }
};

}  // namespace

std::vector<std::string> entries(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  ListScan scan;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    current += c;
    // An escaped character is copied with its backslash and kept from step(); otherwise the \" in
    // "a \" b, c" would close the quotes and the comma after it would cut the name in two.
    if (scan.inside() && c == '\\' && i + 1 < text.size()) {
      current += text[++i];
      continue;
    }
    if (scan.step(c) && c == ',' && !scan.angled) {
      // The comma was appended before it was known to be a separator, so it comes off again.
      current.pop_back();
      out.push_back(std::move(current));
      current.clear();
    }
  }
  out.push_back(std::move(current));
  return out;
}

std::string typed(std::string_view text) {
  return std::string(app::trimBlanks(entries(text).back()));
}

// The quoting must match what ListScan reads: the name Doe, Jane left bare would be split at its
// comma the next time entries() cuts the text.
std::string entry(const client::PersonInfo& person) {
  if (person.name.empty()) return person.address;
  constexpr std::string_view kSpecials = ",;<>\"@()[]:\\";
  std::string name = person.name;
  if (name.find_first_of(kSpecials) != std::string::npos) {
    std::string quoted = "\"";
    for (char c : name) {
      // Backslashes and quotes are the two characters that would change where the quoted name
      // ends, so these get a backslash before them.
      if (c == '\\' || c == '"') quoted += '\\';
      quoted += c;
    }
    name = quoted + "\"";
  }
  return name + " <" + person.address + ">";
}

std::string accepted(std::string_view text, const client::PersonInfo& person) {
  auto pieces = entries(text);
  // The last piece is the unfinished entry that the person replaces.
  pieces.pop_back();
  std::string out;
  for (const auto& piece : pieces) {
    const auto kept = app::trimBlanks(piece);
    if (kept.empty()) continue;
    out.append(kept);
    out += ", ";
  }
  // The closing ", " leaves an empty last entry, so typed() returns nothing and the list stays
  // closed until the next entry is begun.
  return out + entry(person) + ", ";
}

std::string pasted(std::string_view text) {
  // Starts with one empty piece so that back() is valid from the first character on.
  std::vector<std::string> pieces(1);
  ListScan scan;
  bool group = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool lineBreak = c == '\r' || c == '\n';
    // A backslash before a line break is not taken as an escape pair, which would carry the break
    // into the one-line field; the break goes to the branch below instead.
    if (scan.inside() && c == '\\' && i + 1 < text.size() && text[i + 1] != '\r' &&
        text[i + 1] != '\n') {
      pieces.back() += c;
      pieces.back() += text[++i];
      continue;
    }
    if (lineBreak) {
      // A break within a quoted name or a comment is a folded line, not the end of an entry, so it
      // turns into a space. Elsewhere it starts a new piece, and the empty piece that "\r\n"
      // leaves is dropped in the join.
      if (scan.inside()) {
        pieces.back() += ' ';
      } else {
        pieces.emplace_back();
      }
      continue;
    }
    pieces.back() += c;
    if (!scan.step(c) || scan.angled) continue;
    // A colon at the list's level opens a group, whose next semicolon closes it instead of
    // separating entries.
    if (c == ':') {
      group = true;
    } else if (c == ';' && group) {
      // The end of a group ("Team: a@x.org, b@y.org;") stays.
      group = false;
      pieces.emplace_back();
    } else if (c == ',' || c == ';') {
      pieces.back().pop_back();
      pieces.emplace_back();
    }
  }
  std::string out;
  for (const auto& piece : pieces) {
    const auto kept = app::trimBlanks(piece);
    if (kept.empty()) continue;
    if (!out.empty()) out += ", ";
    out.append(kept);
  }
  return out;
}

}  // namespace recipients

namespace {

constexpr double kFontSize = 13;
constexpr double kRowPadding = 9;
constexpr double kChipGap = 8;
constexpr double kForgetSize = 16;
// The list hangs this far below the field's top edge.
constexpr int kListOffset = 30;

}  // namespace

// The event filter sits on the line edit for its keys and focus, and on the field itself for its
// moves and resizes.
RecipientField::RecipientField(app::AppModel& model, app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  edit_ = new QLineEdit(this);
  edit_->setFrame(false);
  edit_->setFont(uiFont(kFontSize));
  edit_->installEventFilter(this);
  row->addWidget(edit_);
  installEventFilter(this);
  // textEdited, unlike textChanged, is not emitted by the line edit's setText(), so text written
  // from the draft does not come back out as a change.
  connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) { edited(text); });
  connections_.push_back(theme_.onRedraw([this] { restyle(); }));
  restyle();
}

// The list is a child of the window, not of the field, and holds a reference to the field, so it
// must not outlive it. If the window deleted the list first, the QPointer is null and the delete
// does nothing.
RecipientField::~RecipientField() { delete list_.data(); }

QString RecipientField::text() const { return edit_->text(); }

void RecipientField::setText(const QString& text) {
  // Writing back the text the field already holds leaves the cursor, the selected row and a list
  // hidden by Escape as they are.
  if (text == edit_->text()) return;
  edit_->setText(text);
  // Addresses from the draft (a reply's) show their beginning, not their end where the line edit
  // leaves the cursor; a field the person is typing in keeps its cursor.
  if (!edit_->hasFocus()) edit_->setCursorPosition(0);
  dismissed_ = false;
  refresh();
}

void RecipientField::restyle() {
  edit_->setStyleSheet(QString("QLineEdit { background: transparent; border: none; color: %1; }")
                           .arg(tokenColor(theme_, &app::ThemeTokens::text).name()));
  // The list looks up its colours each time it paints, so a repaint is enough.
  if (list_) list_->update();
}

void RecipientField::edited(const QString& text) {
  // Text dropped or pasted from a menu may bring line breaks; the field is one line.
  if (text.contains('\n') || text.contains('\r')) {
    // This setText() does not emit textEdited, so edited() is not entered again; the signal below
    // reads the rewritten text from the line edit, not the argument.
    edit_->setText(QString::fromStdString(recipients::pasted(text.toStdString())));
  }
  dismissed_ = false;
  Q_EMIT changed(edit_->text());
  refresh();
}

std::string RecipientField::recipientsText() const {
  std::string own = edit_->text().toStdString();
  const auto& draft = model_.composer().compose().get();
  if (!draft) return own;
  const std::string& to = slot_ == Slot::to ? own : draft->to;
  const std::string& cc = slot_ == Slot::cc ? own : draft->cc;
  const std::string& bcc = slot_ == Slot::bcc ? own : draft->bcc;
  return to + ", " + cc + ", " + bcc;
}

// Asks the core only while the field is active and an entry has been begun; otherwise it empties
// the suggestions. Both ways end in showList(), which shows or hides the widget to match.
void RecipientField::refresh() {
  const std::string typed = recipients::typed(edit_->text().toStdString());
  if (active_ && !typed.empty()) {
    const auto& draft = model_.composer().compose().get();
    const std::optional<int64_t> account = draft ? draft->accountId : std::nullopt;
    try {
      suggestions_ = model_.core().suggestAddresses(typed, account, recipientsText());
    } catch (const std::exception& caught) {
      app::logFailure("suggestAddresses", caught);
      // No list is the whole answer to a failing call.
      suggestions_.clear();
    }
    // A new set of suggestions starts at its first row, as the old index may point at another
    // person or past the end.
    selected_ = 0;
  } else {
    suggestions_.clear();
  }
  showList();
}

bool RecipientField::listVisible() const { return active_ && !dismissed_ && !suggestions_.empty(); }

bool RecipientField::move(int step) {
  if (!listVisible()) return false;
  const int n = static_cast<int>(suggestions_.size());
  // In C++ the remainder of a negative number is negative, hence the added n: Up from row 0 of 3
  // gives -1 % 3 = -1, then 2, the last row.
  selected_ = ((selected_ + step) % n + n) % n;
  showList();
  return true;
}

bool RecipientField::take() {
  if (!listVisible()) return false;
  if (selected_ < 0 || selected_ >= static_cast<int>(suggestions_.size())) return false;
  accept(suggestions_[static_cast<std::size_t>(selected_)]);
  return true;
}

// Writes the text, then fetches again; the new text ends in an empty entry, so the list closes.
void RecipientField::accept(const client::PersonInfo& person) {
  const auto text =
      QString::fromStdString(recipients::accepted(edit_->text().toStdString(), person));
  // The person may be an element of this vector, as when take() calls, so the new text has to be
  // built before the vector is cleared.
  suggestions_.clear();
  edit_->setText(text);
  edit_->setCursorPosition(static_cast<int>(text.size()));
  dismissed_ = false;
  Q_EMIT changed(text);
  refresh();
}

void RecipientField::forget(const std::string& address) {
  try {
    model_.core().forgetAddress(address);
  } catch (const std::exception& caught) {
    app::logFailure("forgetAddress", caught);
    // The list is fetched again either way.
  }
  refresh();
}

// Called on focus changes. Losing the focus empties the suggestions and getting it back fetches
// them again, but a list hidden by Escape stays hidden because dismissed_ is left alone.
void RecipientField::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  refresh();
}

// Returns false for a key the list does not use at the moment, which then goes on to the line
// edit; with no list, Return and Tab keep their usual meaning.
bool RecipientField::handleKey(int key) {
  switch (key) {
    case Qt::Key_Down:
      return move(+1);
    case Qt::Key_Up:
      return move(-1);
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Tab:
      return take();
    case Qt::Key_Escape:
      if (!listVisible()) return false;
      // Hides the list but keeps its suggestions; a later edit, a new text or an accepted person
      // clears the flag.
      dismissed_ = true;
      showList();
      return true;
    default:
      return false;
  }
}

bool RecipientField::eventFilter(QObject* watched, QEvent* event) {
  // The list belongs to the window, so the field's layout does not carry it along; it is placed
  // again when the field moves or changes size.
  if (watched == this && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
    placeList();
  }
  if (watched != edit_) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::FocusIn:
      // Focus events are only noted here; they go on to the line edit, which needs them for its
      // cursor.
      setActive(true);
      break;
    case QEvent::FocusOut:
      setActive(false);
      break;
    case QEvent::ShortcutOverride: {
      // The list's keys are the field's while it shows, whatever shortcuts the window has.
      auto* key = static_cast<QKeyEvent*>(event);
      const int k = key->key();
      const bool listKey = k == Qt::Key_Down || k == Qt::Key_Up || k == Qt::Key_Return ||
                           k == Qt::Key_Enter || k == Qt::Key_Tab || k == Qt::Key_Escape;
      if (listKey && key->modifiers() == Qt::NoModifier && listVisible()) {
        // Accepting a ShortcutOverride makes Qt deliver the key as an ordinary KeyPress, handled
        // below, instead of triggering a shortcut.
        event->accept();
        return true;
      }
      break;
    }
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      // The keypad's Enter carries KeypadModifier; with that masked off it takes a suggestion as
      // Return does, while Shift or Ctrl with a list key is left to the line edit.
      const auto mods = key->modifiers() & ~Qt::KeypadModifier;
      if (mods == Qt::NoModifier && handleKey(key->key())) {
        event->accept();
        return true;
      }
      if (key->matches(QKeySequence::Paste)) {
        // Pasted lists keep their entries apart when they came one per line.
        edit_->insert(QString::fromStdString(
            recipients::pasted(QGuiApplication::clipboard()->text().toStdString())));
        edited(edit_->text());
        event->accept();
        return true;
      }
      break;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void RecipientField::showList() {
  if (!listVisible()) {
    if (list_) list_->hide();
    return;
  }
  // Created when first needed, by which time the field sits in its window. If the field has since
  // moved to another window the list follows; setParent() hides a widget, so show() has to come
  // after it.
  QWidget* top = window();
  if (!list_) {
    list_ = new SuggestionList(*this, theme_, top);
  } else if (list_->parentWidget() != top) {
    list_->setParent(top);
  }
  list_->fit();
  placeList();
  list_->show();
  list_->raise();
  // Moving the selection changes neither size nor place, so the repaint is asked for explicitly.
  list_->update();
}

void RecipientField::placeList() {
  // showList() places the list before showing it, so a list that is still hidden but about to
  // appear must pass this test too.
  if (!list_ || (!list_->isVisible() && !listVisible())) return;
  const QPoint corner = mapTo(window(), QPoint(0, kListOffset));
  // Shifts the widget by its shadow margins, so that the panel's left edge, not the shadow's,
  // lines up with the field.
  list_->move(corner - QPoint(SuggestionList::kShadowSide, SuggestionList::kShadowTop));
}

// ---- The list.

SuggestionList::SuggestionList(RecipientField& field, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), field_(field), theme_(theme) {
  // If a click moved the focus here, the field would turn inactive and drop its suggestions before
  // the click could take one.
  setFocusPolicy(Qt::NoFocus);
  // Without tracking, move events come only while a button is held, and rows would not highlight
  // under the pointer.
  setMouseTracking(true);
  setAttribute(Qt::WA_NoSystemBackground);
}

// Sizes the widget to its rows plus insets and shadow: three rows give 3 * 30 + 10 + 8 + 24 = 132
// high and 380 + 32 = 412 wide. A hovered index beyond a shortened list is dropped.
void SuggestionList::fit() {
  const auto rows = static_cast<double>(field_.suggestions().size());
  if (hovered_ >= static_cast<int>(rows)) hovered_ = -1;
  resize(static_cast<int>(kWidth) + 2 * kShadowSide,
         static_cast<int>(rows * kRowHeight + 2 * kInset) + kShadowTop + kShadowBottom);
}

QRectF SuggestionList::rowRect(int index) const {
  // Row 1 starts at x = 16 + 5 = 21 and y = 8 + 5 + 30 = 43, and is 370 wide. Painting, hit tests
  // and the × all use this one rectangle.
  return QRectF(kShadowSide + kInset, kShadowTop + kInset + index * kRowHeight, kWidth - 2 * kInset,
                kRowHeight);
}

QRectF SuggestionList::forgetRect(int index) const {
  const QRectF row = rowRect(index);
  return QRectF(row.right() - kRowPadding - kForgetSize, row.center().y() - kForgetSize / 2,
                kForgetSize, kForgetSize);
}

int SuggestionList::rowAt(QPointF point) const {
  for (int i = 0; i < static_cast<int>(field_.suggestions().size()); ++i) {
    // QRectF counts its edges as inside, so a point on the line shared by two rows belongs to the
    // upper one.
    if (rowRect(i).contains(point)) return i;
  }
  return -1;
}

bool SuggestionList::showsForget(int index) const {
  return index == hovered_ || index == field_.selected();
}

void SuggestionList::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const auto& people = field_.suggestions();
  const QRectF panel(kShadowSide, kShadowTop, kWidth,
                     static_cast<double>(people.size()) * kRowHeight + 2 * kInset);
  paintPanel(painter, panel, 10, tokenColor(theme_, &app::ThemeTokens::raise), 0.18, 14, 6);
  painter.setPen(QPen(tokenColor(theme_, &app::ThemeTokens::line), 1));
  // Half a pixel inward, a one-pixel pen covers whole pixels along the panel's edge; the corner
  // radius shrinks by the same half.
  painter.drawPath(continuousRect(panel.adjusted(0.5, 0.5, -0.5, -0.5), 9.5));

  const QFont font = uiFont(kFontSize);
  const QFontMetricsF metrics(font);
  painter.setFont(font);
  for (int i = 0; i < static_cast<int>(people.size()); ++i) {
    const auto& person = people[static_cast<std::size_t>(i)];
    const QRectF row = rowRect(i);
    if (i == field_.selected() || i == hovered_) {
      painter.fillPath(continuousRect(row, 6),
                       tokenColor(theme_, i == field_.selected() ? &app::ThemeTokens::fill
                                                                 : &app::ThemeTokens::hover));
    }
    // The name keeps its room; the address gives way first.
    double room = row.width() - 2 * kRowPadding - kChipGap;
    // Keeps text from running under the ×: a row has 370 - 18 - 8 = 344 for text, or 320 with the
    // × showing.
    if (showsForget(i)) room -= kForgetSize + kChipGap;
    const QString name = QString::fromStdString(person.name);
    const QString address = QString::fromStdString(person.address);
    double x = row.left() + kRowPadding;
    if (!name.isEmpty()) {
      const QString shown = metrics.elidedText(name, Qt::ElideRight, room);
      const double width = metrics.horizontalAdvance(shown);
      painter.setPen(tokenColor(theme_, &app::ThemeTokens::text));
      painter.drawText(QRectF(x, row.top(), width + 1, row.height()), Qt::AlignVCenter, shown);
      x += width + kChipGap;
      // What the name leaves goes to the address. After a name cut to the full room this is
      // negative, and the address is not drawn.
      room -= width + kChipGap;
    }
    if (room > 0) {
      const QString shown = metrics.elidedText(address, Qt::ElideRight, room);
      painter.setPen(tokenColor(theme_, &app::ThemeTokens::text3));
      painter.drawText(QRectF(x, row.top(), room + 1, row.height()), Qt::AlignVCenter, shown);
    }
    if (showsForget(i)) {
      const QPointF c = forgetRect(i).center();
      constexpr double arm = 3.2;
      painter.setPen(
          QPen(tokenColor(theme_, &app::ThemeTokens::text3), 1.5, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(c + QPointF(-arm, -arm), c + QPointF(arm, arm));
      painter.drawLine(c + QPointF(-arm, arm), c + QPointF(arm, -arm));
    }
  }
}

void SuggestionList::mouseMoveEvent(QMouseEvent* event) {
  const int row = rowAt(event->position());
  // Repaints only when the pointer enters another row, not on each move within one.
  if (row != hovered_) {
    hovered_ = row;
    update();
  }
}

void SuggestionList::leaveEvent(QEvent*) {
  hovered_ = -1;
  update();
}

void SuggestionList::mousePressEvent(QMouseEvent* event) {
  const int row = rowAt(event->position());
  if (row < 0 || event->button() != Qt::LeftButton) {
    // An ignored press goes on to the parent widget, so clicks on the shadow margin are not
    // swallowed.
    event->ignore();
    return;
  }
  // A copy, because both forget() and accept() replace the vector the person comes from while they
  // run.
  const auto person = field_.suggestions()[static_cast<std::size_t>(row)];
  // Tested before the row is taken, since the × lies inside it. The margin of 4 makes the 16-pixel
  // mark a 24-pixel target.
  if (showsForget(row) && forgetRect(row).adjusted(-4, -4, 4, 4).contains(event->position())) {
    field_.forget(person.address);
    return;
  }
  hovered_ = -1;
  field_.accept(person);
}

bool SuggestionList::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const int row = rowAt(help->pos());
    // The tip belongs to the × alone, without the wider margin that clicks get; elsewhere on the
    // list an open tip is closed.
    if (row >= 0 && showsForget(row) && forgetRect(row).contains(help->pos())) {
      const auto& address = field_.suggestions()[static_cast<std::size_t>(row)].address;
      QToolTip::showText(help->globalPos(),
                         plainTip(QString::fromStdString("Don't suggest " + address +
                                                         " until you write to it again")),
                         this);
    } else {
      QToolTip::hideText();
    }
    return true;
  }
  return QWidget::event(event);
}

}  // namespace vorel::views
