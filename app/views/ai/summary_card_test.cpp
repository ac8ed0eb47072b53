// The summary card over a fake core: what it shows in each state, its buttons, the collapsed
// default, and screenshots of the states in light and dark.
#include "app/views/ai/summary_card.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>

#include "app/state/ai/summary.h"
#include "app/state/testing/app_fixture.h"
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
// place. Made anew at every turn, it was let go of before it was ever drawn, and a long answer
// streamed into an empty card.
TEST_F(SummaryCardTest, AStreamKeepsItsLineOnScreenAsItGrows) {
  make();
  summary_->start(false, true, "Gemma 4 E2B");
  std::string sofar = "- Dinner";
  core_.listener->onText(sofar);
  settle();
  auto* line = card_->findChild<QLabel*>("summaryLine");
  ASSERT_TRUE(line);
  for (int i = 0; i < 50; ++i) {
    sofar += " moves";
    core_.listener->onText(sofar);
    time_.runUntilIdle();
    EXPECT_EQ(card_->findChild<QLabel*>("summaryLine"), line) << i;
    EXPECT_TRUE(line->isVisibleTo(card_)) << i;
  }
  QApplication::processEvents();
  EXPECT_EQ(card_->lineTexts(), std::vector<QString>{QString::fromStdString(sofar.substr(2))});
  // A second line is a new row; the first stays.
  core_.listener->onText(sofar + "\n- Joost");
  settle();
  EXPECT_EQ(card_->lineTexts().size(), 2u);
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
