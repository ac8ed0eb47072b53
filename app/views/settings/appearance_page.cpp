// The Appearance page: follow the desktop's light and dark mode with a theme for each, or always
// use one theme; two option cards and the theme menus that belong to the choice. It takes the
// keyboard when it opens: up and down move a marker between the rows, left and right change the
// marked row at once. Every change is saved and applied straight away.
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/views/kit/key_cap_label.h"
#include "app/views/kit/view_kit.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/settings/settings_pages.h"

namespace vorel::views {

namespace {

using app::ThemeChoice;
using app::ThemeMode;
using app::ThemePalette;
using app::ThemeTokens;

// The rows the marker can stand on. Which of them exist depends on the choice: light and dark
// appear while the desktop is followed, always appears once one theme is fixed, and follow, the
// row with the two cards, is there in both cases.
enum class Row { follow, light, dark, always };

// The three overlapping dots of a palette, 23 by 8, in its own colours, each outlined in the
// separator colour of the theme on screen.
QIcon paletteSwatch(const ThemePalette& palette, const QColor& separator) {
  QPixmap image = swatchCanvas(23, 8);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const app::Color dots[] = {palette.tokens.bg, palette.tokens.text, palette.tokens.accent};
  for (int i = 0; i < 3; ++i) {
    // The dots start 5 apart and are 7 wide, so each covers 2 of the one before it. The half-pixel
    // inset leaves room for the outline: a pen 1 wide, centred on an edge at 0.5, paints from 0 to
    // 1 and is not cut off by the canvas.
    painter.setBrush(qcolor(dots[i]));
    painter.setPen(QPen(separator, 1));
    painter.drawEllipse(QRectF(0.5 + 5 * i, 0.5, 7, 7));
  }
  return QIcon(image);
}

// A row the marker can sit on: a rounded fill and a small accent triangle at its start.
class Markable : public QWidget {
 public:
  // The layout takes the content as a child, so it is drawn over whatever paintEvent puts down
  // here. The theme store is held by reference and must outlive the widget.
  Markable(const app::ThemeStore& theme, QWidget* content) : theme_(theme) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
  }
  void setMarked(bool on) {
    if (on == marked_) return;
    marked_ = on;
    update();
  }
  bool marked() const { return marked_; }

 protected:
  // The colours are read from the store at each paint and not kept. An unmarked row paints
  // nothing, so the content keeps its place whether or not the marker is on it.
  void paintEvent(QPaintEvent*) override {
    if (!marked_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRect(QRectF(rect()).adjusted(3, 3, -3, -3), 7),
                     tokenColor(theme_, &ThemeTokens::fill));
    const double y = height() / 2.0;
    QPainterPath arrow;
    arrow.moveTo(5, y - 3.5);
    arrow.lineTo(11, y);
    arrow.lineTo(5, y + 3.5);
    arrow.closeSubpath();
    painter.fillPath(arrow, tokenColor(theme_, &ThemeTokens::accent));
  }

 private:
  const app::ThemeStore& theme_;
  bool marked_ = false;
};

// The page holds almost no state of its own: the theme choice lives in the store, and the rows are
// built from it. A click or key writes a new choice to the store, and the observer on that choice
// calls build(), which makes the rows again. Only marked_ belongs to the page and survives a
// rebuild.
class AppearancePage : public QWidget {
 public:
  AppearancePage(const PageContext& c, QWidget* parent) : QWidget(parent), c_(c), store_(c.theme) {
    setObjectName("appearancePage");
    setFocusPolicy(Qt::StrongFocus);
    scroll_ = SettingsScroll::fill(this);
    // The scroll area must not take the focus: the arrow keys have to arrive at this page's
    // keyPressEvent, and refreshMarks() asks whether this very widget has the focus.
    scroll_->setFocusPolicy(Qt::NoFocus);
    build();
    // A new choice can change which rows exist, so it rebuilds everything. A change of appearance
    // alone touches only the footer, which names the theme in use now.
    connections_.push_back(store_.choice.observe([this] { build(); }));
    connections_.push_back(store_.appearance().observe([this] { refreshFooter(); }));
  }

  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    setFocus(Qt::OtherFocusReason);
  }

 protected:
  void focusInEvent(QFocusEvent* event) override {
    QWidget::focusInEvent(event);
    refreshMarks();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QWidget::focusOutEvent(event);
    refreshMarks();
  }
  void keyPressEvent(QKeyEvent* event) override {
    switch (event->key()) {
      case Qt::Key_Up:
        return move(-1);
      case Qt::Key_Down:
        return move(1);
      case Qt::Key_Left:
        return change(-1);
      case Qt::Key_Right:
        return change(1);
      default:
        QWidget::keyPressEvent(event);
    }
  }

 private:
  std::optional<ThemePalette> fixed() const { return store_.choice->fixed(); }
  std::vector<Row> rows() const {
    if (fixed()) return {Row::follow, Row::always};
    return {Row::follow, Row::light, Row::dark};
  }
  // marked_ may name a row that is not there at present, and then the follow row stands in for it.
  // marked_ itself is left alone: with dark marked, fixing one theme gives follow, and following
  // the desktop again gives dark, unless move() wrote another row in between.
  Row current() const {
    const auto r = rows();
    return std::find(r.begin(), r.end(), marked_) != r.end() ? marked_ : Row::follow;
  }
  // Light and dark list only the themes of their own mode; the always row passes both tests and so
  // gets the whole list. The order is that of ThemePalette::all(), and change() steps through the
  // same order that the menu shows.
  std::vector<ThemePalette> themes(Row row) const {
    std::vector<ThemePalette> out;
    for (const auto& p : ThemePalette::all()) {
      if (row == Row::light && p.mode != ThemeMode::light) continue;
      if (row == Row::dark && p.mode != ThemeMode::dark) continue;
      out.push_back(p);
    }
    return out;
  }
  std::optional<ThemePalette> selected(Row row) const {
    if (row == Row::light) return store_.choice->light;
    if (row == Row::dark) return store_.choice->dark;
    if (row == Row::always) return fixed();
    return std::nullopt;
  }

  void commit() { store_.commit(); }

  // Turning it on only clears the fixed mode; the light and dark themes stay as they were. Turning
  // it off fixes the theme on screen: if a dark one is shown, it becomes the dark theme and always
  // becomes dark, while the light theme is kept for later.
  void follow(bool on) {
    const ThemePalette shown = store_.shown();
    ThemeChoice choice = store_.choice.get();
    if (on) {
      choice.always.reset();
    } else {
      (shown.mode == ThemeMode::light ? choice.light : choice.dark) = shown;
      choice.always = shown.mode;
    }
    store_.choice.set(choice);
    commit();
  }
  // The theme goes into the slot of its own mode, whichever row it came from. On the always row
  // the fixed mode has to move with it: going from a light theme to a dark one sets choice.dark
  // and always to dark. The light and dark rows leave always untouched.
  void choose(const ThemePalette& palette, Row row) {
    ThemeChoice choice = store_.choice.get();
    (palette.mode == ThemeMode::light ? choice.light : choice.dark) = palette;
    if (row == Row::always) choice.always = palette.mode;
    store_.choice.set(choice);
    commit();
  }
  void move(int delta) {
    const auto r = rows();
    const auto at = std::find(r.begin(), r.end(), current());
    // The marker stops at the ends and does not wrap: with three rows, going down from index 2
    // gives 3, which is clamped back to 2. Starting from current() means that a marked_ whose row
    // has gone counts as the follow row.
    const int index = std::clamp(static_cast<int>(at == r.end() ? 0 : at - r.begin()) + delta, 0,
                                 static_cast<int>(r.size()) - 1);
    marked_ = r[index];
    refreshMarks();
  }
  void change(int delta) {
    const Row row = current();
    // The two cards stand side by side, so left picks the first, matching the desktop, and right
    // the second, one theme for both modes.
    if (row == Row::follow) return follow(delta < 0);
    const auto list = themes(row);
    const auto shown = selected(row);
    // An empty selection equals no entry, so it ends the search at list.end() just as a theme
    // missing from the list does, and the key then does nothing.
    const auto at = std::find(list.begin(), list.end(), shown);
    if (at == list.end()) return;
    const int index = std::clamp(static_cast<int>(at - list.begin()) + delta, 0,
                                 static_cast<int>(list.size()) - 1);
    choose(list[index], row);
  }

  QComboBox* menu(Row row, const QString& title) {
    auto* menu = new QComboBox;
    menu->setObjectName(QString("theme-") + (row == Row::light  ? "light"
                                             : row == Row::dark ? "dark"
                                                                : "always"));
    menu->setAccessibleName(title);
    menu->setIconSize(QSize(23, 8));
    for (const auto& p : themes(row)) {
      menu->addItem(paletteSwatch(p, tokenColor(store_, &ThemeTokens::line)),
                    QString::fromStdString(p.name), QString::fromStdString(p.id));
    }
    settingsMenu(menu);
    if (const auto shown = selected(row)) {
      menu->setCurrentIndex(menu->findData(QString::fromStdString(shown->id)));
    }
    // activated comes from the user's pick and not from setCurrentIndex(), so selecting the stored
    // theme above saves nothing. The item's data is the theme's id; an id that named() does not
    // know changes nothing.
    connect(menu, &QComboBox::activated, this, [this, menu, row] {
      if (const auto p = ThemePalette::named(menu->currentData().toString().toStdString()))
        choose(*p, row);
    });
    return menu;
  }

  void build() {
    // Items are taken from the front until one is left, so the column's last item survives each
    // rebuild.
    while (scroll_->column()->count() > 1) {
      QLayoutItem* item = scroll_->column()->takeAt(0);
      if (item->widget()) {
        item->widget()->hide();
        // A rebuild can start inside a signal of one of these very widgets, such as a card's click
        // or a menu's pick. Deleting it at once would pull it from under its own handler, so it is
        // hidden now and deleted later.
        item->widget()->deleteLater();
      }
      delete item;
    }
    // These pointers lead to widgets that are about to be deleted, so they must go before
    // refreshMarks() runs at the end.
    marks_.clear();
    auto* section = new SettingsSection(store_, "Theme", QString());
    footer_ = section->footerLabel();
    auto* cards = new QWidget;
    auto* pair = new QHBoxLayout(cards);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(8);
    auto* match =
        new ChoiceCard(store_, "Match the desktop", "One theme for light mode, one for dark",
                       "circle.lefthalf.filled");
    match->setObjectName("matchDesktop");
    auto* one = new ChoiceCard(store_, "Always use one theme",
                               "The same theme in light and dark mode", "paintpalette");
    one->setObjectName("alwaysOneTheme");
    match->setSelected(!fixed());
    one->setSelected(fixed().has_value());
    connect(match, &QAbstractButton::clicked, this, [this] { follow(true); });
    connect(one, &QAbstractButton::clicked, this, [this] { follow(false); });
    pair->addWidget(match);
    pair->addWidget(one);
    auto* block = new SettingsBlock(cards);
    block->content()->setContentsMargins(16, 11, 16, 11);
    auto* cardsRow = new Markable(store_, block);
    marks_.push_back({Row::follow, cardsRow});
    section->add(cardsRow);
    const auto themeRow = [&](Row row, const QString& title, const QString& detail) {
      auto* markable = new Markable(store_, new SettingsRow(title, detail, menu(row, title)));
      marks_.push_back({row, markable});
      section->add(markable);
    };
    if (!fixed()) {
      themeRow(Row::light, "Light", "While the desktop is in light mode.");
      themeRow(Row::dark, "Dark", "While the desktop is in dark mode.");
    } else {
      themeRow(Row::always, "Theme", "Every theme, light and dark.");
    }
    // The key hint stands 14 under the section, closer than the page's sections stand apart.
    auto* themeAndHint = new QWidget;
    auto* stack = new QVBoxLayout(themeAndHint);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    stack->addWidget(section);
    scroll_->add(themeAndHint);

    hint_ = new QWidget;
    hint_->setObjectName("appearanceHint");
    auto* keys = new QHBoxLayout(hint_);
    keys->setContentsMargins(4, 0, 4, 0);
    keys->setSpacing(16);
    const struct {
      const char* first;
      const char* second;
      const char* words;
    } groups[] = {{"↑", "↓", "choose a row"}, {"←", "→", "change it"}};
    for (const auto& g : groups) {
      auto* group = new QHBoxLayout;
      group->setSpacing(5);
      group->addWidget(new KeyCapLabel(store_, g.first));
      group->addWidget(new KeyCapLabel(store_, g.second));
      auto* label = new QLabel(g.words);
      label->setProperty("kit", "faint");
      label->setFont(uiFont(11.5));
      group->addWidget(label);
      keys->addLayout(group);
    }
    keys->addStretch(1);
    // Shown while the page has the keys; hidden, it keeps its place.
    hintFade_ = new QGraphicsOpacityEffect(hint_);
    hint_->setGraphicsEffect(hintFade_);
    stack->addWidget(hint_);
    refreshFooter();
    refreshMarks();
  }

  void refreshFooter() {
    if (!footer_) return;
    if (const auto f = fixed()) {
      footer_->setText(
          QString::fromStdString("Vorel shows " + f->name +
                                 " whether the desktop is light or dark. Its windows, menus "
                                 "and scroll bars stay " +
                                 (f->mode == ThemeMode::light ? "light" : "dark") + " too."));
    } else {
      const bool dark = store_.systemMode() == ThemeMode::dark;
      footer_->setText(QString::fromStdString(
          "Vorel switches between these with the desktop. It shows " +
          (dark ? store_.choice->dark.name : store_.choice->light.name) + " now."));
    }
    footer_->show();
  }

  // The marker and the key hint show only while the page itself has the focus; when a menu or a
  // card inside it takes the focus, both go away. marked_ is kept, so the marker returns to the
  // same row.
  void refreshMarks() {
    const bool on = hasFocus();
    for (auto& [row, widget] : marks_) widget->setMarked(on && row == current());
    if (hintFade_) hintFade_->setOpacity(on ? 1 : 0);
  }

 public:
  Row marked() const { return current(); }

 private:
  PageContext c_;
  app::ThemeStore& store_;
  SettingsScroll* scroll_;
  QLabel* footer_ = nullptr;
  QWidget* hint_ = nullptr;
  QGraphicsOpacityEffect* hintFade_ = nullptr;
  Row marked_ = Row::follow;
  // The rows in the order they stand on the page. The widget tree owns the widgets; build() clears
  // and refills this list.
  std::vector<std::pair<Row, Markable*>> marks_;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace

QWidget* makeAppearancePage(const PageContext& c, QWidget* parent) {
  return new AppearancePage(c, parent);
}

}  // namespace vorel::views
