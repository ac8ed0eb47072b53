// The summary card end to end on the real core against a stand-in for OpenAI's Responses API
// (tests/peers/servers/ai-standin), as a person meets it on opening a conversation: the
// automatic summary of a provider that sends a few pieces and then closes the connection without
// its completion ends in a card that is drawn with the reason and Try Again, for a conversation
// seen for the first time and for one whose summary had failed before.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/state/ai/ai_model.h"
#include "app/state/ai/summary.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/ai/summary_card.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/qt_main_thread.h"
#include "app/views/kit/view_kit.h"
#include "app/views/reader/reader_column.h"
#include "app/views/shell/main_window.h"
#include "app/views/testing/real_core.h"
#include "app/views/testing/spin.h"
#include "app/views/testing/themed_shots.h"
#include "bridge-client/core.h"
#include "platform/defaults/defaults.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

namespace fs = std::filesystem;
using vorel::testing::spinUntil;

class AiRemoteView : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = standin_.start("ai-standin"); !why.empty()) VOREL_PEER_MISSING(why);
    const std::string data = (home_.path() / "data").string();
    dataHome_.emplace("XDG_DATA_HOME", data);
    const std::string folder = data + "/Vorel/AiRemote";
    QProcess sample;
    sample.start(VOREL_SAMPLE_TOOL, {"--dir", QString::fromStdString(folder), "--threads", "8"});
    ASSERT_TRUE(sample.waitForFinished(120'000)) << sample.errorString().toStdString();
    ASSERT_EQ(sample.exitCode(), 0) << sample.readAllStandardError().toStdString();
    env_ = testing::realCoreEnvironment(main_, clock_, defaults_);
    auto made = app::AppModel::create(env_);
    ASSERT_TRUE(made) << made.error();
    model_ = std::move(*made);
    model_->ai().setAiBackgroundAllowed(false);
    theme_ = std::make_unique<app::ThemeStore>(defaults_, app::ThemeMode::light);
  }
  void TearDown() override {
    window_.reset();
    model_.reset();
    theme_.reset();
    dataHome_.reset();
  }

  // OpenAI at the stand-in, answering as `behaviour` says, with automatic summaries on.
  void use(const std::string& behaviour) {
    client::AiSettingsInfo ai = model_->core().aiSettings();
    ai.provider = client::AiProvider::openAi;
    ai.openaiUrl = "http://127.0.0.1:" + std::to_string(standin_.port) + "/v1";
    ai.openaiModel = behaviour;
    ai.autoSummary = true;
    ai.sortMail = false;
    model_->core().setAiSettings(ai);
    model_->ai().reloadAI();
  }

  // A conversation long enough to be summarised unasked.
  int64_t longConversation() {
    for (const client::ThreadRow& row : model_->list().page(0, 100))
      if (row.messageCount >= 3) return row.threadId;
    return 0;
  }

  // Opens the conversation and waits for its automatic summary to end, then for the card's
  // motion to end as the event loop would bring it.
  SummaryCard* openAndWait(int64_t thread) {
    model_->reader().open(thread);
    const bool ended = spinUntil([&] {
      const auto& s = model_->ai().summary.get();
      return s && s->threadID == thread && !s->running() &&
             std::holds_alternative<app::ConversationSummary::Failed>(*s->state);
    });
    EXPECT_TRUE(ended);
    // The loop's next turn deletes what the change let go of; then every motion ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    finishMotion();
    return window_->readerColumn()->summaryCard();
  }
  void close() {
    model_->reader().closeThread();
    EXPECT_TRUE(spinUntil([&] { return !window_->readerColumn()->summaryCard(); }));
  }

  // The pixels of `w`'s place, as the window draws it, that stand out from the card's colour.
  int ink(const QWidget* w) {
    const QImage shot = window_->grab().toImage();
    const QColor card = qcolor(theme_->color(&app::ThemeTokens::raise));
    const QRect place(w->mapTo(window_.get(), QPoint(0, 0)), w->size());
    int count = 0;
    for (int y = place.top(); y <= place.bottom(); ++y)
      for (int x = place.left(); x <= place.right(); ++x)
        if (std::abs(shot.pixelColor(x, y).lightness() - card.lightness()) > 60) ++count;
    return count;
  }

  // The card is drawn with `reason` and Try Again.
  void expectToldWithTryAgain(SummaryCard* card, const QString& reason) {
    ASSERT_TRUE(card);
    ASSERT_TRUE(card->isVisible());
    QLabel* told = nullptr;
    for (auto* l : card->findChildren<QLabel*>())
      if (l->isVisibleTo(card) && l->text() == reason) told = l;
    ASSERT_TRUE(told) << reason.toStdString();
    EXPECT_GT(ink(told), 100);
    EXPECT_EQ(card->buttonTexts(), std::vector<QString>{"Try Again"});
    for (auto* b : card->findChildren<QPushButton*>()) EXPECT_GT(ink(b), 20);
  }

  vorel::testing::StandIn standin_;
  vorel::testing::TempDir home_;
  std::optional<vorel::testing::ScopedEnv> dataHome_;
  platform::MemoryDefaults defaults_{platform::TextMap{{"VorelTestData", "AiRemote"}}};
  QtMainThread main_;
  platform::SystemClock clock_;
  app::AppEnvironment env_;
  std::unique_ptr<app::AppModel> model_;
  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(AiRemoteView, ASummaryCutOffOnOpeningIsToldWithTryAgainAndNeverABlankCard) {
  window_ = std::make_unique<MainWindow>(*model_, *theme_);
  window_->resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
  window_->show();
  ASSERT_TRUE(spinUntil([&] { return model_->list().listCount.get() > 0; }));
  const int64_t thread = longConversation();
  ASSERT_NE(thread, 0) << "the sample has no conversation of three messages";
  const QString broke =
      QString::fromUtf8("OpenAI stopped answering: the answer broke off before it was finished.");

  // Seen for the first time: five pieces, then the connection closes.
  use("cut-5");
  expectToldWithTryAgain(openAndWait(thread), broke);
  testing::shootLightAndDark(*window_->readerColumn(), *theme_, "ai-remote-summary-cut");
  theme_->setSystemDark(false);

  // Closed and opened again after a refusal: the card that comes is drawn again.
  close();
  use("status-500");
  SummaryCard* refused = openAndWait(thread);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->isVisible());
  close();
  use("cut-5");
  expectToldWithTryAgain(openAndWait(thread), broke);
}

}  // namespace
}  // namespace vorel::views
