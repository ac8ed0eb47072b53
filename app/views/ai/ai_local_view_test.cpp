// The AI views end to end on the real core and the local-model helper vorel-ai, running a tiny
// random model on a few sample conversations: a summary streams into the reader column and stops
// when the conversation closes; the writing bar streams a draft into the body, stops, and Escape
// takes it back; an AI search fills the search field and lists what its query finds; an agent's
// approval card dims the window, and once allowed the agent's request is in the activity log. The
// model writes noise, so the tests look at streaming, stopping and state, never at words. The model
// never ends on its own and the helper waits between tokens, so a request is still running when
// the test stops it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/ai/ai_model.h"
#include "app/state/ai/summary.h"
#include "app/state/compose/compose_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/ai/agent_approval.h"
#include "app/views/ai/summary_card.h"
#include "app/views/ai/write_bar.h"
#include "app/views/compose/compose_view.h"
#include "app/views/kit/qt_main_thread.h"
#include "app/views/mail_list/search_field.h"
#include "app/views/reader/reader_column.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shell/main_window.h"
#include "app/views/testing/real_core.h"
#include "app/views/testing/spin.h"
#include "app/views/testing/themed_shots.h"
#include "bridge-client/core.h"
#include "core/engine/ai/local/download.h"
#include "platform/defaults/defaults.h"
#include "tests/support/fakes/tiny_model.h"
#include "tests/support/peers.h"
#include "tests/support/peers/agent_client.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

namespace fs = std::filesystem;
using vorel::testing::spinUntil;

// The catalogue's first model, which the tiny model stands in for.
constexpr const char* kModelId = "gemma-4-e2b";
constexpr const char* kModelFile = "gemma-4-E2B-it-Q4_0.gguf";

// What a summary shows, for a failure's message.
std::string describe(const app::ConversationSummary::State& state) {
  using S = app::ConversationSummary;
  if (const auto* failed = std::get_if<S::Failed>(&state)) return "failed: " + failed->message;
  if (const auto* working = std::get_if<S::Working>(&state))
    return "working, phase " + std::to_string(static_cast<int>(working->phase));
  return "state " + std::to_string(state.index());
}

class AiLocalView : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(vorel::testing::ai_helper()))
      VOREL_PEER_MISSING(vorel::testing::ai_helper().string() + " is not built");
    const std::string data = (home_.path() / "data").string();
    dataHome_.emplace("XDG_DATA_HOME", data);
    const std::string folder = data + "/Vorel/AiLocal";
    QProcess sample;
    sample.start(VOREL_SAMPLE_TOOL, {"--dir", QString::fromStdString(folder), "--threads", "8"});
    ASSERT_TRUE(sample.waitForFinished(120'000)) << sample.errorString().toStdString();
    ASSERT_EQ(sample.exitCode(), 0) << sample.readAllStandardError().toStdString();
    fs::create_directories(fs::path(folder) / "models");
    if (!vorel::testing::write_tiny_model(fs::path(folder) / "models" / kModelFile, true))
      VOREL_PEER_MISSING("tiny-gguf could not write a model (python3-numpy?)");
    // The tiny model stands in for a downloaded one, whose digest the download checked.
    ASSERT_TRUE(ai::download::record_checked(folder, ai::local::model(kModelId)));
    // One thread, as the machine is shared; 20 ms a token keeps a request running for seconds.
    ::setenv("VOREL_AI_THREADS", "1", 1);
    ::setenv("VOREL_AI_PAUSE_MS", "20", 1);

    env_ = testing::realCoreEnvironment(main_, clock_, defaults_);
    auto made = app::AppModel::create(env_);
    ASSERT_TRUE(made) << made.error();
    model_ = std::move(*made);
    ASSERT_EQ(model_->dataDirectory(), folder);
    // Only the requests the tests make: no sorting or summaries of their own.
    model_->ai().setAiBackgroundAllowed(false);
    client::AiSettingsInfo ai = model_->core().aiSettings();
    ai.provider = client::AiProvider::local;
    ai.localModel = kModelId;
    ai.autoSummary = false;
    ai.sortMail = false;
    model_->core().setAiSettings(ai);
    model_->ai().reloadAI();
    ASSERT_EQ(model_->ai().settings->label, "Gemma 4 E2B");
    theme_ = std::make_unique<app::ThemeStore>(defaults_, app::ThemeMode::light);
  }
  void TearDown() override {
    compose_.reset();
    window_.reset();
    model_.reset();
    theme_.reset();
    dataHome_.reset();
    ::unsetenv("VOREL_AI_PAUSE_MS");
    ::unsetenv("VOREL_AI_THREADS");
  }

  void openWindow() {
    window_ = std::make_unique<MainWindow>(*model_, *theme_);
    window_->resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
    window_->show();
    ASSERT_TRUE(spinUntil([&] { return model_->list().listCount.get() > 0; }));
  }
  void key(QWidget* to, Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, k, modifiers);
    QApplication::sendEvent(to, &press);
    QApplication::processEvents();
  }

  vorel::testing::TempDir home_;
  std::optional<vorel::testing::ScopedEnv> dataHome_;
  platform::MemoryDefaults defaults_{platform::TextMap{{"VorelTestData", "AiLocal"}}};
  QtMainThread main_;
  platform::SystemClock clock_;
  app::AppEnvironment env_;
  std::unique_ptr<app::AppModel> model_;
  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<ComposeView> compose_;
};

TEST_F(AiLocalView, ASummaryStreamsIntoTheReaderColumnAndStopsWhenTheConversationCloses) {
  ASSERT_NO_FATAL_FAILURE(openWindow());
  const int64_t thread = model_->list().cursorRow.get().value().threadId;
  model_->reader().open(thread);
  ASSERT_TRUE(spinUntil([&] { return model_->reader().openThread.get().has_value(); }));
  model_->ai().summarizeOpenThread();
  const std::shared_ptr<app::ConversationSummary> summary = model_->ai().summary.get();
  ASSERT_TRUE(summary);
  ASSERT_TRUE(summary->running());

  // The text arrives in pieces, each one the whole text so far, and the card shows it as it grows.
  ASSERT_TRUE(spinUntil([&] { return !summary->text->empty(); }))
      << describe(*summary->state) << (model_->ai().summary.get() == summary ? "" : ", replaced")
      << ", open "
      << (model_->reader().openThread.get() ? model_->reader().openThread.get()->threadId : 0)
      << " of " << thread;
  const std::string first = *summary->text;
  EXPECT_EQ(*summary->state, app::ConversationSummary::State(
                                 app::ConversationSummary::Working{client::AiPhase::writing}));
  EXPECT_EQ(*summary->model, "Gemma 4 E2B");
  ASSERT_TRUE(spinUntil([&] { return summary->text->size() > first.size(); }));
  EXPECT_TRUE(summary->text->starts_with(first));
  SummaryCard* card = window_->readerColumn()->summaryCard();
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->isVisible());
  EXPECT_FALSE(card->lineTexts().empty());
  testing::shootLightAndDark(*window_->readerColumn(), *theme_, "ai-local-summary-streaming");
  theme_->setSystemDark(false);

  // Closing the conversation stops the request: the core ends it as cancelled and keeps no
  // summary of it, where a finished one would have been saved, and what streamed is not kept as
  // one either.
  model_->reader().closeThread();
  EXPECT_FALSE(summary->running());
  EXPECT_FALSE(model_->ai().summary.get());
  ASSERT_TRUE(spinUntil(
      [&] { return !std::holds_alternative<app::ConversationSummary::Working>(*summary->state); }));
  EXPECT_EQ(*summary->state, app::ConversationSummary::State(app::ConversationSummary::Hidden{}));
  EXPECT_EQ(*summary->text, "");
  EXPECT_FALSE(model_->core().cachedSummary(thread));
  EXPECT_FALSE(window_->readerColumn()->summaryCard() &&
               window_->readerColumn()->summaryCard()->isVisible());
}

TEST_F(AiLocalView, TheWritingBarStreamsADraftIntoTheBodyAndEscapeTakesItBack) {
  model_->composer().startCompose();
  ASSERT_TRUE(model_->composer().compose().get());
  const std::string original = model_->composer().compose().get()->body;
  compose_ = std::make_unique<ComposeView>(*model_, *theme_);
  compose_->resize(760, 520);
  compose_->show();
  compose_->writeWithAI();
  QApplication::processEvents();
  WriteBar* bar = compose_->writeBar();
  ASSERT_TRUE(bar);
  bar->field()->setText("say yes to saturday");
  Q_EMIT bar->field()->textEdited(bar->field()->text());
  key(bar->field(), Qt::Key_Return);
  EXPECT_EQ(bar->buttonTitles(), std::vector<QString>{"Stop"});

  auto body = [&] { return model_->composer().compose().get()->body; };
  ASSERT_TRUE(spinUntil([&] { return body() != original; }));
  const std::string first = body();
  ASSERT_TRUE(spinUntil([&] { return body() != first; }));
  EXPECT_EQ(bar->statusText(), QString::fromUtf8("Writing…"));
  testing::shootLightAndDark(*compose_, *theme_, "ai-local-write-bar-streaming");
  theme_->setSystemDark(false);

  // Stopping keeps what was written so far, to keep or take back.
  bar->press("Stop");
  ASSERT_TRUE(spinUntil([&] {
    return bar->buttonTitles() == std::vector<QString>{"Keep", "Try Again", "Undo"};
  }));
  EXPECT_NE(body(), original);
  key(bar->field(), Qt::Key_Escape);
  EXPECT_EQ(body(), original);
  EXPECT_FALSE(compose_->writeBar());
}

TEST_F(AiLocalView, AnAiSearchFillsTheSearchFieldAndListsWhatItsQueryFinds) {
  ASSERT_NO_FATAL_FAILURE(openWindow());
  QLineEdit* field = window_->searchField()->edit();
  const std::string request = "mail from the bank about my card";
  model_->list().setSearch(request);
  QApplication::processEvents();
  ASSERT_EQ(field->text().toStdString(), request);
  model_->ai().searchWithAI();
  EXPECT_TRUE(model_->ai().aiSearching.get());
  EXPECT_EQ(window_->searchField()->toolTip(), QString::fromUtf8("Searching with AI…"));

  ASSERT_TRUE(spinUntil([&] { return !model_->ai().aiSearching.get(); }));
  ASSERT_FALSE(model_->toast.get()) << model_->toast.get()->text;
  const std::string query = model_->list().search().get();
  EXPECT_NE(query, request);
  EXPECT_FALSE(query.empty());
  EXPECT_EQ(field->text().toStdString(), query);
  EXPECT_EQ(model_->list().source().get(), app::ListSource::allMail());
  // The list is the query's: the list counts it once it has run.
  ASSERT_TRUE(spinUntil([&] { return model_->list().listCount.get() >= 0; }));
}

TEST_F(AiLocalView, AnAgentsApprovalCardDimsTheWindowAndApprovingShowsTheToastAndItsActivity) {
  ASSERT_NO_FATAL_FAILURE(openWindow());
  const std::string socket = (home_.path() / "agents.sock").string();
  model_->core().startMcp(socket, 0);
  ASSERT_TRUE(spinUntil([&] { return fs::exists(socket); }));
  vorel::testing::AgentClient agent(socket);
  ASSERT_TRUE(agent.connected());
  agent.initialize("Claude Desktop");

  // The core's request reaches the window, which dims itself under the card.
  AgentApprovalOverlay* overlay = nullptr;  // a plain widget class, so no findChild
  for (QWidget* child : window_->findChildren<QWidget*>())
    if (auto* found = dynamic_cast<AgentApprovalOverlay*>(child)) overlay = found;
  ASSERT_TRUE(overlay);
  ASSERT_TRUE(spinUntil([&] { return overlay->isVisible() && overlay->card(); }));
  EXPECT_EQ(overlay->geometry(), window_->rect());
  testing::shootLightAndDark(*window_, *theme_, "ai-agent-approval-window");
  theme_->setSystemDark(false);
  // Allowing takes a deliberate click: Return on the card never grants.
  overlay->card()->findChild<QPushButton*>("allow")->click();
  ASSERT_TRUE(model_->toast.get());
  EXPECT_EQ(model_->toast.get()->text, "Claude Desktop can use Vorel");
  EXPECT_FALSE(overlay->isVisible());

  // Allowed to read, the agent searches, and the activity log lists the request.
  const auto [refused, answer] = agent.call("search", {{"query", "from:anna"}});
  EXPECT_FALSE(refused) << answer;
  model_->openSettings(app::SettingsPage{app::SettingsPage::Kind::activity});
  ASSERT_TRUE(spinUntil([&] {
    SettingsWindow* settings = window_->settingsWindow();
    return settings && settings->currentPage() &&
           settings->currentPage()->findChild<QWidget*>("activity:0");
  }));
  std::vector<std::string> texts;
  for (auto* label : window_->settingsWindow()
                         ->currentPage()
                         ->findChild<QWidget*>("activity:0")
                         ->findChildren<QLabel*>())
    texts.push_back(label->text().toStdString());
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Claude Desktop");
  EXPECT_EQ(texts[1], "search");
}

}  // namespace
}  // namespace vorel::views
