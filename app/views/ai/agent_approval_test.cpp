// The approval card over the dimmed window: the dimming holds the keyboard, none of the card's
// controls, and gives it back after; Return never allows, Escape anywhere in the window refuses;
// its fresh grants, the grants the user picks, the toast after a decision, and screenshots in light
// and dark.
#include "app/views/ai/agent_approval.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/state/testing/app_fixture.h"
#include "app/views/kit/view_kit.h"
#include "app/views/shell/toast_view.h"
#include "app/views/testing/deciding_core.h"
#include "app/views/testing/mail_core.h"

namespace vorel::views {
namespace {

using DecidingCore = testing::DecidingCore<app::testing::QuietCore>;
using Grant = client::AgentGrant;

class AgentApprovalTest : public app::testing::AppFixture {
 protected:
  DecidingCore& open() {
    DecidingCore& core = start(std::make_shared<DecidingCore>());
    theme_ = std::make_unique<app::ThemeStore>(defaults);
    window_ = std::make_unique<QWidget>();
    window_->setAutoFillBackground(true);
    window_->resize(900, 560);
    overlay_ = new AgentApprovalOverlay(model(), *theme_, window_.get());
    window_->show();
    recolour();
    return core;
  }
  void recolour() {
    QPalette colours = window_->palette();
    colours.setColor(QPalette::Window, qcolor(theme_->color(&app::ThemeTokens::reader)));
    window_->setPalette(colours);
  }
  void ask(int64_t id, std::string name) {
    model().pendingAgent.assign(app::PendingAgent{id, std::move(name)});
    time.runUntilIdle();
    QApplication::processEvents();
  }
  void key(Qt::Key k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(overlay_->card(), &press);
    time.runUntilIdle();
  }

  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<QWidget> window_;
  AgentApprovalOverlay* overlay_ = nullptr;
};

TEST_F(AgentApprovalTest, ReturnNeverAllowsAndEscapeAnywhereRefuses) {
  DecidingCore& core = open();
  auto* typing = new QLineEdit(window_.get());
  typing->show();
  QApplication::setActiveWindow(window_.get());
  typing->setFocus();
  QApplication::processEvents();
  ASSERT_EQ(QApplication::focusWidget(), typing);
  EXPECT_FALSE(overlay_->isVisible());
  ask(4, "Claude Desktop");
  ASSERT_TRUE(overlay_->isVisible() && overlay_->card());
  EXPECT_EQ(overlay_->geometry(), window_->rect());
  // Keys typed on go nowhere: not to the field beneath, not to a control of the card.
  EXPECT_EQ(QApplication::focusWidget(), overlay_);
  QTest::keyClicks(QApplication::focusWidget(), "zz ");
  EXPECT_EQ(typing->text(), "");
  for (bool dark : {false, true}) {
    theme_->setSystemDark(dark);
    recolour();
    overlay_->card()->update();
    QApplication::processEvents();
    EXPECT_TRUE(
        testing::writeScreenshot(*window_, dark ? "agent-approval-dark" : "agent-approval-light"));
  }
  key(Qt::Key_Return);
  key(Qt::Key_Enter);
  EXPECT_TRUE(core.decided.empty());
  EXPECT_TRUE(overlay_->isVisible());
  overlay_->card()->findChild<QPushButton*>("allow")->click();
  time.runUntilIdle();
  ASSERT_EQ(core.decided.size(), 1u);
  EXPECT_EQ(core.decided[0], (DecidingCore::Decision{4, true, {Grant::read, Grant::draft}}));
  EXPECT_FALSE(overlay_->isVisible());
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast.get()->text, "Claude Desktop can use Vorel");
  ask(5, "Sorter");
  key(Qt::Key_Escape);
  EXPECT_EQ(core.decided.back(), (DecidingCore::Decision{5, false, {}}));
  // Escape refuses, only once, and the field behind the card has the keyboard again.
  EXPECT_EQ(QApplication::focusWidget(), typing);
  QTest::keyClicks(typing, "notes");
  ask(6, "Sorter");
  ASSERT_EQ(QApplication::focusWidget(), overlay_);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  time.runUntilIdle();
  EXPECT_EQ(core.decided.back(), (DecidingCore::Decision{6, false, {}}));
  EXPECT_EQ(core.decided.size(), 3u);
  EXPECT_FALSE(overlay_->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), typing);
  EXPECT_EQ(typing->text(), "notes");
  // With no card up, Escape is the field's again.
  QTest::keyClick(typing, Qt::Key_Escape);
  time.runUntilIdle();
  EXPECT_EQ(core.decided.size(), 3u);
}

// Every card comes up in one place, whole inside the window, wherever the pointer is and however
// long the agent's name; where the pointer rests on it, a click from there decides nothing
// until the pointer moves.
TEST_F(AgentApprovalTest, EveryCardComesUpInOnePlaceAndARestingPointerClicksNothing) {
  DecidingCore& core = open();
  window_->resize(1400, 780);
  QApplication::processEvents();
  const QPoint middle(window_->width() / 2, window_->height() / 2);
  const std::string name =
      "Quarterly-planning-research-assistant-for-every-team-in-the-whole-company-v2.7.1";
  struct Case {
    int64_t id;
    std::string name;
    std::optional<QPoint> pointer;  // in the window; none: outside it
  };
  const Case cases[] = {{3, name, middle},
                        {4, "ag-young", std::nullopt},
                        {5, "ag-drafter", QPoint(40, 40)},
                        {6, "Sorter", QPoint(window_->width() - 20, window_->height() - 20)}};
  std::optional<QRect> place;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QCursor::setPos(window_->mapToGlobal(c.pointer.value_or(QPoint(-200, -200))));
    ask(c.id, c.name);
    AgentApproval* card = overlay_->card();
    ASSERT_TRUE(card);
    if (!place) place = card->geometry();
    EXPECT_EQ(card->geometry(), *place);
    const QRect panel = card->panel().translated(card->pos());
    EXPECT_TRUE(overlay_->rect().contains(panel));
    auto* allow = card->findChild<QPushButton*>("allow");
    EXPECT_LE(allow->mapTo(window_.get(), allow->rect().bottomLeft()).y(), window_->height() - 16);
    // A long name is cut, the tooltip has all of it.
    auto* title = card->findChild<QLabel*>("title");
    ASSERT_TRUE(title);
    if (c.name == name) {
      EXPECT_TRUE(title->text().endsWith(QString::fromUtf8("… wants to use your mail")))
          << title->text().toStdString();
      EXPECT_EQ(title->toolTip(), QString::fromStdString(name));
      for (bool dark : {false, true}) {
        theme_->setSystemDark(dark);
        recolour();
        card->update();
        QApplication::processEvents();
        EXPECT_TRUE(testing::writeScreenshot(
            *window_, dark ? "agent-approval-long-name-dark" : "agent-approval-long-name-light"));
      }
    } else {
      EXPECT_EQ(title->text().toStdString(), c.name + " wants to use your mail");
    }
    key(Qt::Key_Escape);
    ASSERT_EQ(core.decided.back().id, c.id);
  }

  // The pointer rests on Allow as the card comes up: a click from there does nothing until the
  // pointer moves.
  const size_t decided = core.decided.size();
  ask(7, "Sorter");
  auto* allow = overlay_->card()->findChild<QPushButton*>("allow");
  const QPoint onAllow = allow->mapToGlobal(allow->rect().center());
  key(Qt::Key_Escape);
  QCursor::setPos(onAllow);
  ask(8, "Sorter");
  allow = overlay_->card()->findChild<QPushButton*>("allow");
  ASSERT_EQ(allow->mapToGlobal(allow->rect().center()), onAllow);
  QTest::mouseClick(allow, Qt::LeftButton, {}, allow->rect().center());
  time.runUntilIdle();
  EXPECT_EQ(core.decided.size(), decided + 1);
  EXPECT_EQ(core.decided.back().id, 7);
  QTest::mouseMove(allow, allow->rect().center() + QPoint(8, 0));
  QTest::mouseClick(allow, Qt::LeftButton, {}, allow->rect().center() + QPoint(8, 0));
  time.runUntilIdle();
  EXPECT_EQ(core.decided.back(), (DecidingCore::Decision{8, true, {Grant::read, Grant::draft}}));
}

// By keys: Tab from the window brings the keyboard to the card and round its controls, each
// showing the ring; Space or Return on Allow asks again by name on a sheet whose ring starts on
// Cancel, so a stray key grants nothing; Tab to the sheet's Allow and Space allows.
TEST_F(AgentApprovalTest, TabReachesTheCardAndAllowingByKeysIsAskedAgain) {
  DecidingCore& core = open();
  auto* list = new QPushButton("behind", window_.get());
  list->show();
  QApplication::setActiveWindow(window_.get());
  list->setFocus();
  QApplication::processEvents();
  ask(4, "ag-old");
  AgentApproval* card = overlay_->card();
  ASSERT_TRUE(card);
  ASSERT_EQ(QApplication::focusWidget(), overlay_);
  const auto tab = [&](Qt::Key k = Qt::Key_Tab) {
    QTest::keyClick(QApplication::focusWidget(), k);
    time.runUntilIdle();
    QApplication::processEvents();
    return QApplication::focusWidget();
  };
  EXPECT_EQ(tab(), card->read());
  EXPECT_EQ(tab(), card->organize());
  EXPECT_EQ(tab(), card->draft());
  auto* refuse = card->findChild<QPushButton*>("refuse");
  auto* allow = card->findChild<QPushButton*>("allow");
  EXPECT_EQ(tab(), refuse);
  EXPECT_EQ(tab(), allow);
  EXPECT_EQ(tab(), card->read()) << "round and round while the card is up";
  EXPECT_EQ(tab(Qt::Key_Backtab), allow);
  for (bool dark : {false, true}) {
    theme_->setSystemDark(dark);
    recolour();
    card->update();
    QApplication::processEvents();
    EXPECT_TRUE(testing::writeScreenshot(*window_, dark ? "agent-approval-allow-focused-dark"
                                                        : "agent-approval-allow-focused-light"));
  }
  theme_->setSystemDark(false);
  for (Qt::Key stray : {Qt::Key_Space, Qt::Key_Return}) {
    SCOPED_TRACE(stray);
    allow->setFocus();
    QTest::keyClick(allow, stray);
    time.runUntilIdle();
    QApplication::processEvents();
    ASSERT_TRUE(card->asking());
    auto* sheet = window_->findChild<ConfirmSheet*>("confirmSheet");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(QApplication::focusWidget(), sheet->cancelButton());
    // A second stray key lands on Cancel: nothing is decided, the card stays.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    time.runUntilIdle();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(core.decided.empty());
    EXPECT_FALSE(card->asking());
    EXPECT_EQ(overlay_->card(), card);
  }
  card->organize()->setChecked(true);
  allow->setFocus();
  QTest::keyClick(allow, Qt::Key_Space);
  time.runUntilIdle();
  QApplication::processEvents();
  auto* sheet = window_->findChild<ConfirmSheet*>("confirmSheet");
  ASSERT_TRUE(sheet && sheet->isVisible());
  // Granting is not drawn as a removal: the sheet's Allow wears the accent, not red.
  {
    QPushButton* action = sheet->actionButton();
    const QColor fill = action->grab().toImage().pixelColor(6, action->height() / 2);
    const QColor accent = tokenColor(*theme_, &app::ThemeTokens::accent);
    EXPECT_LT(std::abs(fill.red() - accent.red()) + std::abs(fill.green() - accent.green()) +
                  std::abs(fill.blue() - accent.blue()),
              40)
        << fill.name().toStdString();
  }
  for (bool dark : {false, true}) {
    theme_->setSystemDark(dark);
    recolour();
    QApplication::processEvents();
    EXPECT_TRUE(testing::writeScreenshot(
        *window_, dark ? "agent-approval-asked-dark" : "agent-approval-asked-light"));
  }
  theme_->setSystemDark(false);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), sheet->actionButton());
  EXPECT_EQ(sheet->actionButton()->text(), "Allow");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  time.runUntilIdle();
  QApplication::processEvents();
  ASSERT_EQ(core.decided.size(), 1u);
  EXPECT_EQ(core.decided[0],
            (DecidingCore::Decision{4, true, {Grant::read, Grant::organize, Grant::draft}}));
  EXPECT_FALSE(overlay_->isVisible());
}

TEST_F(AgentApprovalTest, TheGrantsPickedAreSentInTheirOrder) {
  DecidingCore& core = open();
  struct Case {
    bool read, organize, draft;
    std::vector<Grant> grants;
  };
  const Case cases[] = {
      {true, true, false, {Grant::read, Grant::organize}},
      {false, false, false, {}},
      {true, true, true, {Grant::read, Grant::organize, Grant::draft}},
  };
  int64_t id = 10;
  for (const auto& c : cases) {
    ask(++id, "Agent");
    AgentApproval* card = overlay_->card();
    EXPECT_TRUE(card->read()->isChecked());  // fresh for every agent
    EXPECT_FALSE(card->organize()->isChecked());
    card->read()->setChecked(c.read);
    card->organize()->setChecked(c.organize);
    card->draft()->setChecked(c.draft);
    card->allow();
    time.runUntilIdle();
    EXPECT_EQ(core.decided.back(), (DecidingCore::Decision{id, true, c.grants}));
  }
}

// Agents that ask while a card is up wait their turn: the card of the first stays as the user
// left it however often the others ask, and each answer brings the next agent's card, fresh.
TEST_F(AgentApprovalTest, AgentsAskingMeanwhileGetTheirCardsInTurn) {
  DecidingCore& core = open();
  const auto request = [&](int64_t id, std::string name) {
    core.listener->onEvent({client::CoreEvent::AgentRequest{id, std::move(name)}});
    time.runUntilIdle();
    QApplication::processEvents();
  };
  const auto title = [&] {
    return overlay_->card()->findChild<QLabel*>("title")->text().toStdString();
  };
  request(21, "Older agent");
  ASSERT_TRUE(overlay_->card());
  AgentApproval* first = overlay_->card();
  first->organize()->setChecked(true);
  request(22, "Newer agent");
  request(21, "Older agent");
  request(22, "Newer agent");
  EXPECT_EQ(overlay_->card(), first);
  EXPECT_TRUE(first->organize()->isChecked());
  EXPECT_EQ(title(), "Older agent wants to use your mail");
  first->allow();
  time.runUntilIdle();
  QApplication::processEvents();
  ASSERT_TRUE(overlay_->isVisible() && overlay_->card());
  EXPECT_EQ(title(), "Newer agent wants to use your mail");
  EXPECT_FALSE(overlay_->card()->organize()->isChecked());
  for (bool dark : {false, true}) {
    theme_->setSystemDark(dark);
    recolour();
    overlay_->card()->update();
    QApplication::processEvents();
    EXPECT_TRUE(testing::writeScreenshot(
        *window_, dark ? "agent-approval-next-in-turn-dark" : "agent-approval-next-in-turn-light"));
  }
  overlay_->card()->refuse();
  time.runUntilIdle();
  QApplication::processEvents();
  EXPECT_FALSE(overlay_->isVisible());
  EXPECT_EQ(core.decided,
            (std::vector<DecidingCore::Decision>{
                {21, true, {Grant::read, Grant::organize, Grant::draft}}, {22, false, {}}}));
}

}  // namespace
}  // namespace vorel::views
