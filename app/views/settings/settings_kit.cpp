/*
 * Builds the pieces settings pages are put together from, and the style sheet that colours them. A
 * scrolling column holds sections, a section holds a card, and a card stacks rows whose controls
 * sit at their right end. Looks come by two routes: stock Qt widgets carry a "kit" property that
 * the sheet's selectors match, while cards, option cards, switches, checks and the save bar paint
 * themselves from theme tokens. The property has to be in place before a widget is first polished;
 * a later change needs the re-polish that setTone does. Free functions alongside reorder or drop
 * rows and carry keyboard focus across a rebuild.
 */
#include "app/views/settings/settings_kit.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QStyleOption>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>

#include "app/views/kit/plain_tip.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

using app::ThemeTokens;

// Plain text keeps markup in a title or message from being rendered. The property is set at once,
// before the label's first polish, so the sheet's [kit="..."] rules apply without a re-polish.
QLabel* kitLabel(const QString& text, const char* kind, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setProperty("kit", kind);
  return label;
}

// The desktop's orange, in its light and its dark shade.
QColor warningOrange(const app::ThemeStore& theme) {
  // These two are fixed colours rather than tokens, chosen by the appearance at the moment of the
  // call. The sheet holds the result as text, so it has to be built again when the appearance
  // changes.
  return theme.appearance().get() == app::ThemeMode::dark ? QColor(0xFF, 0x9F, 0x0A)
                                                          : QColor(0xFF, 0x95, 0x00);
}

// Keeps a menu's chevron at its right end as the menu's size changes.
class ChevronPlacer : public QObject {
 public:
  // Parented to the chevron, so the filter is destroyed along with the label it moves and needs no
  // other owner.
  ChevronPlacer(QWidget* menu, QLabel* chevron) : QObject(chevron), chevron_(chevron) {
    menu->installEventFilter(this);
  }
  // Installed on the menu alone, which is what makes the cast of the watched object valid.
  // Returning false leaves the event for the menu to handle as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
      auto* menu = static_cast<QWidget*>(watched);
      // In a menu 120 by 26 the chevron gets x 98, width 18 and height 23, so it ends 4 pixels
      // short of the right edge.
      chevron_->setGeometry(menu->width() - 22, 0, 18, menu->height() - 3);
    }
    return false;
  }

 private:
  QLabel* chevron_;
};

// An option card reads as a button named by its title, with its detail as the description, and
// carries the selected state that marks the chosen option.
class ChoiceCardAccessible final : public QAccessibleWidget {
 public:
  // Objects connected to the card's click are reported to assistive technology as controlled by
  // it.
  explicit ChoiceCardAccessible(ChoiceCard* card) : QAccessibleWidget(card, QAccessible::Button) {
    addControllingSignal(QStringLiteral("clicked(bool)"));
  }
  // A name or description set explicitly on the widget wins over the card's own. The detail is
  // given whole, even where the painted one is cut with an ellipsis.
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return card()->text();
    if (t == QAccessible::Description && widget()->accessibleDescription().isEmpty())
      return card()->detail();
    return QAccessibleWidget::text(t);
  }
  // Read from the card at each query, so it agrees with what setSelected last stored.
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = card()->selected();
    return state;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    // Goes through the button's own click, so listeners get the same clicked signal as from a
    // mouse press. A disabled card ignores the action.
    if (name == pressAction() && widget()->isEnabled()) card()->click();
  }

 private:
  ChoiceCard* card() const { return static_cast<ChoiceCard*>(widget()); }
};

// Qt asks installed factories by class name, and a null answer lets it go on to its other
// handlers. The name check is what makes the cast valid.
QAccessibleInterface* choiceCardFactory(const QString& className, QObject* object) {
  if (className != QLatin1String(ChoiceCard::staticMetaObject.className())) return nullptr;
  return new ChoiceCardAccessible(static_cast<ChoiceCard*>(object));
}

}  // namespace

// The result is a snapshot of the theme's colours, so a theme change needs a new call and the new
// sheet set on the page.
QString settingsStyleSheet(const app::ThemeStore& theme) {
  const auto t = [&theme](app::Token token) { return css(tokenColor(theme, token)); };
  // The placeholders follow the order of the arguments at the end: %1 to %3 are the text shades,
  // %4 bg, %5 line, %6 accent, %7 raise, %8 hover, %9 warning, %10 failure, %11 bg again and %12
  // fill. They are replaced in a single call, so a new colour is best appended as %13; inserting
  // one earlier shifts the numbers after it throughout the sheet.
  return QString(
             "QLabel { color: %1; }"
             " QLabel[kit=\"sectionTitle\"] { font-size: 15px; font-weight: 600; }"
             " QLabel[kit=\"footer\"] { font-size: 11.5px; color: %3; }"
             " QLabel[kit=\"rowTitle\"] { font-size: 13px; font-weight: 500; }"
             " QLabel[kit=\"detail\"] { font-size: 12px; color: %3; }"
             " QLabel[kit=\"detail\"][tone=\"warning\"] { color: %9; }"
             " QLabel[kit=\"detail\"][tone=\"failure\"] { color: %10; }"
             " QLabel[kit=\"detail\"][size=\"small\"] { font-size: 11px; }"
             " QLabel[kit=\"value\"] { font-size: 13px; color: %2; }"
             " QLabel[kit=\"faint\"] { color: %3; }"
             " QLabel[kit=\"status\"] { font-size: 12.5px; color: %3; }"
             " QLabel[kit=\"status\"][tone=\"failure\"] { color: %10; }"
             " QLineEdit[kit=\"field\"] { background: %4; color: %1; border: 1px solid %5;"
             " border-radius: 6px; padding: 0 8px; font-size: 12.5px;"
             " selection-background-color: %6; }"
             " QLineEdit[kit=\"field\"]:focus { border: 1px solid %6; }"
             " QLineEdit[kit=\"field\"]:disabled { color: %3; }"
             // The sidebar's search sits on its own drawn box; what is typed wears the theme.
             " QLineEdit[kit=\"search\"] { background: transparent; border: none; color: %1;"
             " selection-background-color: %6; selection-color: white; }"
             " QTextEdit[kit=\"editor\"] { background: %4; color: %1; border: 1px solid %5;"
             " border-radius: 6px; padding: 8px 10px; }"
             " QTextEdit[kit=\"editor\"]:focus { border: 1px solid %6; }"
             " QPushButton[kit=\"button\"] { border-radius: 6px; padding: 4px 12px;"
             " border: 1px solid %5; background: %7; color: %1; font-size: 12.5px; }"
             " QPushButton[kit=\"button\"]:hover { background: %8; }"
             " QPushButton[kit=\"button\"]:focus { border: 1px solid %6; }"
             " QPushButton[kit=\"button\"][primary=\"true\"] { background: %6; color: white;"
             " border: 1px solid %6; }"
             " QPushButton[kit=\"button\"]:disabled { color: %3; background: %4; }"
             " QPushButton[kit=\"button\"][destructive=\"true\"] { color: %10; }"
             // The small control size, for a section header's buttons.
             " QPushButton[kit=\"button\"][size=\"small\"] { border-radius: 5px;"
             " padding: 2px 8px; font-size: 11px; }"
             " QPushButton[kit=\"plain\"] { border: none; background: transparent; color: %3;"
             " padding: 2px 4px; }"
             " QPushButton[kit=\"plain\"]:hover { color: %1; }"
             " QComboBox[kit=\"menu\"] { border-radius: 6px; padding: 3px 10px;"
             " border: 1px solid %5; background: %7; color: %1; font-size: 12.5px; }"
             " QComboBox[kit=\"menu\"]:focus { border: 1px solid %6; }"
             " QComboBox[kit=\"menu\"] QAbstractItemView { background: %7; color: %1;"
             " selection-background-color: %6; selection-color: white; border: 1px solid %5; }"
             " QComboBox[kit=\"menu\"]::drop-down { border: none; width: 18px; }"
             " QCheckBox[kit=\"check\"] { color: %1; font-size: 12px; spacing: 5px; }"
             " QCheckBox[kit=\"check\"]::indicator { width: 12px; height: 12px;"
             " border: 1px solid %5; border-radius: 3px; background: %7; }"
             " QCheckBox[kit=\"check\"]::indicator:checked { background: %6; border-color: %6; }"
             " QCheckBox[kit=\"check\"]:focus { color: %6; }"
             " QPushButton[kit=\"day\"] { border: 1px solid %5; border-radius: 6px;"
             " background: transparent; color: %3; }"
             " QPushButton[kit=\"day\"][on=\"true\"] { background: %12; color: %1; }"
             " QPushButton[kit=\"day\"]:focus { border: 1px solid %6; }"
             " QTimeEdit[kit=\"time\"] { background: %4; color: %1; border: 1px solid %5;"
             " border-radius: 6px; padding: 2px 6px; font-size: 12.5px; }"
             " QTimeEdit[kit=\"time\"]:focus { border: 1px solid %6; }"
             " QToolButton[kit=\"swatch\"] { border: 1px solid transparent; border-radius: 4px;"
             " padding: 3px; }"
             " QToolButton[kit=\"swatch\"]:focus { border: 1px solid %6; }"
             " QToolButton[kit=\"swatch\"]::menu-indicator { image: none; width: 0; }"
             " QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
             " QScrollBar::handle:vertical { background: %5; border-radius: 3px;"
             " min-height: 30px; }"
             " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
             " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {"
             " background: transparent; }"
             " QScrollArea[kit=\"scroll\"] { background: %11; border: none; }"
             " QWidget[kit=\"column\"] { background: %11; }"
             // A page's menus (a model's "…", a calendar's colours) wear the theme, dark too.
             " QMenu { background: %7; color: %1; border: 1px solid %5; padding: 5px 0; }"
             " QMenu::item { padding: 5px 28px 5px 14px; margin: 0 5px; border-radius: 5px; }"
             " QMenu::item:selected { background: %6; color: white; }"
             " QMenu::item:disabled { color: %3; background: transparent; }"
             " QMenu::separator { height: 1px; background: %5; margin: 5px 12px; }")
      .arg(t(&ThemeTokens::text), t(&ThemeTokens::text2), t(&ThemeTokens::text3),
           t(&ThemeTokens::bg), t(&ThemeTokens::line), t(&ThemeTokens::accent),
           t(&ThemeTokens::raise), t(&ThemeTokens::hover), css(warningOrange(theme)),
           css(failureRed(theme)), t(&ThemeTokens::bg), t(&ThemeTokens::fill));
}

// Holds twice the pixels in each direction for sharp edges on dense screens, while painters still
// work in logical units: a 16 by 16 canvas has 32 by 32 pixels. The fill is needed because a new
// pixmap's contents are undefined.
QPixmap swatchCanvas(int width, int height) {
  QPixmap image(width * 2, height * 2);
  image.setDevicePixelRatio(2);
  image.fill(Qt::transparent);
  return image;
}

// Focus is carried over by object name, since the focused widget itself may be destroyed by the
// rebuild. A control therefore keeps the focus if its replacement has the same name.
void rebuildKeepingFocus(QWidget* page, const std::function<void()>& rebuild) {
  // Only a keyboard that is on the page now: a sheet over the page keeps its own.
  QWidget* focused = QApplication::focusWidget();
  // Copied before the rebuild, because the pointer may dangle afterwards.
  const QString name = focused && page->isAncestorOf(focused) ? focused->objectName() : QString();
  rebuild();
  // The new rows show once the event loop runs, and only then take the focus.
  if (QWidget* again = focusNamesake(page, name)) {
    // The widget is also the call's context object, so if it is destroyed before the event loop
    // gets there, the call is dropped.
    QMetaObject::invokeMethod(
        again, [again] { again->setFocus(); }, Qt::QueuedConnection);
  }
}

// Makes the card show exactly these rows in this order. A row left out of the list loses its place
// in the layout but stays a child of the card, so the caller has to dispose of it, as letGoOfRow
// does.
void arrangeRows(SettingsCard* card, const std::vector<QWidget*>& rows) {
  QVBoxLayout* lines = card->rows();
  // An unchanged order returns early and leaves the layout alone. The count is compared first,
  // which also keeps the index into rows within range.
  bool same = lines->count() == static_cast<int>(rows.size());
  for (int i = 0; same && i < lines->count(); ++i) same = lines->itemAt(i)->widget() == rows[i];
  if (same) return;
  // Taken out and put back in order: the widgets themselves stay, only their places change.
  while (QLayoutItem* item = lines->takeAt(0)) delete item;
  // A row that is already the card's child is not reparented by add, so it keeps its shown state
  // and its focus; a new row becomes the card's child here.
  for (QWidget* row : rows) card->add(row);
  // The card paints the separators itself from the rows' positions, so it has to be redrawn when
  // they move.
  card->update();
}

// Focus moves to the page before the row is hidden; otherwise Qt would hand it to the next widget
// in the tab order. The deletion is deferred so that a row can be dropped from within a signal of
// one of its own controls.
void letGoOfRow(QWidget* page, QWidget* row) {
  QWidget* focused = QApplication::focusWidget();
  if (focused && (focused == row || row->isAncestorOf(focused)))
    page->setFocus(Qt::OtherFocusReason);
  row->hide();
  row->deleteLater();
}

// The names are indexed by the enum's value, so their order has to follow that of Tone. "normal"
// matches no tone rule in the sheet, which leaves the label with the plain colour of its kind.
void setTone(QLabel* label, Tone tone) {
  static const char* names[] = {"normal", "warning", "failure"};
  const char* name = names[static_cast<int>(tone)];
  if (label->property("tone").toString() == name) return;
  label->setProperty("tone", name);
  // Property selectors are evaluated when a widget is polished, so changing the property alone
  // would leave the old colour on screen.
  label->style()->unpolish(label);
  label->style()->polish(label);
}

// Maps symbol names to text characters that can be drawn with a font. Some names share a glyph,
// such as "icloud" and "cloud", and an unknown name gives a bullet rather than an empty string.
QString symbolGlyph(const QString& name) {
  static const std::map<QString, QString> glyphs = {{"gearshape", "⚙"},
                                                    {"paintpalette", "◈"},
                                                    {"g.circle", "G"},
                                                    {"building.2", "▦"},
                                                    {"icloud", "☁"},
                                                    {"envelope", "✉"},
                                                    {"calendar", "▦"},
                                                    {"rectangle.split.3x1", "▥"},
                                                    {"checkmark.seal", "✪"},
                                                    {"text.badge.plus", "✎"},
                                                    {"sparkles", "✦"},
                                                    {"cpu", "⌬"},
                                                    {"list.bullet.rectangle", "☰"},
                                                    {"info.circle", "ℹ"},
                                                    {"minus.circle", "⊖"},
                                                    {"circle.slash", "⊘"},
                                                    {"laptopcomputer", "⌨"},
                                                    {"cloud", "☁"},
                                                    {"circle.lefthalf.filled", "◐"},
                                                    {"plus", "+"},
                                                    {"hourglass", "◷"},
                                                    {"trash", "✕"},
                                                    {"pencil", "✎"},
                                                    {"checkmark.seal.fill", "✪"},
                                                    {"magnifyingglass", "⌕"}};
  const auto found = glyphs.find(name);
  return found == glyphs.end() ? QString("•") : found->second;
}

// ---- SettingsScroll

SettingsScroll::SettingsScroll(QWidget* parent) : QScrollArea(parent) {
  setProperty("kit", "scroll");
  // The page follows the viewport's width, which is why it can do without a horizontal scroll bar.
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* page = new QWidget;
  page->setProperty("kit", "column");
  auto* outer = new QHBoxLayout(page);
  outer->setContentsMargins(32, 28, 32, 28);
  outer->addStretch(1);
  auto* inner = new QWidget(page);
  // Together with the stretch factors 1, 100 and 1 this centres the column. In a viewport 1200
  // wide, 1136 remain inside the margins; the column stops at 680 and the two sides share the
  // other 456, 228 each. In a narrow window the column takes nearly all the width.
  inner->setMaximumWidth(680);
  inner->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  column_ = new QVBoxLayout(inner);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(30);
  // Takes up the spare height, so a few sections stay at the top. It has to remain the last item,
  // since add counts on it.
  column_->addStretch(1);
  outer->addWidget(inner, 100);
  outer->addStretch(1);
  setWidget(page);
}

// The page must not have a layout yet, because a widget takes just one. The page owns the scroll
// area that is returned.
SettingsScroll* SettingsScroll::fill(QWidget* page) {
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new SettingsScroll(page);
  column->addWidget(scroll);
  return scroll;
}

// Inserts ahead of the closing stretch: with two sections the layout counts 3 items, and the new
// one goes in at index 2.
void SettingsScroll::add(QWidget* section) { column_->insertWidget(column_->count() - 1, section); }

// ---- SettingsSection and SettingsCard

SettingsSection::SettingsSection(const app::ThemeStore& theme, const QString& title,
                                 std::optional<QString> footer, QWidget* accessory, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* head = new QHBoxLayout;
  head->setContentsMargins(4, 0, 4, 0);
  title_ = kitLabel(title, "sectionTitle", this);
  // Tightened a little, as a heading's letters are.
  QFont tight = title_->font();
  tight.setLetterSpacing(QFont::AbsoluteSpacing, -0.2);
  title_->setFont(tight);
  head->addWidget(title_, 0, Qt::AlignBottom);
  head->addStretch(1);
  // The accessory may come without a parent; it becomes the section's child when the head joins
  // the column below.
  if (accessory) head->addWidget(accessory, 0, Qt::AlignBottom);
  column->addLayout(head);
  card_ = new SettingsCard(theme, this);
  column->addWidget(card_);
  // The label is made only when there is a footer, so a section without one gets no empty line or
  // extra spacing below its card.
  if (footer) {
    footer_ = kitLabel(*footer, "footer", this);
    footer_->setWordWrap(true);
    footer_->setContentsMargins(4, 0, 4, 0);
    column->addWidget(footer_);
  }
}

void SettingsSection::add(QWidget* row) { card_->add(row); }

SettingsCard::SettingsCard(const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), theme_(theme) {
  rows_ = new QVBoxLayout(this);
  rows_->setContentsMargins(0, 0, 0, 0);
  // Rows touch each other, and the separators are painted along their top edges instead of taking
  // up room in the layout.
  rows_->setSpacing(0);
}

void SettingsCard::add(QWidget* row) {
  row->setParent(this);
  rows_->addWidget(row);
}

// Unlike arrangeRows, this destroys the rows too. They are hidden at once because the deletion
// waits for the event loop, and until then they would still show. The layout items are separate
// objects and are deleted here.
void SettingsCard::clear() {
  while (QLayoutItem* item = rows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
}

// One fewer than the rows shown: four rows with one hidden give 2, and an empty card gives 0.
// isHidden is asked rather than isVisible, which is false for a row as long as the card itself is
// off screen.
int SettingsCard::separators() const {
  int shown = 0;
  for (int i = 0; i < rows_->count(); ++i) {
    QWidget* w = rows_->itemAt(i)->widget();
    if (w && !w->isHidden()) ++shown;
  }
  return shown > 0 ? shown - 1 : 0;
}

// Drawn beneath the rows, which are child widgets, so a row that fills its own background would
// cover the separator on its top edge.
void SettingsCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres the one-pixel outline on whole pixels and keeps it inside the
  // widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(box, 10, 10);
  painter.fillPath(path, tokenColor(theme_, &ThemeTokens::raise));
  bool first = true;
  for (int i = 0; i < rows_->count(); ++i) {
    QWidget* w = rows_->itemAt(i)->widget();
    if (!w || w->isHidden()) continue;
    // Skipped for the first row shown, whichever that is. Shown rows with tops at 0, 48 and 96 get
    // lines at 48 and 96.
    if (!first)
      painter.fillRect(
          QRectF(0, w->geometry().top(), width(), 1),
          standOut(theme_, &ThemeTokens::raise, &ThemeTokens::line2, &ThemeTokens::line));
    first = false;
  }
  // The outline comes last, over the ends of the separators, which run the card's full width.
  painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::line), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(path);
}

// ---- Rows

SettingsRow::SettingsRow(const QString& title, std::optional<QString> detail, QWidget* control,
                         QWidget* parent)
    : QWidget(parent), control_(control) {
  setMinimumHeight(48);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 11, 16, 11);
  row->setSpacing(20);
  auto* text = new QVBoxLayout;
  text->setSpacing(3);
  title_ = kitLabel(title, "rowTitle", this);
  // Made even when there is no detail, and then hidden, so that setDetail can bring it in later
  // without touching the layout.
  detail_ = kitLabel(detail.value_or(QString()), "detail", this);
  detail_->setWordWrap(true);
  detail_->setVisible(detail.has_value());
  text->addWidget(title_);
  text->addWidget(detail_);
  row->addLayout(text, 1);
  if (!control_) return;
  // A space of at least 12 between the text and the control, with the row's 20 on each side of
  // it (a spacer takes no spacing of its own here, so it carries the second 20).
  row->addSpacing(12 + 20);
  row->addWidget(control_, 0, Qt::AlignVCenter | Qt::AlignRight);
  // A field or menu has no label of its own here: the row's title labels it. A menu's name is
  // its value on this desktop, so the title reaches assistive technology as its label.
  const bool unlabelled = qobject_cast<QLineEdit*>(control_) ||
                          qobject_cast<QComboBox*>(control_) ||
                          qobject_cast<QAbstractSpinBox*>(control_);
  if (!unlabelled) return;
  title_->setBuddy(control_);
  // A name the caller has already given the control is kept.
  if (control_->accessibleName().isEmpty()) control_->setAccessibleName(title);
}

// No value hides the line, while an empty string keeps an empty line in place. The tone is set in
// either case, so a warning's colour does not linger on the next text.
void SettingsRow::setDetail(std::optional<QString> detail, Tone tone) {
  detail_->setText(detail.value_or(QString()));
  detail_->setVisible(detail.has_value());
  setTone(detail_, tone);
}

// An elided title has to go through setFullText. Text set directly on the label would be
// overwritten from the old full text at the next resize.
void SettingsRow::setTitle(const QString& title) {
  if (auto* elided = dynamic_cast<ElidedLabel*>(title_)) {
    elided->setFullText(title);
  } else {
    title_->setText(title);
  }
}

// Swaps the title label for one that shortens itself. A second call finds the elided label and
// does nothing.
void SettingsRow::elideTitle() {
  if (dynamic_cast<ElidedLabel*>(title_)) return;
  auto* elided = new ElidedLabel(title_->text(), this);
  elided->setProperty("kit", "rowTitle");
  elided->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The search reaches the nested text layout. What comes back is the old layout item, now the
  // caller's to delete; the old label is not deleted with it and goes on the next line.
  delete layout()->replaceWidget(title_, elided);
  delete title_;
  title_ = elided;
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
  setTextFormat(Qt::PlainText);
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  elide();
}

// The size hint is measured from the full text, so the layout has to be told when that changes.
void ElidedLabel::setFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  elide();
  updateGeometry();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
  mode_ = mode;
  elide();
}

// Measured from the full text rather than the shown one. Otherwise a label that was once cut would
// ask for just its cut width and never grow back. A text 83.2 wide asks for 84 + 1 = 85, plus
// margins.
QSize ElidedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  // Rounded up, with a pixel to spare: cutting measures the text in fractions, and a label
  // given exactly its rounded width cut its last letters.
  const int text = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(full_))) + 1;
  return {text + m.left() + m.right() + 2 * margin(), QLabel::sizeHint().height()};
}

// Lets a layout squeeze a long text down to 40 pixels, where it is cut; a text needing 25 keeps
// its 25.
QSize ElidedLabel::minimumSizeHint() const {
  // A short text needs no more than itself.
  return {std::min(40, sizeHint().width()), QLabel::minimumSizeHint().height()};
}

// Cutting again here does not feed back into the width asked for, because sizeHint does not look
// at the shown text.
void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // A style sheet's font arrives after the text was cut for the font before it.
  if (event->type() == QEvent::FontChange) {
    elide();
    updateGeometry();
  }
}

// Replaces the label's standard menu. Copy takes the full text, even when the label shows it cut
// or part of it is selected.
void ElidedLabel::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  const QString whole = full_;
  menu.addAction("Copy", [whole] { QApplication::clipboard()->setText(whole); });
  menu.exec(event->globalPos());
}

// Cuts from full_ each time, so text comes back as the label widens. With no width yet, the text's
// own width is used and nothing is cut. The tooltip gives the whole text while it is cut and is
// cleared when it fits.
void ElidedLabel::elide() {
  const int room = width() > 0 ? width() : fontMetrics().horizontalAdvance(full_);
  setText(fontMetrics().elidedText(full_, mode_, room));
  setToolTip(text() == full_ ? QString() : plainTip(full_));
}

SettingsValueRow::SettingsValueRow(const QString& title, const QString& value, QWidget* parent)
    : SettingsRow(title, std::nullopt, new ElidedLabel(value), parent) {
  // The cast holds because the constructor has just passed an ElidedLabel to the base as the
  // control.
  value_ = static_cast<ElidedLabel*>(control());
  value_->setProperty("kit", "value");
}

// Uses the same side and top margins as SettingsRow, so free content lines up with the rows around
// it. The content may be null, which leaves an empty block.
SettingsBlock::SettingsBlock(QWidget* content, QWidget* parent) : QWidget(parent) {
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(16, 11, 16, 11);
  content_->setSpacing(8);
  if (content) content_->addWidget(content);
}

// ---- ChoiceCard and SettingsSwitch

ChoiceCard::ChoiceCard(const app::ThemeStore& theme, const QString& title, const QString& detail,
                       const QString& icon, QWidget* parent)
    : QAbstractButton(parent), theme_(theme), detail_(detail), icon_(icon) {
  // A function-local static runs once per process, so the factory is installed with the first card
  // and not again for later ones.
  static const bool installed = [] {
    QAccessible::installFactory(choiceCardFactory);
    return true;
  }();
  (void)installed;
  setText(title);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Returning early on no change spares assistive technology a false announcement. The event says
// that the selected flag changed, not its new value; that is read back through state(), so
// selected_ has to be stored first.
void ChoiceCard::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  QAccessible::State changed;
  changed.selected = true;
  QAccessibleStateChangeEvent event(this, changed);
  QAccessible::updateAccessibility(&event);
  update();
}

// Adds up the steps paintEvent takes: margin, icon line, gap, title, gap, detail, margin. With
// text heights of 15 and 14 that is 10 + 18 + 6 + 15 + 6 + 14 + 10 = 79. The vertical policy is
// fixed, so a change to the spacing in one place has to be made in the other.
QSize ChoiceCard::sizeHint() const {
  return {200, 10 + 18 + 6 + QFontMetrics(uiFont(12.5)).height() + 6 +
                   QFontMetrics(uiFont(11.5)).height() + 10};
}

void ChoiceCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double border = selected_ ? 1.5 : 1;
  // Inset by half the pen's width, so the thicker outline of a selected card, 1.5 wide and inset
  // 0.75, is not clipped at the edge.
  const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
  QPainterPath path;
  path.addRoundedRect(box, 8, 8);
  painter.fillPath(path, tokenColor(theme_, selected_ ? &ThemeTokens::fill : &ThemeTokens::bg));
  painter.setPen(QPen(tokenColor(theme_, hasFocus()  ? &ThemeTokens::accent
                                         : selected_ ? &ThemeTokens::text3
                                                     : &ThemeTokens::line),
                      border));
  painter.drawPath(path);
  double y = 10;
  painter.setPen(tokenColor(theme_, &ThemeTokens::text));
  painter.setFont(uiFont(14));
  painter.drawText(QRectF(10, y, width() - 20, 18), Qt::AlignLeft | Qt::AlignVCenter,
                   symbolGlyph(icon_));
  y += 18 + 6;
  const QFont title = uiFont(12.5, QFont::DemiBold);
  painter.setFont(title);
  const int titleHeight = QFontMetrics(title).height();
  // A narrow card cuts its title with an ellipsis, as it does its detail.
  painter.drawText(QRectF(10, y, width() - 20, titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   shownTitle());
  y += titleHeight + 6;
  const QFont detail = uiFont(11.5);
  painter.setFont(detail);
  painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
  painter.drawText(QRectF(10, y, width() - 20, QFontMetrics(detail).height()),
                   Qt::AlignLeft | Qt::AlignVCenter, shownDetail());
}

// Has to measure with the same font and the same 10-pixel side margins as paintEvent, or the
// ellipsis would come too early or too late. A card 200 wide leaves 180 for the title.
QString ChoiceCard::shownTitle() const {
  return QFontMetrics(uiFont(12.5, QFont::DemiBold))
      .elidedText(text(), Qt::ElideRight, width() - 20);
}

QString ChoiceCard::shownDetail() const {
  return QFontMetrics(uiFont(11.5)).elidedText(detail_, Qt::ElideRight, width() - 20);
}

SettingsSwitch::SettingsSwitch(const app::ThemeStore& theme, const QString& name, QWidget* parent)
    : QAbstractButton(parent), theme_(theme) {
  setCheckable(true);
  // The switch draws no text, so this name is what assistive technology has to go by.
  setAccessibleName(name);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(sizeHint());
}

void SettingsSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const double radius = track.height() / 2;
  // The off track is a tint of the faint text rather than the hairline colour, which all but
  // vanishes on a dark card; a disabled switch keeps its outline so that its shape still shows.
  QColor fill = isChecked() ? tokenColor(theme_, &ThemeTokens::accent)
                            : tokenColor(theme_, &ThemeTokens::text3, 0.4);
  // Scales the alpha the colour already has: an off track at 0.4 drops to 0.22.
  if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.55f);
  QPen edge = Qt::NoPen;
  if (hasFocus())
    edge = QPen(tokenColor(theme_, &ThemeTokens::accent), 1.5);
  else if (!isEnabled())
    edge = QPen(tokenColor(theme_, &ThemeTokens::text3, 0.45), 1);
  painter.setPen(edge);
  painter.setBrush(fill);
  painter.drawRoundedRect(track, radius, radius);
  // The knob keeps 2 pixels clear of the track all round. In a switch of 38 by 22 the track is 36
  // by 20 and the knob 16 wide, with its left edge at 3 when off and at 37 - 2 - 16 = 19 when on.
  const double knob = track.height() - 4;
  const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 255, 255, isEnabled() ? 255 : 190));
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

SettingsCheck::SettingsCheck(const app::ThemeStore& theme, const QString& title, QWidget* parent)
    : QCheckBox(title, parent), theme_(theme) {
  setProperty("kit", "check");
}

// Paints the whole control itself but asks the style where the indicator and the label go, so the
// sizes and spacing in the style sheet still decide the layout and the clickable area matches.
void SettingsCheck::paintEvent(QPaintEvent*) {
  QStyleOptionButton option;
  initStyleOption(&option);
  const QRectF box = QRectF(style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this))
                         .adjusted(0.5, 0.5, -0.5, -0.5);
  const QRect label = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double alpha = isEnabled() ? 1 : 0.5;
  if (isChecked()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokenColor(theme_, &ThemeTokens::accent, alpha));
    painter.drawRoundedRect(box, 3, 3);
    // The tick, in white on the accent.
    QPainterPath tick;
    // The tick's points are fractions of the box, so it scales with the indicator. In a box 11
    // wide they fall at about 2.6, 4.7 and 8.5 from the left.
    tick.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
    tick.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.71);
    tick.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.30);
    painter.setPen(QPen(QColor(255, 255, 255, static_cast<int>(255 * alpha)), 1.6, Qt::SolidLine,
                        Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(tick);
  } else {
    // Disabled, the outline's strength falls from 0.7 to 0.35, while the box keeps its full
    // background.
    painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::text3, 0.7 * alpha), 1));
    painter.setBrush(tokenColor(theme_, &ThemeTokens::raise));
    painter.drawRoundedRect(box, 3, 3);
  }
  painter.setPen(hasFocus() ? tokenColor(theme_, &ThemeTokens::accent)
                            : tokenColor(theme_, &ThemeTokens::text, alpha));
  painter.setFont(font());
  painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---- Control styles

void settingsField(QLineEdit* field, std::optional<int> width, bool mono) {
  // Without a width the field is left to its layout. The height is fixed in either case, so fields
  // line up across rows.
  field->setProperty("kit", "field");
  field->setFixedHeight(26);
  if (width) field->setFixedWidth(*width);
  if (mono) field->setFont(monoFont(12.5));
}

void settingsMenu(QComboBox* menu) {
  menu->setProperty("kit", "menu");
  menu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // A fixed policy holds the menu to its size hint, which follows its entries, so a wide row does
  // not stretch it.
  menu->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The style sheet's drop-down has no arrow of its own: a chevron sits at its right end.
  auto* chevron = new QLabel("▾", menu);
  chevron->setProperty("kit", "faint");
  // Clicks pass through to the menu below, so pressing on the chevron opens it too.
  chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
  chevron->setAlignment(Qt::AlignCenter);
  chevron->setFixedWidth(18);
  // Not stored, because the chevron owns it. Call this function once per menu, since each call
  // adds another chevron.
  new ChevronPlacer(menu, chevron);
}

void settingsEditor(QTextEdit* editor, int height) {
  editor->setProperty("kit", "editor");
  editor->setFixedHeight(height);
}

QPushButton* settingsButton(const QString& title, QWidget* parent, bool primary) {
  auto* button = new QPushButton(title, parent);
  button->setProperty("kit", "button");
  // Set before the button is first polished, so the sheet's [primary="true"] rule takes effect
  // without a re-polish.
  if (primary) button->setProperty("primary", true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// ---- SaveBar

SaveBar::SaveBar(const app::ThemeStore& theme, std::function<void()> revert,
                 std::function<void()> save, QWidget* parent)
    : QWidget(parent), theme_(theme) {
  setFixedHeight(52);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(32, 0, 32, 0);
  row->setSpacing(10);
  spinner_ = new Spinner(theme, this);
  row->addWidget(spinner_);
  status_ = kitLabel("Unsaved changes", "status", this);
  status_->setWordWrap(true);
  // Room for two wrapped lines with 2 pixels to spare: a line spacing of 15 gives 32, well inside
  // the bar's 52.
  status_->setMaximumHeight(QFontMetrics(uiFont(12.5)).lineSpacing() * 2 + 2);
  row->addWidget(status_, 1);
  revert_ = settingsButton("Revert", this);
  save_ = settingsButton("Save", this, true);
  row->addWidget(revert_);
  row->addWidget(save_);
  // Both callbacks are copied into their connections and called without a check, so neither may be
  // empty.
  connect(revert_, &QPushButton::clicked, this, [revert] { revert(); });
  connect(save_, &QPushButton::clicked, this, [save] { save(); });
  // Save is the page's default button: Return anywhere on the page presses it.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    // Works wherever the focus is in the window, not just inside the bar. Return and the keypad's
    // Enter are different keys, hence one shortcut for each.
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
      // A window shortcut does not look at the button's state, so this check is what keeps Return
      // from saving while the bar is hidden or a save is under way.
      if (isVisible() && save_->isEnabled()) save_->click();
    });
  }
  set(std::nullopt, false, false, "Saving…");
}

// Work in progress comes before a message, and a message before the standing "Unsaved changes".
// The failed flag counts only with a message: set(nullopt, true, false, ...) still shows the
// standing text in the normal tone. Both buttons are off while working, which prevents a second
// save or a revert halfway through.
void SaveBar::set(std::optional<QString> message, bool failed, bool working,
                  const QString& workingText) {
  spinner_->setVisible(working);
  if (working) {
    status_->setText(workingText);
    setTone(status_, Tone::normal);
  } else if (message) {
    status_->setText(*message);
    setTone(status_, failed ? Tone::failure : Tone::normal);
  } else {
    status_->setText("Unsaved changes");
    setTone(status_, Tone::normal);
  }
  revert_->setEnabled(!working);
  save_->setEnabled(!working);
}

void SaveBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), tokenColor(theme_, &ThemeTokens::bg));
  // The hairline runs along the top edge, parting the bar from what lies above it, and is drawn
  // after the background so that it is not covered.
  painter.fillRect(QRectF(0, 0, width(), 1), tokenColor(theme_, &ThemeTokens::line2));
}

}  // namespace vorel::views
