#include "app/views/palette/palette_view.h"

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/state/mail_list/list_model.h"
#include "app/state/testing/app_fixture.h"
#include "app/views/mail_list/list_paint.h"
#include "app/views/mail_list/mail_list_view.h"
#include "app/views/testing/mail_core.h"

namespace vorel::views {
namespace {

using testing::MailCore;

// The main window's share of it: the list on the left, a reader's space beside it, the palette
// floating over both.
class PaletteViewTest : public app::testing::AppFixture {
 protected:
  MailCore& open() {
    MailCore& core = start(std::make_shared<MailCore>());
    theme_ = std::make_unique<app::ThemeStore>(defaults);
    window_ = std::make_unique<QWidget>();
    auto* row = new QHBoxLayout(window_.get());
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    list_ = new MailListView(model(), *theme_, window_.get());
    row->addWidget(list_);
    reader_ = new QWidget(window_.get());
    reader_->setAutoFillBackground(true);
    row->addWidget(reader_, 1);
    palette_ = new PaletteView(model(), *theme_, window_.get());
    window_->resize(1100, 700);
    window_->show();
    recolour();
    time.runUntilIdle();
    return core;
  }

  void recolour() {
    QPalette colours = reader_->palette();
    colours.setColor(QPalette::Window, qcolor(theme_->color(&app::ThemeTokens::reader)));
    reader_->setPalette(colours);
  }

  void key(Qt::Key key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(palette_->field(), &press);
    time.runUntilIdle();
  }
  void type(const QString& text) {
    for (const QChar c : text) key(static_cast<Qt::Key>(c.toUpper().unicode()), QString(c));
  }
  // What the menu's Ctrl+K does.
  void commandK() {
    model().palette.set(app::PaletteMode::commands);
    time.runUntilIdle();
  }

  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<QWidget> window_;
  MailListView* list_ = nullptr;
  QWidget* reader_ = nullptr;
  PaletteView* palette_ = nullptr;
};

TEST_F(PaletteViewTest, CtrlKArcReturnArchivesTheSelectedConversation) {
  MailCore& core = open();
  list_->moveNext();
  list_->moveNext();
  time.runUntilIdle();
  ASSERT_EQ(model().list().selectedThreadID.get(), 5002);

  commandK();
  ASSERT_TRUE(palette_->isVisible());
  ASSERT_TRUE(palette_->palette());
  type("arc");
  ASSERT_FALSE(palette_->items().empty());
  EXPECT_EQ(palette_->items().front().title, "Archive");
  key(Qt::Key_Return, "\r");

  EXPECT_EQ(core.archived, (std::vector<std::vector<int64_t>>{{5002}}));
  EXPECT_FALSE(model().palette.get());
  EXPECT_FALSE(palette_->isVisible());
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast.get()->text, "Archived");
}

// Assistive technology finds each row of the list as a button named by its title, and follows
// the list as it narrows; pressing one runs it as a click would.
TEST_F(PaletteViewTest, EachRowIsAButtonNamedByItsTitle) {
  MailCore& core = open();
  list_->moveNext();
  list_->moveNext();
  time.runUntilIdle();
  commandK();
  auto buttons = [this] {
    std::vector<QAccessibleInterface*> out;
    std::vector<QAccessibleInterface*> todo{QAccessible::queryAccessibleInterface(palette_)};
    while (!todo.empty()) {
      QAccessibleInterface* at = todo.back();
      todo.pop_back();
      if (!at) continue;
      if (at->role() == QAccessible::Button && !at->state().invisible &&
          !at->text(QAccessible::Name).isEmpty()) {
        out.push_back(at);
      }
      for (int i = at->childCount() - 1; i >= 0; --i) todo.push_back(at->child(i));
    }
    return out;
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (auto* button : buttons()) out.push_back(button->text(QAccessible::Name).toStdString());
    return out;
  };
  std::vector<std::string> titles;
  for (const auto& item : palette_->items()) titles.push_back(item.title);
  EXPECT_EQ(names(), titles);
  type("arc");
  titles.clear();
  for (const auto& item : palette_->items()) titles.push_back(item.title);
  ASSERT_EQ(names(), titles);
  ASSERT_EQ(titles.front(), "Archive");
  buttons().front()->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // The press is an animated click: it lands when Qt's click timer has run.
  for (int waited = 0; core.archived.empty() && waited < 5000; waited += 10) QTest::qWait(10);
  time.runUntilIdle();
  EXPECT_EQ(core.archived, (std::vector<std::vector<int64_t>>{{5002}}));
  EXPECT_FALSE(model().palette.get());
}

// The rows follow the model while the palette is open: the conversation under the cursor goes,
// its commands go with it, and the highlight stays on the row it was on.
TEST_F(PaletteViewTest, TheRowsFollowTheModelWhileOpenAndReturnRunsTheRowShown) {
  open();
  list_->moveNext();
  time.runUntilIdle();
  commandK();
  const auto titles = [](const std::vector<app::PaletteItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.title);
    return out;
  };
  const auto before = titles(palette_->items());
  ASSERT_NE(std::find(before.begin(), before.end(), "Archive"), before.end());
  // The highlight on the first row that stays, below the conversation's commands.
  const auto compose = std::find(before.begin(), before.end(), "New message");
  ASSERT_NE(compose, before.end());
  for (auto i = before.begin(); i != compose; ++i) key(Qt::Key_Down);
  ASSERT_EQ(palette_->items()[static_cast<size_t>(palette_->palette()->selected())].title,
            "New message");
  model().list().cursorRow.set(std::nullopt);
  time.runUntilIdle();
  const auto after = titles(palette_->items());
  EXPECT_EQ(after, titles(palette_->palette()->items()));
  EXPECT_EQ(std::find(after.begin(), after.end(), "Archive"), after.end());
  EXPECT_LT(after.size(), before.size());
  EXPECT_EQ(palette_->items()[static_cast<size_t>(palette_->palette()->selected())].title,
            "New message");
}

TEST_F(PaletteViewTest, ArrowsMoveTheHighlightWithinTheListAndEscapeCloses) {
  open();
  commandK();
  const int64_t focusBefore = model().focusListRequest.get();
  const int last = static_cast<int>(palette_->items().size()) - 1;
  ASSERT_GT(last, 2);
  key(Qt::Key_Up);
  EXPECT_EQ(palette_->palette()->selected(), 0);
  key(Qt::Key_Down);
  key(Qt::Key_Down);
  EXPECT_EQ(palette_->palette()->selected(), 2);
  // New text puts the highlight back on the first row.
  type("g");
  EXPECT_EQ(palette_->palette()->selected(), 0);
  for (int i = 0; i <= last + 2; ++i) key(Qt::Key_Down);
  EXPECT_EQ(palette_->palette()->selected(), static_cast<int>(palette_->items().size()) - 1);

  key(Qt::Key_Escape);
  EXPECT_FALSE(model().palette.get());
  EXPECT_FALSE(palette_->isVisible());
  EXPECT_EQ(model().focusListRequest.get(), focusBefore + 1);

  // Opened again: an empty field and the first row.
  commandK();
  EXPECT_TRUE(palette_->field()->text().isEmpty());
  EXPECT_EQ(palette_->palette()->selected(), 0);
}

TEST_F(PaletteViewTest, TheThemeListPreviewsTheHighlightedThemeAndEscapeRestoresIt) {
  open();
  const app::ThemePalette inUse = theme_->shown();
  model().palette.set(app::PaletteMode::themes);
  time.runUntilIdle();
  const int start = palette_->palette()->selected();
  ASSERT_TRUE(palette_->items()[static_cast<size_t>(start)].theme);
  EXPECT_EQ(*palette_->items()[static_cast<size_t>(start)].theme, inUse.id);
  EXPECT_FALSE(theme_->preview().get());  // opening previews nothing

  key(Qt::Key_Down);
  ASSERT_TRUE(theme_->preview().get());
  EXPECT_EQ(theme_->preview().get()->id,
            *palette_->items()[static_cast<size_t>(palette_->palette()->selected())].theme);
  key(Qt::Key_Escape);
  EXPECT_FALSE(theme_->preview().get());
  EXPECT_EQ(theme_->shown(), inUse);
}

// In the shortest window the list gives up rows and the panel ends above the bottom edge, its
// corners and shadow whole; the arrows still reach the last row, and a taller window gives the
// rows back.
TEST_F(PaletteViewTest, InAShortWindowThePanelEndsAboveTheBottomEdge) {
  open();
  window_->resize(1140, 572);
  commandK();
  ASSERT_TRUE(palette_->isVisible());
  auto* panel = palette_->findChild<QWidget*>("palette-panel");
  ASSERT_TRUE(panel);
  const auto bottom = [&] { return panel->mapTo(window_.get(), QPoint(0, panel->height())).y(); };
  EXPECT_LE(bottom(), window_->height() - 24);
  for (const bool dark : {false, true}) {
    theme_->setSystemDark(dark);
    recolour();
    QApplication::processEvents();
    EXPECT_TRUE(
        testing::writeScreenshot(*window_, dark ? "palette-short-dark" : "palette-short-light"));
  }
  const int last = static_cast<int>(palette_->items().size()) - 1;
  for (int i = 0; i < last; ++i) key(Qt::Key_Down);
  EXPECT_EQ(palette_->palette()->selected(), last);
  auto* scroll = palette_->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  // The last row shows whole, under the list's 8-pixel top padding.
  const int rowBottom = 8 + (last + 1) * PaletteView::kRowHeight;
  EXPECT_GE(scroll->verticalScrollBar()->value() + scroll->viewport()->height(), rowBottom);
  const int shortList = scroll->height();
  window_->resize(1140, 900);
  QApplication::processEvents();
  EXPECT_GT(scroll->height(), shortList);
  EXPECT_LE(bottom(), window_->height() - 24);
}

TEST_F(PaletteViewTest, TheHeaderAndFooterRulesAreTheFainterLineInEveryTheme) {
  open();
  commandK();
  auto* panel = palette_->findChild<QWidget*>("palette-panel");
  ASSERT_TRUE(panel);
  const auto rgb = [](QRgb c) { return static_cast<app::Color>(c & 0xffffff); };
  for (const app::ThemePalette& palette : app::ThemePalette::all()) {
    theme_->pick(palette);
    QApplication::processEvents();
    const QImage shot = panel->grab().toImage();
    const app::Color line2 = theme_->color(&app::ThemeTokens::line2);
    const int x = shot.width() / 2;
    // The header's rule is its last pixel row, the footer's its first.
    EXPECT_EQ(rgb(shot.pixel(x, 52 - 1)), line2) << palette.id;
    EXPECT_EQ(rgb(shot.pixel(x, shot.height() - 36)), line2) << palette.id;
  }
}

TEST_F(PaletteViewTest, Screenshots) {
  open();
  list_->moveNext();
  time.runUntilIdle();
  for (const bool dark : {false, true}) {
    theme_->setSystemDark(dark);
    recolour();
    commandK();
    key(Qt::Key_Down);
    QApplication::processEvents();
    EXPECT_TRUE(testing::writeScreenshot(
        *window_, dark ? "palette-commands-dark" : "palette-commands-light"));
    type("mo");
    QApplication::processEvents();
    EXPECT_TRUE(
        testing::writeScreenshot(*window_, dark ? "palette-typed-dark" : "palette-typed-light"));
    key(Qt::Key_Escape);
  }
  theme_->setSystemDark(false);
  recolour();
  model().palette.set(app::PaletteMode::themes);
  time.runUntilIdle();
  QApplication::processEvents();
  EXPECT_TRUE(testing::writeScreenshot(*window_, "palette-themes-light"));
  key(Qt::Key_Escape);
}

}  // namespace
}  // namespace vorel::views
