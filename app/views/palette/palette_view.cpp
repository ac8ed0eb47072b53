/*
 * Shows the palette as a shadowed panel over its parent: a text field, a scrolling list of rows
 * and a strip of key hints. The model's palette mode drives it: opened() builds an app::Palette
 * when a mode is set and drops it when the mode goes or changes. items_ holds the rows last taken
 * from that Palette, and painting, hit testing and the row buttons all read it, so refresh() must
 * run after a change to the rows. Keys, pointer and buttons act on the Palette's selection and
 * then on choose(), which may close the palette and destroy the Palette. In the themes mode the
 * highlighted row is also previewed through the theme store, and closing ends that preview.
 */
#include "app/views/palette/palette_view.h"

#include "app/views/compose/compose_view.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/state/calendar/calendar_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/theme/theme.h"
#include "app/views/kit/drawn_button.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"

namespace vorel::views {

namespace {

// The shadow's blur of 32 plus its drop of 16 makes 48; less would cut the shadow off at the
// view's lower edge.
constexpr int kShadowMargin = 48;  // room for the shadow's blur and its drop
constexpr int kHeaderHeight = 52;
constexpr int kFooterHeight = 36;
// Space above the first row and below the last. Each conversion between a y position and a row
// index has to account for it.
constexpr int kListPadding = 8;
constexpr int kBottomGap = 24;  // kept free below the panel in a short window

// What the header shows for a mode. With subject set, the header also names the conversation under
// the list's cursor.
struct ModeLook {
  const char* icon;
  const char* placeholder;
  bool subject;
};

ModeLook look(app::PaletteMode mode) {
  switch (mode) {
    case app::PaletteMode::commands:
      return {"magnifyingglass", "Type a command, mailbox or section", false};
    case app::PaletteMode::snooze:
      return {"clock", "Snooze until… tomorrow 9am, mon, in 2h", true};
    case app::PaletteMode::sendLater:
      return {"paperplane", "Send at… tomorrow 9am, mon 8:30, in 2h", false};
    case app::PaletteMode::remind:
      return {"bell", "Remind me if no reply… in 3 days, fri, next week", false};
    case app::PaletteMode::snippets:
      return {"text.badge.plus", "Insert a snippet", false};
    case app::PaletteMode::move:
      return {"magnifyingglass", "Move to folder", true};
    case app::PaletteMode::label:
      return {"tag", "Add or remove a label", true};
    case app::PaletteMode::themes:
      return {"paintpalette", "Choose a theme", false};
  }
  return {"magnifyingglass", "", false};
}

// Tells an empty collection from a search without hits: with nothing typed, snippets and labels
// say where to make some. The three time modes give the same examples either way.
QString emptyText(app::PaletteMode mode, bool fieldEmpty) {
  switch (mode) {
    case app::PaletteMode::snooze:
    case app::PaletteMode::sendLater:
    case app::PaletteMode::remind:
      return "Try “tomorrow”, “mon 9am” or “in 3 days”";
    case app::PaletteMode::snippets:
      return fieldEmpty ? "No snippets yet. Add them in Settings › Snippets." : "Nothing matches";
    case app::PaletteMode::label:
      return fieldEmpty ? "This account has no labels yet. Make them in Gmail." : "Nothing matches";
    default:
      return "Nothing matches";
  }
}

// A widget drawn by a function: the strips of the panel.
class Painted final : public QWidget {
 public:
  // The function runs at each paint with the widget's own rectangle, so it picks up the theme
  // colours of that moment.
  Painted(std::function<void(QPainter&, const QRect&)> draw, QWidget* parent)
      : QWidget(parent), draw_(std::move(draw)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    draw_(p, rect());
  }

 private:
  std::function<void(QPainter&, const QRect&)> draw_;
};

}  // namespace

// The theme store as the palette's theme rows need it.
class PaletteView::Themes final : public app::PaletteThemes {
 public:
  explicit Themes(app::ThemeStore& store) : store_(store) {}

  std::vector<Theme> all() const override {
    std::vector<Theme> out;
    for (const auto& palette : app::ThemePalette::all()) {
      out.push_back({palette.id, palette.name, palette.mode == app::ThemeMode::dark});
    }
    return out;
  }
  bool pinned() const override { return store_.choice->always.has_value(); }
  // Clears the fixed theme alone and leaves the light and dark picks as they were; their names are
  // returned. The choice is edited as a copy and set whole before it is committed.
  std::pair<std::string, std::string> matchSystem() override {
    app::ThemeChoice choice = store_.choice.get();
    choice.always.reset();
    store_.choice.set(choice);
    store_.commit();
    return {choice.light.name, choice.dark.name};
  }
  // An id that names no theme gives false and leaves the store untouched.
  bool pick(const std::string& id) override {
    const auto palette = app::ThemePalette::named(id);
    return palette && store_.pick(*palette);
  }

 private:
  app::ThemeStore& store_;
};

// The rows, painted: one 36-pt row per item, the highlighted one filled, with its arrowhead.
class PaletteRows final : public QWidget {
 public:
  // Without tracking, move events would come only while a button is held, and hovering could not
  // move the highlight.
  explicit PaletteRows(PaletteView& view) : QWidget(&view), view_(view) { setMouseTracking(true); }

  // The empty list is one line of text plus the 20 pt that paintEvent() keeps above and below it.
  // Otherwise, with 36-pt rows, five rows take 5 * 36 + 2 * 8 = 196.
  int contentHeight() const {
    if (view_.items_.empty()) {
      return static_cast<int>(std::ceil(QFontMetricsF(uiFont(13)).height())) + 40;
    }
    return static_cast<int>(view_.items_.size()) * PaletteView::kRowHeight + 2 * kListPadding;
  }
  // Maps a point in this widget to a row, or -1 in the padding or past the last row. With 36-pt
  // rows, y = 50 gives (50 - 8) / 36 = 1, the second row. The test for negative values is needed
  // because integer division rounds towards zero: y = 3 would otherwise give row 0.
  int indexAt(QPoint at) const {
    const int y = at.y() - kListPadding;
    if (y < 0) return -1;
    const int index = y / PaletteView::kRowHeight;
    return index < static_cast<int>(view_.items_.size()) ? index : -1;
  }
  // The last pointer position seen, in screen coordinates; opened() sets it so that the first move
  // event can be compared with it.
  std::optional<QPoint> pointer;

  // One button per row for assistive technology, named by the row's title and described by its
  // detail; pressing one runs the row as a click would. The buttons are kept and reused, since
  // the press of one may be what rebuilds the list.
  void rebuildButtons() {
    const auto& items = view_.items_;
    while (buttons_.size() < items.size()) {
      auto* button = new DrawnButton(QString(), this);
      // Buttons are only ever appended, so a button's position in buttons_ stays its row index.
      // The handler looks the row up when pressed, which keeps a reused button right for the
      // current items.
      const int index = static_cast<int>(buttons_.size());
      QObject::connect(button, &QAbstractButton::clicked, this, [this, index] {
        if (!view_.palette_ || index >= static_cast<int>(view_.items_.size())) return;
        view_.palette_->setSelected(index);
        view_.choose();
      });
      buttons_.push_back(button);
    }
    // Buttons beyond the current rows stay allocated but are hidden and lose their names. After a
    // list of ten shrinks to four, the last six wait for the next longer list.
    for (size_t i = 0; i < buttons_.size(); ++i) {
      DrawnButton* button = buttons_[i];
      const bool used = i < items.size();
      button->setAccessibleName(used ? QString::fromStdString(items[i].title) : QString());
      button->setAccessibleDescription(used ? QString::fromStdString(items[i].detail) : QString());
      button->setVisible(used);
    }
    placeButtons();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    placeButtons();
  }

  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const app::ThemeStore& theme = view_.theme_;
    const auto& items = view_.items_;
    if (items.empty()) {
      p.setFont(uiFont(13));
      p.setPen(tokenColor(theme, &app::ThemeTokens::text3));
      p.drawText(rect().adjusted(20, 20, -20, -20), Qt::AlignCenter,
                 emptyText(view_.palette_ ? view_.palette_->mode() : app::PaletteMode::commands,
                           view_.field_->text().isEmpty()));
      return;
    }
    const int selected = view_.palette_ ? view_.palette_->selected() : -1;
    // Paints just the rows that touch the exposed area. With 36-pt rows, an area from y = 100 to
    // 150 gives first = 92 / 36 = 2 and last = 142 / 36 = 3.
    const int first = std::max(0, (event->rect().top() - kListPadding) / PaletteView::kRowHeight);
    const int last = std::min(static_cast<int>(items.size()) - 1,
                              (event->rect().bottom() - kListPadding) / PaletteView::kRowHeight);
    for (int i = first; i <= last; ++i) {
      const QRectF row(8, kListPadding + i * PaletteView::kRowHeight, width() - 16,
                       PaletteView::kRowHeight);
      paintRow(p, row, items[static_cast<size_t>(i)], i == selected);
    }
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    // Screen coordinates, because scrolling shifts positions within this widget even when the
    // pointer rests.
    const QPoint at = event->globalPosition().toPoint();
    // The list moving under a resting pointer is no choice of the user's.
    if (pointer && *pointer == at) return;
    pointer = at;
    const int index = indexAt(event->position().toPoint());
    // Passes true so that highlight() does not scroll, which would move the rows under the
    // pointer.
    if (index >= 0 && view_.palette_ && index != view_.palette_->selected()) {
      view_.highlight(index, true);
    }
  }

  void mousePressEvent(QMouseEvent* event) override {
    const int index = indexAt(event->position().toPoint());
    if (index < 0 || !view_.palette_ || event->button() != Qt::LeftButton) return;
    // choose() runs the selected row, so the pressed one is selected first. Nothing may use the
    // Palette after choose(), which can destroy it.
    view_.palette_->setSelected(index);
    view_.choose();
  }

 private:
  // Lays the row out from both ends: marks at the right end move right inwards, the leading mark
  // moves x outwards, and the texts share what lies between. The marks must therefore come first,
  // or the title would be elided to the wrong width.
  void paintRow(QPainter& p, const QRectF& row, const app::PaletteItem& item, bool on) {
    const app::ThemeStore& theme = view_.theme_;
    const double mid = row.center().y();
    if (on) {
      p.setPen(Qt::NoPen);
      p.setBrush(standOut(theme, &app::ThemeTokens::raise, &app::ThemeTokens::fill,
                          &app::ThemeTokens::kbd));
      p.drawRoundedRect(row, 8, 8);
      // The triangle starts 9 pt left of the highlight, in the list's margin.
      QPainterPath arrow;
      arrow.moveTo(row.left() - 9, mid - 4);
      arrow.lineTo(row.left() - 2.5, mid);
      arrow.lineTo(row.left() - 9, mid + 4);
      arrow.closeSubpath();
      p.fillPath(arrow, tokenColor(theme, &app::ThemeTokens::accent));
    }
    double x = row.left() + 10;
    double right = row.right() - 10;

    // The marks at the right end, right to left: key caps, check mark, theme role.
    if (item.keys) {
      std::vector<std::string> pieces;
      size_t start = 0;
      const std::string& keys = *item.keys;
      // Splits the keys at spaces and skips empty pieces, so "g i" gives the two pieces "G" and
      // "I" and a doubled space adds no blank cap. The loop ends at the piece with no space after
      // it.
      while (start <= keys.size()) {
        const size_t space = keys.find(' ', start);
        const std::string piece =
            keys.substr(start, space == std::string::npos ? std::string::npos : space - start);
        if (!piece.empty()) {
          pieces.push_back(capText(QString::fromStdString(piece).toUpper().toStdString()));
        }
        if (space == std::string::npos) break;
        start = space + 1;
      }
      // Goes backwards because right moves leftwards; the caps then read in their written order.
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        const app::KeyCapLook cap = app::keyCap(*it, on);
        const QSizeF size = keyCapSize(cap);
        right -= size.width();
        paintKeyCap(p, QPointF(right, mid - size.height() / 2), cap, theme);
        right -= 3;
      }
      // The loop has already left 3 after the leftmost cap, so this brings the gap before the next
      // mark to 12.
      right -= 12 - 3;
    }
    if (item.checked) {
      right -= 14;
      paintSymbol(p, QRectF(right, mid - 7, 14, 14), "checkmark",
                  tokenColor(theme, &app::ThemeTokens::text2));
      right -= 12;
    }
    std::optional<app::ThemePalette> palette;
    // An id that names no theme leaves palette empty, and the row then gets its icon and no role.
    if (item.theme) palette = app::ThemePalette::named(*item.theme);
    if (palette) {
      // A theme that has no part in the current choice gets no role text and no mark.
      if (const auto use = theme.choice->use(*palette)) {
        const QString role = *use == app::ThemeChoice::Use::light  ? "Light mode"
                             : *use == app::ThemeChoice::Use::dark ? "Dark mode"
                                                                   : "Always";
        const QFont font = uiFont(11.5);
        const double width = QFontMetricsF(font).horizontalAdvance(role);
        right -= width;
        p.setFont(font);
        p.setPen(tokenColor(theme, &app::ThemeTokens::text3));
        p.drawText(QRectF(right, row.top(), width + 1, row.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, role);
        // Steps over a gap of 4 and the check mark's own 12, so that the mark stands left of the
        // role text.
        right -= 4 + 12;
        paintSymbol(p, QRectF(right, mid - 6, 12, 12), "checkmark",
                    tokenColor(theme, &app::ThemeTokens::text3));
        right -= 12;
      }
    }

    // Leading mark: the theme's swatch, else the row's icon.
    if (palette) {
      paintSwatch(p, QRectF(x, row.top(), 18, row.height()), app::themeSwatch(*palette), theme);
    } else {
      paintSymbol(p, QRectF(x + 1, mid - 8, 16, 16), item.icon,
                  tokenColor(theme, &app::ThemeTokens::text3));
    }
    x += 18 + 12;

    const QFont titleFont = uiFont(13);
    const QFontMetricsF titleMetrics(titleFont);
    const QString title = QString::fromStdString(item.title);
    // The marks can take up so much room that right falls short of x; the width given to the
    // elision must not go negative.
    const QString shownTitle =
        titleMetrics.elidedText(title, Qt::ElideRight, std::max(0.0, right - x));
    p.setFont(titleFont);
    p.setPen(tokenColor(theme, &app::ThemeTokens::text));
    p.drawText(QRectF(x, row.top(), right - x, row.height()), Qt::AlignLeft | Qt::AlignVCenter,
               shownTitle);
    // The detail follows the title as shown, not the full one. With the row starting at 8, x is 48
    // here, so a title 100 wide puts the detail at 48 + 100 + 12 = 160. A title that fills the row
    // leaves no room, and the detail is dropped.
    x += titleMetrics.horizontalAdvance(shownTitle) + 12;
    if (!item.detail.empty() && x < right) {
      const QFont detailFont = uiFont(12);
      const QString detail =
          QFontMetricsF(detailFont)
              .elidedText(QString::fromStdString(item.detail), Qt::ElideRight, right - x);
      p.setFont(detailFont);
      p.setPen(tokenColor(theme, &app::ThemeTokens::text3));
      p.drawText(QRectF(x, row.top(), right - x, row.height()), Qt::AlignLeft | Qt::AlignVCenter,
                 detail);
    }
  }

  // Must place the buttons by the same sums as paintEvent() uses for the rows, or a button would
  // cover a different row from the one it names. Runs on resize as well, since the width follows
  // the scroll area.
  void placeButtons() {
    for (size_t i = 0; i < buttons_.size(); ++i) {
      buttons_[i]->setGeometry(8, kListPadding + static_cast<int>(i) * PaletteView::kRowHeight,
                               std::max(0, width() - 16), PaletteView::kRowHeight);
    }
  }

  PaletteView& view_;
  std::vector<DrawnButton*> buttons_;
};

PaletteView::PaletteView(app::AppModel& model, app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme), themes_(std::make_unique<Themes>(theme)) {
  // The panel paints its background and both dividing lines itself; the header, list and footer
  // lie on top of it as children. The lines are placed from the same height constants as the
  // layout.
  panel_ = new Painted(
      [this](QPainter& p, const QRect& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(tokenColor(theme_, &app::ThemeTokens::raise));
        p.drawRoundedRect(QRectF(r), 14, 14);
        const QColor line = tokenColor(theme_, &app::ThemeTokens::line2);
        p.fillRect(QRectF(0, kHeaderHeight - 1, r.width(), 1), line);
        p.fillRect(QRectF(0, r.height() - kFooterHeight, r.width(), 1), line);
      },
      this);
  panel_->setObjectName("palette-panel");
  auto* shadow = new QGraphicsDropShadowEffect(panel_);
  shadow->setBlurRadius(32);
  shadow->setOffset(0, 16);
  shadow->setColor(QColor(0, 0, 0, 115));
  panel_->setGraphicsEffect(shadow);

  auto* column = new QVBoxLayout(panel_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget(panel_);
  header->setFixedHeight(kHeaderHeight);
  auto* headerRow = new QHBoxLayout(header);
  // The bottom margin of 1 keeps the header's contents off the dividing line, which is painted on
  // the header's last unit of height.
  headerRow->setContentsMargins(18, 0, 18, 1);
  headerRow->setSpacing(12);
  icon_ = new QLabel(header);
  icon_->setFixedSize(18, 18);
  field_ = new QLineEdit(header);
  field_->setFrame(false);
  field_->setFont(uiFont(16));
  field_->setAttribute(Qt::WA_MacShowFocusRect, false);
  // The field has the keyboard while the palette is open, so eventFilter() must see its keys first
  // to use the arrows, Return and Escape for the list.
  field_->installEventFilter(this);
  subject_ = new QLabel(header);
  subject_->setTextFormat(Qt::PlainText);
  subject_->setFont(uiFont(11.5));
  subject_->setMaximumWidth(180);
  headerRow->addWidget(icon_);
  headerRow->addWidget(field_, 1);
  headerRow->addWidget(subject_);
  column->addWidget(header);

  scroll_ = new QScrollArea(panel_);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(true);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setAutoFillBackground(false);
  rows_ = new PaletteRows(*this);
  scroll_->setWidget(rows_);
  // Has to come after setWidget(), which turns the background fill on; a filled background would
  // hide the panel's own colour.
  rows_->setAutoFillBackground(false);
  column->addWidget(scroll_);

  footer_ = new Painted(
      [this](QPainter& p, const QRect& r) {
        const QFont font = uiFont(11.5);
        const QColor text3 = tokenColor(theme_, &app::ThemeTokens::text3);
        double x = 18;
        const double mid = r.height() / 2.0 + 0.5;
        // Paints a run of key caps and then their word, moving x on past both, so the calls below
        // must stand in reading order.
        auto group = [&](std::initializer_list<const char*> caps, const QString& word) {
          for (const char* key : caps) {
            const app::KeyCapLook cap = app::keyCap(key, false);
            const QSizeF size = keyCapSize(cap);
            paintKeyCap(p, QPointF(x, mid - size.height() / 2), cap, theme_);
            x += size.width() + 5;
          }
          const double width = QFontMetricsF(font).horizontalAdvance(word);
          p.setFont(font);
          p.setPen(text3);
          p.drawText(QRectF(x, 0, width + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter, word);
          x += width + 16;
        };
        group({"↑", "↓"}, "select");
        group({"↩"}, "run");
        group({"esc"}, "close");
      },
      panel_);
  footer_->setFixedHeight(kFooterHeight);
  column->addWidget(footer_);

  // textEdited comes from the user's typing alone, so the clear() in opened() does not reach the
  // Palette. refresh() goes before highlighted(), which looks the selection up in items_.
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (!palette_) return;
    palette_->setText(text.toStdString());
    refresh();
    highlighted();
  });

  // Lets eventFilter() see the parent's resizes, since no layout places this view.
  if (parent) parent->installEventFilter(this);
  paletteConnection_ = model_.palette.observe([this] { opened(); });
  // What the rows are built from: while the palette is open a change of it builds them again,
  // so that Return runs the row on screen.
  auto& list = model_.list();
  for (platform::Signal* change :
       {&list.cursorRow.changed(), &list.selectedThreadID.changed(),
        &list.selectedThreads.changed(), &list.source().changed(), &list.accounts.changed(),
        &list.sections.changed(), &model_.composer().compose().changed(), &model_.mode().changed(),
        &model_.showsDayPanel().changed(), &model_.calendar().nextMeeting.changed(),
        &model_.reader().openThread.changed()})
    modelConnections_.push_back(change->connect([this] { modelChanged(); }));
  redrawConnection_ = theme_.onRedraw([this] { recolour(); });
  recolour();
  hide();
  // The model may already have a mode set by now, so the view is brought in line with it once.
  opened();
}

// These two connections go first so that a change set off by endPreview() does not call back into
// a view being destroyed. Without endPreview(), a theme that was merely highlighted would stay on
// after the palette is gone.
PaletteView::~PaletteView() {
  paletteConnection_.reset();
  redrawConnection_.reset();
  if (palette_ && palette_->mode() == app::PaletteMode::themes) theme_.endPreview();
}

// Applies the theme's colours to the parts that keep their own copy, namely palettes, the icon's
// pixmap and the scroll bar, and repaints the rest. Runs on theme redraws and again from opened(),
// because the icon also depends on the mode.
void PaletteView::recolour() {
  QPalette colours = field_->palette();
  colours.setColor(QPalette::Base, Qt::transparent);
  colours.setColor(QPalette::Text, tokenColor(theme_, &app::ThemeTokens::text));
  colours.setColor(QPalette::PlaceholderText, tokenColor(theme_, &app::ThemeTokens::text3));
  colours.setColor(QPalette::Highlight, tokenColor(theme_, &app::ThemeTokens::accent, 0.35));
  colours.setColor(QPalette::HighlightedText, tokenColor(theme_, &app::ThemeTokens::text));
  field_->setPalette(colours);
  QPalette label = subject_->palette();
  label.setColor(QPalette::WindowText, tokenColor(theme_, &app::ThemeTokens::text3));
  subject_->setPalette(label);
  if (palette_) {
    const qreal ratio = devicePixelRatioF();
    // The pixmap has device pixels while the painting uses logical units: at a ratio of 2 it is 36
    // by 36 pixels, still drawn as 18 by 18.
    QPixmap pixmap(QSize(18, 18) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    paintSymbol(p, QRectF(1.5, 1.5, 15, 15), look(palette_->mode()).icon,
                tokenColor(theme_, &app::ThemeTokens::text3));
    // The painter must let go of the pixmap before the label takes it.
    p.end();
    icon_->setPixmap(pixmap);
  }
  styleScrollBar(*scroll_->verticalScrollBar(), theme_);
  update();
  panel_->update();
  rows_->update();
  footer_->update();
}

// Brings the view in line with the model's palette mode. No mode closes it, the same mode again
// leaves it alone, and a different mode first drops the old Palette and then builds a new one, all
// in one call.
void PaletteView::opened() {
  const auto& mode = model_.palette.get();
  if (palette_ && (!mode || *mode != palette_->mode())) {
    // Has to happen while palette_ still exists, as its mode tells whether a preview may be
    // running.
    if (palette_->mode() == app::PaletteMode::themes) theme_.endPreview();
    // Closing may come from inside the palette's own choose(), which touches nothing after.
    palette_.reset();
    // The rows belonged to the Palette just dropped. Clearing them and hiding their buttons keeps
    // stale entries from being painted or pressed.
    items_.clear();
    rows_->rebuildButtons();
    previewed_.reset();
  }
  if (!mode) {
    hide();
    return;
  }
  if (palette_) return;
  // Only a message being written gets the keyboard back when the palette closes; from anywhere
  // else (the search field, the reader) the message list takes it, as the palette's keys expect.
  const auto inMessage = [](QWidget* w) {
    for (; w; w = w->parentWidget()) {
      if (dynamic_cast<ComposeView*>(w)) return true;
    }
    return false;
  };
  focusBefore_ = nullptr;
  if (QWidget* focused = QApplication::focusWidget();
      focused && !isAncestorOf(focused) && inMessage(focused)) {
    focusBefore_ = focused;
  }
  app::PaletteServices services;
  // A plain pointer: the view keeps ownership of the adapter through themes_.
  services.themes = themes_.get();
  services.insertIntoDraft = insertIntoMessageBody;
  palette_ = std::make_unique<app::Palette>(model_, *mode, std::move(services));
  const ModeLook shown = look(*mode);
  field_->clear();
  field_->setPlaceholderText(QString::fromUtf8(shown.placeholder));
  const auto& cursorRow = model_.list().cursorRow.get();
  // Needs both a mode that acts on a conversation and a row under the cursor; the label is
  // otherwise hidden so that the field gets its space. The text is elided to 180, the label's
  // maximum width.
  if (shown.subject && cursorRow) {
    subject_->setText(
        QFontMetricsF(subject_->font())
            .elidedText(QString::fromStdString(cursorRow->subject), Qt::ElideRight, 180));
    subject_->show();
  } else {
    subject_->clear();
    subject_->hide();
  }
  refresh();
  if (*mode == app::PaletteMode::themes) {
    // The list opens on the theme in use.
    const app::ThemePalette& inUse = theme_.shown();
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].theme && *items_[i].theme == inUse.id) {
        palette_->setSelected(static_cast<int>(i));
        break;
      }
    }
    const int selected = palette_->selected();
    if (selected >= 0 && selected < static_cast<int>(items_.size())) {
      // Records the row in use as already previewed, so highlighted() does nothing until the
      // highlight reaches a different theme.
      previewed_ = items_[static_cast<size_t>(selected)].theme;
    }
    // Aims at the middle of the row: with 36-pt rows, row 4 gives 8 + 4 * 36 + 18 = 170. It must
    // follow refresh(), which scrolls back to the top.
    scroll_->ensureVisible(0, kListPadding + selected * kRowHeight + kRowHeight / 2, 0, kRowHeight);
  }
  // A pointer resting over the list when it opens highlights nothing until it moves.
  rows_->pointer = QCursor::pos();
  // Draws the icon of the new mode, which could not be done before palette_ was set.
  recolour();
  place();
  show();
  raise();
  // Comes after show(), because a hidden widget cannot take the keyboard at once.
  field_->setFocus(Qt::OtherFocusReason);
}

// Hands over the remembered widget at most once and sets no focus itself. The result is null if
// nothing was remembered, or if the widget is now hidden, disabled or inside the palette.
QWidget* PaletteView::takeFocusBack() {
  QWidget* back = std::exchange(focusBefore_, nullptr);
  if (!back || !back->isVisible() || !back->isEnabled() || isAncestorOf(back)) return nullptr;
  return back;
}

// Takes the rows from the Palette again and fits buttons, height and panel to them. It scrolls to
// the top, so a caller that wants to keep the position must restore it afterwards.
void PaletteView::refresh() {
  if (!palette_) return;
  items_ = palette_->items();
  rows_->rebuildButtons();
  // The scroll area resizes its widget to the viewport, so without a minimum height a long list
  // would be squeezed and could not scroll.
  rows_->setMinimumHeight(rows_->contentHeight());
  scroll_->verticalScrollBar()->setValue(0);
  place();
  rows_->update();
}

void PaletteView::modelChanged() {
  // The second test covers the moment when the model has already closed the palette but opened()
  // has not yet dropped it.
  if (!palette_ || !model_.palette.get()) return;
  // The highlight stays on its row where the row is still listed, else at its place.
  const int selected = palette_->selected();
  // The id is saved before refresh() replaces items_, since an index may mean another row
  // afterwards.
  std::optional<std::string> id;
  if (selected >= 0 && selected < static_cast<int>(items_.size())) {
    id = items_[static_cast<size_t>(selected)].id;
  }
  const int scrolled = scroll_->verticalScrollBar()->value();
  refresh();
  scroll_->verticalScrollBar()->setValue(scrolled);
  // If a new row appears above a highlighted row 3, its id is found at 4 and the highlight
  // follows. If the id is gone, the Palette's own selection stands. setSelected() is used instead
  // of highlight() so that the restored scroll position is kept.
  for (size_t i = 0; id && i < items_.size(); ++i) {
    if (items_[i].id == *id) {
      palette_->setSelected(static_cast<int>(i));
      break;
    }
  }
  rows_->update();
}

// The shared path for moving the highlight by key or pointer: it selects the row, repaints and
// then updates the theme preview.
void PaletteView::highlight(int index, bool fromPointer) {
  if (!palette_) return;
  palette_->setSelected(index);
  if (!fromPointer) {
    // A margin of half a row around the row's middle brings the whole row into view. With 36-pt
    // rows, row 2 has its middle at 8 + 72 + 18 = 98, so 80 to 116 must be visible.
    scroll_->ensureVisible(0, kListPadding + index * kRowHeight + kRowHeight / 2, 0,
                           kRowHeight / 2);
  }
  rows_->update();
  highlighted();
}

// Makes the theme preview follow the highlighted row. The model's mode is tested as well as the
// Palette's own, so that a palette already closed in the model does not start a new preview.
void PaletteView::highlighted() {
  if (!palette_ || palette_->mode() != app::PaletteMode::themes ||
      model_.palette.get() != app::PaletteMode::themes) {
    return;
  }
  const int selected = palette_->selected();
  std::optional<std::string> theme;
  if (selected >= 0 && selected < static_cast<int>(items_.size())) {
    theme = items_[static_cast<size_t>(selected)].theme;
  }
  // Typing or a pointer move can leave the highlight on the same theme; the store is then not
  // asked to preview it again.
  if (theme == previewed_) return;
  previewed_ = theme;
  const auto palette = theme ? app::ThemePalette::named(*theme) : std::nullopt;
  if (palette) {
    theme_.startPreview(*palette);
  } else {
    // No row, a row without a theme or an unknown id all go back to the theme really in use.
    theme_.endPreview();
  }
}

void PaletteView::choose() {
  if (!palette_) return;
  // Kept for comparison and never dereferenced, since choose() may destroy the Palette through
  // opened().
  const app::Palette* before = palette_.get();
  palette_->choose();
  // A row that keeps the palette open may have changed what the list shows.
  if (palette_.get() == before) {
    refresh();
    rows_->update();
  }
}

// Serves two watched objects: the parent, whose resize places the panel again but is not consumed,
// and the field, whose list keys are taken. Returning true keeps a key from the field; false lets
// the field edit its text as usual.
bool PaletteView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parent() && event->type() == QEvent::Resize) place();
  if (watched != field_ || event->type() != QEvent::KeyPress || !palette_) {
    return QWidget::eventFilter(watched, event);
  }
  auto* key = static_cast<QKeyEvent*>(event);
  switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      choose();
      return true;
    case Qt::Key_Down:
      palette_->moveDown();
      highlight(palette_->selected(), false);
      return true;
    case Qt::Key_Up:
      palette_->moveUp();
      highlight(palette_->selected(), false);
      return true;
    case Qt::Key_Escape:
      // The Palette may be destroyed by the time this returns, so nothing may touch it afterwards.
      palette_->close();
      return true;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
      // Backspace goes to the Palette first, and the field deletes a character only if the Palette
      // did not use the key. Delete goes straight to the field.
      if (key->key() == Qt::Key_Backspace && palette_->backspace()) return true;
      return false;
    default:
      return false;
  }
}

// Sets the list's height, the panel's size and the view's position over the parent. Runs after the
// rows change and when the parent resizes, since both affect the height.
void PaletteView::place() {
  QWidget* area = parentWidget();
  if (!area || !panel_ || !rows_) return;
  // In a short window the list gives up rows, down to three, so that the panel ends above the
  // area's bottom edge with its corners and shadow.
  const int room = area->height() - kTop - kHeaderHeight - kFooterHeight - kBottomGap;
  // The floor of three rows applies to the room, not to the contents. With 36-pt rows it is 3 * 36
  // + 16 = 124, yet a list of one row is still just 36 + 16 = 52 high.
  const int list = std::min(
      {rows_->contentHeight(), kMaxListHeight, std::max(room, 3 * kRowHeight + 2 * kListPadding)});
  scroll_->setFixedHeight(list);
  panel_->setFixedSize(kWidth, kHeaderHeight + list + kFooterHeight);
  const QSize panel = panel_->size();
  // The view is larger than the panel by the shadow's margin on each side, so it starts that much
  // further left and the panel itself ends up centred.
  const int x = (area->width() - kWidth) / 2 - kShadowMargin;
  setGeometry(x, kTop - kShadowMargin, kWidth + 2 * kShadowMargin,
              panel.height() + 2 * kShadowMargin);
  panel_->move(kShadowMargin, kShadowMargin);
}

}  // namespace vorel::views
