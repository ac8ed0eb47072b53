// The approval card over the dimmed window: it leaves the keyboard where it was, Return never
// allows, Escape anywhere in the window refuses; its fresh grants, the grants the user picks, the
// toast after a decision, and screenshots in light and dark.
#include "app/views/ai/agent_approval.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/state/testing/app_fixture.h"
#include "app/views/kit/view_kit.h"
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
  EXPECT_EQ(QApplication::focusWidget(), typing);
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
  // Escape refuses wherever the keyboard is, here the field behind the card, and only once.
  QTest::keyClicks(typing, "notes");
  ask(6, "Sorter");
  ASSERT_EQ(QApplication::focusWidget(), typing);
  QTest::keyClick(typing, Qt::Key_Escape);
  time.runUntilIdle();
  EXPECT_EQ(core.decided.back(), (DecidingCore::Decision{6, false, {}}));
  EXPECT_EQ(core.decided.size(), 3u);
  EXPECT_FALSE(overlay_->isVisible());
  EXPECT_EQ(typing->text(), "notes");
  // With no card up, Escape is the field's again.
  QTest::keyClick(typing, Qt::Key_Escape);
  time.runUntilIdle();
  EXPECT_EQ(core.decided.size(), 3u);
}

TEST_F(AgentApprovalTest, TheCardComesUpAwayFromThePointerAndALongNameIsCut) {
  DecidingCore& core = open();
  window_->resize(1400, 900);
  QApplication::processEvents();
  // The pointer rests where a centred card would come up.
  const QPoint middle(window_->width() / 2, window_->height() / 2);
  QCursor::setPos(window_->mapToGlobal(middle));
  ASSERT_EQ(window_->mapFromGlobal(QCursor::pos()), middle);
  const std::string name =
      "Quarterly-planning-research-assistant-for-every-team-in-the-whole-company-v2.7.1";
  ask(3, name);
  AgentApproval* card = overlay_->card();
  ASSERT_TRUE(card);
  EXPECT_FALSE(card->geometry().contains(middle));
  EXPECT_TRUE(overlay_->rect().contains(card->panel().translated(card->pos())));
  // A click the user meant for the window lands on the backdrop and decides nothing.
  QWidget* under = window_->childAt(middle);
  ASSERT_TRUE(under);
  EXPECT_FALSE(under == card || card->isAncestorOf(under));
  QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(window_.get(), middle));
  time.runUntilIdle();
  EXPECT_TRUE(core.decided.empty());
  // The name fits its line, cut with an ellipsis; the tooltip has all of it.
  auto* title = card->findChild<QLabel*>("title");
  ASSERT_TRUE(title);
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
  key(Qt::Key_Escape);
  ASSERT_EQ(core.decided.size(), 1u);

  // A window with no room beside the pointer: the card comes up where Allow is under it, and a
  // click from there does nothing until the pointer moves.
  window_->resize(600, 420);
  QCursor::setPos(window_->mapToGlobal(QPoint(-200, -200)));
  QApplication::processEvents();
  ask(4, "Sorter");
  auto* allow = overlay_->card()->findChild<QPushButton*>("allow");
  const QPoint onAllow = allow->mapToGlobal(allow->rect().center());
  key(Qt::Key_Escape);
  QCursor::setPos(onAllow);
  ask(5, "Sorter");
  allow = overlay_->card()->findChild<QPushButton*>("allow");
  ASSERT_EQ(allow->mapToGlobal(allow->rect().center()), onAllow);
  QTest::mouseClick(allow, Qt::LeftButton, {}, allow->rect().center());
  time.runUntilIdle();
  EXPECT_EQ(core.decided.back().id, 4);
  QTest::mouseMove(allow, allow->rect().center() + QPoint(8, 0));
  QTest::mouseClick(allow, Qt::LeftButton, {}, allow->rect().center() + QPoint(8, 0));
  time.runUntilIdle();
  EXPECT_EQ(core.decided.back(), (DecidingCore::Decision{5, true, {Grant::read, Grant::draft}}));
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
