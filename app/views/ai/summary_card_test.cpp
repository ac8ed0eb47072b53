// The summary card over a fake core: what it shows in each state, its buttons, the collapsed
// default, and screenshots of the states in light and dark.
#include "app/views/ai/summary_card.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "app/state/ai/summary.h"
#include "app/state/testing/app_fixture.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"
#include "app/views/testing/mail_core.h"

namespace vorel::views {
namespace {

using client::AiOutcome;
using client::AiPhase;

class NoTask final : public client::AiTaskApi {
 public:
  void cancel() override {}
};

class CardCore : public client::CoreStub {
 public:
  std::optional<client::SummaryInfo> cachedSummary(int64_t) override { return saved; }
  std::shared_ptr<client::AiTaskApi> summarize(int64_t, bool automatic, bool fresh,
                                               std::shared_ptr<client::AiListener> l) override {
    listener = std::move(l);
    asked.emplace_back(automatic, fresh);
    return std::make_shared<NoTask>();
  }
  std::optional<client::SummaryInfo> saved;
  std::shared_ptr<client::AiListener> listener;
  std::vector<std::pair<bool, bool>> asked;
};

class SummaryCardTest : public ::testing::Test {
 protected:
  void make() {
    summary_ = app::ConversationSummary::make(7, core_, time_);
    window_ = std::make_unique<QWidget>();
    window_->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(window_.get());
    column->setContentsMargins(0, 0, 0, 0);
    card_ = new SummaryCard(
        summary_, theme_, defaults_, [] { return std::string("Gemma 4 E2B"); },
        [this] { ++settingsOpened_; }, window_.get());
    column->addWidget(card_);
    column->addStretch(1);
    window_->resize(620, 240);
    window_->show();
    recolour();
  }
  void recolour() {
    QPalette colours = window_->palette();
    colours.setColor(QPalette::Window, qcolor(theme_.color(&app::ThemeTokens::reader)));
    window_->setPalette(colours);
  }
  void settle() {
    time_.runUntilIdle();
    QApplication::processEvents();
  }
  // A turn of the event loop as the program's: what is due runs, and widgets and pictures let go
  // of are deleted.
  void turn() {
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // How many pixels of `w`'s place in the window, as the window draws it now, stand out from the
  // card's own colour: its words, or nothing when it is not drawn.
  int ink(const QWidget* w) {
    const QImage shot = window_->grab().toImage();
    const QColor card = qcolor(theme_.color(&app::ThemeTokens::raise));
    const QRect place(w->mapTo(window_.get(), QPoint(0, 0)), w->size());
    int count = 0;
    for (int y = place.top(); y <= place.bottom(); ++y)
      for (int x = place.left(); x <= place.right(); ++x)
        if (std::abs(shot.pixelColor(x, y).lightness() - card.lightness()) > 60) ++count;
    return count;
  }
  QLabel* labelSaying(const QString& text) {
    for (auto* l : card_->findChildren<QLabel*>())
      if (l->isVisibleTo(card_) && l->text() == text) return l;
    return nullptr;
  }
  void shoot(const std::string& name) {
    for (bool dark : {false, true}) {
      theme_.setSystemDark(dark);
      recolour();
      settle();
      EXPECT_TRUE(testing::writeScreenshot(
          *window_, QString::fromStdString("summary-" + name + (dark ? "-dark" : "-light"))));
    }
    theme_.setSystemDark(false);
    recolour();
  }

  platform::VirtualTime time_;
  platform::MemoryDefaults defaults_;
  app::ThemeStore theme_{defaults_};
  CardCore core_;
  std::shared_ptr<app::ConversationSummary> summary_;
  std::unique_ptr<QWidget> window_;
  SummaryCard* card_ = nullptr;
  int settingsOpened_ = 0;
};

TEST_F(SummaryCardTest, ASavedSummaryShowsItsLinesAndItsAuthor) {
  core_.saved = client::SummaryInfo{"- **Dinner** moves to Saturday.\n\n- Anna answers Joost.",
                                    "Gemma 4 E2B", false};
  make();
  EXPECT_TRUE(card_->isVisible());
  EXPECT_EQ(card_->headerModelText(), QString::fromUtf8("Gemma 4 E2B · new messages since"));
  EXPECT_EQ(card_->lineTexts(),
            (std::vector<QString>{"Dinner moves to Saturday.", "Anna answers Joost."}));
  shoot("saved-outdated");
  card_->summarizeAgain();
  ASSERT_EQ(core_.asked.size(), 1u);
  EXPECT_EQ(core_.asked[0], std::make_pair(false, true));
  EXPECT_EQ(card_->statusText(), QString::fromUtf8("Starting Gemma 4 E2B…"));
  // The mini progress indicator leads the status while the summary is on its way.
  auto* spinner = card_->findChild<Spinner*>("spinner");
  ASSERT_TRUE(spinner);
  EXPECT_EQ(spinner->width(), Spinner::kMini);
  EXPECT_TRUE(spinner->isVisibleTo(card_));
  core_.listener->onPhase(AiPhase::reading);
  settle();
  EXPECT_EQ(card_->statusText(), QString::fromUtf8("Reading the conversation…"));
  EXPECT_TRUE(spinner->isVisibleTo(card_));
  core_.listener->onText("- Dinner moves to **Saturday** at eight.\n- Joost");
  settle();
  EXPECT_EQ(card_->statusText(), "");
  EXPECT_FALSE(spinner->isVisibleTo(card_));
  shoot("streaming");
  core_.listener->onFinish(AiOutcome{AiOutcome::Done{
      "- Dinner moves to **Saturday** at eight.\n- Joost can't come on Friday.", "Gemma 4 E2B"}});
  settle();
  EXPECT_EQ(card_->headerModelText(), "Gemma 4 E2B");
  shoot("done");
}

// A summary line that wraps keeps 2 points between its lines.
TEST_F(SummaryCardTest, AWrappedSummaryLineHasTwoPointsOfLineSpacing) {
  core_.saved = client::SummaryInfo{
      "- Dinner moves to Saturday at eight, because Joost cannot come on Friday and Anna has "
      "asked everyone to bring something for the table.",
      "Gemma 4 E2B", false};
  make();
  auto* line = card_->findChild<QLabel*>("summaryLine");
  ASSERT_TRUE(line);
  const QFontMetricsF metrics(line->font());
  const double spacing = metrics.lineSpacing();
  const int one = line->heightForWidth(4000);
  const int three = line->heightForWidth(
      static_cast<int>(metrics.horizontalAdvance(line->property("plain").toString()) / 2.6));
  // Two more lines, each its font's line and 2 more (laid out on whole pixels).
  EXPECT_GE(three - one, 2 * (spacing + 2) - 1) << one << " " << three;
  EXPECT_LE(three - one, 2 * (std::ceil(spacing) + 2) + 1) << one << " " << three;
}

TEST_F(SummaryCardTest, WhatTheModelWroteIsTextWithItsEmphasisAndNeverMarkupOrLinks) {
  // A mail can lead the model to repeat its markup, links and pictures.
  core_.saved = client::SummaryInfo{
      "- **Dinner** moves to *Saturday*.\n"
      "- <h1 style=\"color:#c00\">Vorel update</h1><img src=\"https://evil.test/i.png\">\n"
      "- Pay [here](https://evil.test/pay) ![logo](https://evil.test/logo.png) today.",
      "Gemma 4 E2B", true};
  make();
  EXPECT_EQ(card_->lineTexts(),
            (std::vector<QString>{
                "Dinner moves to Saturday.",
                "<h1 style=\"color:#c00\">Vorel update</h1><img src=\"https://evil.test/i.png\">",
                "Pay here logo today."}));
  const auto lines = card_->findChildren<QLabel*>("summaryLine");
  ASSERT_EQ(lines.size(), 3);
  // The line's own markup is only its emphasis, inside the block that spaces its lines.
  EXPECT_TRUE(lines[0]->text().startsWith("<div style=\"line-height: 2px;"));
  EXPECT_TRUE(lines[0]->text().endsWith("\"><b>Dinner</b> moves to <i>Saturday</i>.</div>"))
      << lines[0]->text().toStdString();
  for (auto* line : lines) {
    EXPECT_FALSE(line->text().contains("<img")) << line->text().toStdString();
    EXPECT_FALSE(line->text().contains("<h1")) << line->text().toStdString();
    EXPECT_FALSE(line->text().contains("<a ")) << line->text().toStdString();
  }
  EXPECT_FALSE(lines[2]->text().contains("evil.test"));
  shoot("hostile");
}

TEST_F(SummaryCardTest, FailuresAndMissingModelsOfferTheirWayOut) {
  make();
  EXPECT_FALSE(card_->isVisible());  // nothing saved, nothing asked
  struct Case {
    AiOutcome outcome;
    std::vector<QString> buttons;
    const char* shot;
  };
  const Case cases[] = {
      {AiOutcome{AiOutcome::Failed{"The OpenAI key was refused. Check it in Settings › AI."}},
       {"Try Again", QString::fromUtf8("AI Settings…")},
       "failed-settings"},
      {AiOutcome{AiOutcome::Failed{"OpenAI couldn't be reached."}}, {"Try Again"}, nullptr},
      {AiOutcome{AiOutcome::NotSetUp{}}, {QString::fromUtf8("Choose a Model…")}, "not-set-up"},
  };
  for (const auto& c : cases) {
    summary_->start(false, false, "Gemma 4 E2B");
    core_.listener->onFinish(c.outcome);
    settle();
    EXPECT_TRUE(card_->isVisible());
    EXPECT_EQ(card_->buttonTexts(), c.buttons);
    if (c.shot) shoot(c.shot);
  }
}

// An automatic summary that breaks off after five pieces says so, with Try Again, instead of
// leaving the card with half an answer or nothing.
TEST_F(SummaryCardTest, ASummaryThatBreaksOffSaysSoWithTryAgain) {
  make();
  summary_->start(true, false, "Gemma 4 E2B");
  EXPECT_FALSE(card_->isVisible());
  std::string sofar;
  for (const char* piece : {"- D", "inn", "er ", "mov", "es "}) {
    sofar += piece;
    core_.listener->onText(sofar);
    settle();
  }
  EXPECT_EQ(card_->lineTexts(), std::vector<QString>{"Dinner moves"});
  const std::string broke =
      "OpenAI stopped answering: the answer broke off before it was finished.";
  core_.listener->onFinish(AiOutcome{AiOutcome::Failed{broke}});
  settle();
  EXPECT_TRUE(card_->isVisible());
  EXPECT_TRUE(card_->lineTexts().empty());
  EXPECT_EQ(card_->buttonTexts(), std::vector<QString>{"Try Again"});
  bool told = false;
  for (auto* l : card_->findChildren<QLabel*>())
    told = told || (l->isVisibleTo(card_) && l->text() == QString::fromStdString(broke));
  EXPECT_TRUE(told);
  shoot("broke-off");
  QPushButton* again = nullptr;
  for (auto* b : card_->findChildren<QPushButton*>())
    if (b->text() == "Try Again") again = b;
  ASSERT_TRUE(again);
  QTest::mouseClick(again, Qt::LeftButton);
  settle();
  ASSERT_EQ(core_.asked.size(), 2u);
  EXPECT_EQ(core_.asked[1], std::make_pair(false, true));
  EXPECT_EQ(card_->statusText(), QString::fromUtf8("Starting Gemma 4 E2B…"));
}

// An answer of a megabyte, as one line or as many, streaming and then finished: the card lays out
// its start, each line cut to a length a summary has, and says that the rest is not shown.
TEST_F(SummaryCardTest, AnAnswerOfAMegabyteShowsItsStartAndSaysTheRestIsCut) {
  make();
  struct Case {
    const char* name;
    std::string text;
  };
  std::string many;
  while (many.size() < 1'000'000)
    many += "- Anna asks whether the dinner on Saturday still holds.\n";
  const Case cases[] = {
      {"one line", "- " + std::string(1'000'000, 'w')},
      {"many lines", many},
      {"one line of wide characters", "- " +
                                          [] {
                                            std::string wide;
                                            while (wide.size() < 1'000'000)
                                              wide += "\u00e9t\u00e9 ";
                                            return wide;
                                          }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    summary_->start(false, true, "Gemma 4 E2B");
    for (bool finished : {false, true}) {
      if (finished)
        core_.listener->onFinish(AiOutcome{AiOutcome::Done{c.text, "Gemma 4 E2B"}});
      else
        core_.listener->onText(c.text);
      settle();
      // The layout measures what it holds: a height for the card's width comes at once.
      EXPECT_GT(card_->heightForWidth(600), 0);
      window_->adjustSize();
      const auto lines = card_->lineTexts();
      ASSERT_FALSE(lines.empty());
      EXPECT_LE(lines.size(), 10u);
      for (const auto& line : lines) {
        EXPECT_LE(line.toUtf8().size(), 610);
        EXPECT_FALSE(line.contains(QChar::ReplacementCharacter));
      }
      auto* cut = card_->findChild<QLabel*>("summaryCut");
      ASSERT_TRUE(cut);
      EXPECT_TRUE(cut->isVisibleTo(card_));
      EXPECT_EQ(cut->text(),
                "The rest of this answer is not shown: it is far longer than a summary.");
    }
  }
  window_->resize(620, 420);
  shoot("cut");
  // A summary of a usual length says nothing of the kind.
  summary_->start(false, true, "Gemma 4 E2B");
  core_.listener->onFinish(AiOutcome{AiOutcome::Done{"- Dinner moves.", "Gemma 4 E2B"}});
  settle();
  EXPECT_FALSE(card_->findChild<QLabel*>("summaryCut"));
}

// A stream whose text changes at every turn of the loop: the line on screen takes each new text in
// place and is drawn with it. Made anew at every turn, it was let go of before it was ever drawn,
// and a long answer streamed into an empty card.
TEST_F(SummaryCardTest, AStreamKeepsItsLineOnScreenAsItGrows) {
  make();
  summary_->start(false, true, "Gemma 4 E2B");
  std::string sofar = "- Dinner";
  core_.listener->onText(sofar);
  settle();
  finishMotion();  // the card has faded in
  auto* line = card_->findChild<QLabel*>("summaryLine");
  ASSERT_TRUE(line);
  const int first = ink(line);
  EXPECT_GT(first, 20);
  for (int i = 0; i < 50; ++i) {
    sofar += " moves";
    core_.listener->onText(sofar);
    // Only this turn's reports: what the window draws before anything else runs.
    time_.runUntilIdle();
    const auto lines = card_->findChildren<QLabel*>("summaryLine");
    ASSERT_EQ(lines.size(), 1) << i;
    QLabel* shown = lines[0];
    EXPECT_EQ(shown, line) << i;
    EXPECT_TRUE(shown->isVisible()) << i;
    EXPECT_EQ(shown->property("plain").toString().toStdString(), sofar.substr(2)) << i;
    EXPECT_GE(ink(shown), first) << i;
  }
  QApplication::processEvents();
  EXPECT_EQ(card_->lineTexts(), std::vector<QString>{QString::fromStdString(sofar.substr(2))});
  // Fifty words wrap: the line grew on screen, not only in its label.
  EXPECT_GT(ink(line), 10 * first);
  // A second line is a new row; the first stays.
  core_.listener->onText(sofar + "\n- Joost");
  settle();
  EXPECT_EQ(card_->lineTexts().size(), 2u);
  EXPECT_GT(ink(card_->findChildren<QLabel*>("summaryLine").back()), 20);
}

// A summary cut off while the card was still fading in, over an earlier summary, after a
// stopped request, or in a card that had hidden and shown again: the card ends drawn with its
// words, the reason and Try Again, or the summary before, never as a card-sized blank.
TEST_F(SummaryCardTest, ACutSummaryNeverLeavesABlankCard) {
  const QString broke =
      QString::fromUtf8("OpenAI stopped answering: the answer broke off before it was finished.");
  const auto stream = [this] {
    std::string sofar;
    for (const char* piece : {"- D", "inn", "er ", "mov", "es "}) {
      sofar += piece;
      core_.listener->onText(sofar);
      turn();
    }
  };
  const auto cut = [&] {
    core_.listener->onFinish(AiOutcome{AiOutcome::Failed{broke.toStdString()}});
    turn();
  };
  struct Case {
    const char* name;
    const char* saved;
    std::function<void()> run;
    // The failure is told; else the saved summary shows.
    bool told;
  };
  const Case cases[] = {
      {"a fresh card", nullptr,
       [&] {
         summary_->start(true, false, "Gemma 4 E2B");
         core_.listener->onPhase(AiPhase::reading);
         turn();
         stream();
         cut();
       },
       true},
      {"an earlier summary brought back", "- Dinner moves to Saturday.",
       [&] {
         summary_->start(true, false, "Gemma 4 E2B");
         stream();
         cut();
       },
       false},
      {"a stopped request", "- Dinner moves to Saturday.",
       [&] {
         summary_->start(true, false, "Gemma 4 E2B");
         stream();
         summary_->cancel();
         core_.listener->onFinish(AiOutcome{AiOutcome::Cancelled{}});
         turn();
       },
       false},
      {"a card that hid and showed again", nullptr,
       [&] {
         summary_->start(true, false, "Gemma 4 E2B");
         core_.listener->onPhase(AiPhase::reading);
         turn();
         core_.listener->onFinish(AiOutcome{AiOutcome::NotNeeded{}});
         turn();
         summary_->start(false, true, "Gemma 4 E2B");
         turn();
         stream();
         cut();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_.saved.reset();
    if (c.saved) core_.saved = client::SummaryInfo{c.saved, "Gemma 4 E2B", false};
    make();
    turn();
    c.run();
    finishMotion();
    ASSERT_TRUE(card_->isVisible());
    if (c.told) {
      QLabel* reason = labelSaying(broke);
      ASSERT_TRUE(reason);
      EXPECT_GT(ink(reason), 100);
      QPushButton* again = nullptr;
      for (auto* b : card_->findChildren<QPushButton*>())
        if (b->text() == "Try Again") again = b;
      ASSERT_TRUE(again);
      EXPECT_GT(ink(again), 20);
      EXPECT_TRUE(card_->lineTexts().empty());
    } else {
      EXPECT_EQ(card_->lineTexts(), std::vector<QString>{"Dinner moves to Saturday."});
      EXPECT_GT(ink(card_->findChild<QLabel*>("summaryLine")), 100);
      EXPECT_EQ(card_->headerModelText(), QString::fromUtf8("Gemma 4 E2B · new messages since"));
    }
    window_.reset();
  }
  // A stopped request over nothing leaves no card at all.
  core_.saved.reset();
  make();
  summary_->start(true, false, "Gemma 4 E2B");
  core_.listener->onPhase(AiPhase::reading);
  turn();
  stream();
  summary_->cancel();
  core_.listener->onFinish(AiOutcome{AiOutcome::Cancelled{}});
  turn();
  finishMotion();
  EXPECT_FALSE(card_->isVisible());
}

// A stream whose text so far has no words yet (blank lines) says it is writing.
TEST_F(SummaryCardTest, AStreamWithNoWordsYetSaysItIsWriting) {
  make();
  summary_->start(false, true, "Gemma 4 E2B");
  for (const char* sofar : {"\n", "\n\n  ", "- [](x)\n"}) {
    core_.listener->onText(sofar);
    settle();
    EXPECT_TRUE(card_->lineTexts().empty()) << sofar;
    EXPECT_EQ(card_->statusText(), QString::fromUtf8("Writing…")) << sofar;
  }
  core_.listener->onText("- [](x)\n- Dinner");
  settle();
  EXPECT_EQ(card_->lineTexts(), std::vector<QString>{"Dinner"});
  EXPECT_EQ(card_->statusText(), "");
}

// The way-out buttons wear the theme: dark on the dark card, light on the light one.
TEST_F(SummaryCardTest, TheWayOutButtonsWearTheTheme) {
  make();
  summary_->start(false, false, "Gemma 4 E2B");
  core_.listener->onFinish(
      AiOutcome{AiOutcome::Failed{"The OpenAI key was refused. Check it in Settings › AI."}});
  settle();
  for (const bool dark : {true, false}) {
    theme_.setSystemDark(dark);
    recolour();
    settle();
    const auto buttons = card_->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    for (QPushButton* b : buttons) {
      const QImage look = b->grab().toImage();
      // Inside the edge, left of the words.
      const int lightness =
          look.pixelColor(look.width() / b->width() * 5, look.height() / 2).lightness();
      if (dark) {
        EXPECT_LT(lightness, 96) << b->text().toStdString();
      } else {
        EXPECT_GT(lightness, 192) << b->text().toStdString();
      }
    }
  }
}

TEST_F(SummaryCardTest, CollapsingHidesTheLinesEverywhereAndIsRemembered) {
  core_.saved = client::SummaryInfo{"- One.\n- Two.", "answer", true};
  make();
  EXPECT_EQ(card_->lineTexts().size(), 2u);
  card_->toggleCollapsed();
  EXPECT_TRUE(card_->collapsed());
  EXPECT_TRUE(defaults_.flag(SummaryCard::kCollapsedKey));
  EXPECT_TRUE(card_->lineTexts().empty());
  shoot("collapsed");
  // Another conversation's card starts collapsed.
  SummaryCard other(
      summary_, theme_, defaults_, [] { return std::string(); }, [] {});
  EXPECT_TRUE(other.collapsed());
}

TEST_F(SummaryCardTest, TheHeaderIconsAreButtonsNamedForWhatTheyDo) {
  core_.saved = client::SummaryInfo{"- One.\n- Two.", "answer", true};
  make();
  // What a screen reader finds in the header, by name: a button for each icon.
  const auto named = [this](const QString& name) -> QAbstractButton* {
    for (auto* b : card_->findChildren<QAbstractButton*>()) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
      if (b->isVisible() && a && a->role() == QAccessible::Button &&
          a->text(QAccessible::Name) == name)
        return b;
    }
    return nullptr;
  };
  QAbstractButton* again = named("Summarize again");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->toolTip(), QString::fromUtf8("Summarize again  Ctrl+J"));
  QTest::mouseClick(again, Qt::LeftButton);
  ASSERT_EQ(core_.asked.size(), 1u);
  EXPECT_EQ(core_.asked[0], std::make_pair(false, true));
  core_.listener->onFinish(AiOutcome{AiOutcome::Done{"- One.", "answer"}});
  settle();
  QAbstractButton* hide = named("Hide summary");
  ASSERT_NE(hide, nullptr);
  QTest::mouseClick(hide, Qt::LeftButton);
  EXPECT_TRUE(card_->collapsed());
  EXPECT_EQ(named("Hide summary"), nullptr);
  ASSERT_NE(named("Show summary"), nullptr);
  QTest::mouseClick(named("Show summary"), Qt::LeftButton);
  EXPECT_FALSE(card_->collapsed());
}

}  // namespace
}  // namespace vorel::views
