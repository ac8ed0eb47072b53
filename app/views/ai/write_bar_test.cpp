// The writing bar in the compose view over a fake core: Ctrl+J opens it, the text streams into
// the body above the signature, Escape takes it back, and screenshots in light and dark.
#include "app/views/ai/write_bar.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>

#include "app/state/compose/compose_model.h"
#include "app/state/testing/app_fixture.h"
#include "app/views/compose/compose_view.h"
#include "app/views/kit/view_kit.h"
#include "app/views/testing/mail_core.h"

namespace vorel::views {
namespace {

class BarTask final : public client::AiTaskApi {
 public:
  void cancel() override { ++cancels; }
  int cancels = 0;
};

class BarCore : public app::testing::QuietCore {
 public:
  client::AiSettingsInfo aiSettings() override {
    client::AiSettingsInfo s;
    s.provider = client::AiProvider::local;
    s.label = "Gemma 4 E2B";
    return s;
  }
  std::vector<client::LocalModelInfo> localModels() override { return {}; }
  std::shared_ptr<client::AiTaskApi> draftMessage(client::ComposeData, std::string instruction,
                                                  std::shared_ptr<client::AiListener> l) override {
    instructions.push_back(instruction);
    listener = std::move(l);
    task = std::make_shared<BarTask>();
    return task;
  }
  std::string withWritten(std::string body, std::optional<int64_t>, std::string text) override {
    const size_t signature = body.find("\n\n-- ");
    return text + (signature == std::string::npos ? "" : body.substr(signature));
  }
  std::vector<std::string> instructions;
  std::shared_ptr<client::AiListener> listener;
  std::shared_ptr<BarTask> task;
};

class WriteBarTest : public app::testing::AppFixture {
 protected:
  BarCore& open() {
    BarCore& core = start(std::make_shared<BarCore>());
    theme_ = std::make_unique<app::ThemeStore>(defaults);
    client::ComposeData compose;
    compose.to = "Joost <joost@example.test>";
    compose.subject = "Dinner";
    compose.body = "\n\n-- \nAnna";
    model().composer().setCompose(compose);
    view_ = std::make_unique<ComposeView>(model(), *theme_);
    view_->resize(760, 520);
    view_->show();
    settle();
    return core;
  }
  void settle() {
    time.runUntilIdle();
    QApplication::processEvents();
  }
  void shoot(const std::string& name) {
    for (bool dark : {false, true}) {
      theme_->setSystemDark(dark);
      settle();
      EXPECT_TRUE(testing::writeScreenshot(
          *view_, QString::fromStdString("write-bar-" + name + (dark ? "-dark" : "-light"))));
    }
    theme_->setSystemDark(false);
  }
  void key(QWidget* to, Qt::Key k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(to, &press);
    settle();
  }
  std::string body() { return model().composer().compose().get()->body; }

  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<ComposeView> view_;
};

TEST_F(WriteBarTest, TheTextStreamsIntoTheBodyAndEscapeTakesItBack) {
  BarCore& core = open();
  view_->writeWithAI();
  settle();
  WriteBar* bar = view_->writeBar();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->field()->placeholderText(), "What should the email say? Rough notes are fine.");
  EXPECT_EQ(bar->buttonTitles(), std::vector<QString>{"Write"});
  shoot("asking");
  bar->field()->setText("say yes to saturday");
  Q_EMIT bar->field()->textEdited(bar->field()->text());
  key(bar->field(), Qt::Key_Return);
  ASSERT_EQ(core.instructions, std::vector<std::string>{"say yes to saturday"});
  EXPECT_EQ(bar->statusText(), QString::fromUtf8("Starting Gemma 4 E2B…"));
  EXPECT_EQ(bar->buttonTitles(), std::vector<QString>{"Stop"});
  core.listener->onPhase(client::AiPhase::writing);
  core.listener->onText("Hoi Joost, zaterdag is");
  settle();
  EXPECT_EQ(body(), "Hoi Joost, zaterdag is\n\n-- \nAnna");
  shoot("writing");
  core.listener->onFinish(
      client::AiOutcome{client::AiOutcome::Done{"Hoi Joost, zaterdag is prima.", "Gemma 4 E2B"}});
  settle();
  EXPECT_EQ(body(), "Hoi Joost, zaterdag is prima.\n\n-- \nAnna");
  EXPECT_EQ(bar->buttonTitles(), (std::vector<QString>{"Keep", "Try Again", "Undo"}));
  // Each button names its key as this desktop writes it.
  QStringList texts;
  for (auto* button : bar->findChildren<QPushButton*>()) {
    if (button->isVisible()) texts << button->text();
  }
  EXPECT_TRUE(texts.contains("Try Again  Ctrl+J")) << texts.join(" | ").toStdString();
  EXPECT_FALSE(texts.join("").contains(QChar(0x2318))) << texts.join(" | ").toStdString();
  shoot("done");
  key(bar->field(), Qt::Key_Escape);
  EXPECT_EQ(body(), "\n\n-- \nAnna");
  EXPECT_FALSE(view_->writeBar());
}

TEST_F(WriteBarTest, EditingAFinishedTextKeepsItAndClosesTheBar) {
  BarCore& core = open();
  view_->writeWithAI();
  settle();
  view_->writeBar()->press("Write");
  core.listener->onFinish(client::AiOutcome{client::AiOutcome::Done{"Yes.", "Gemma 4 E2B"}});
  settle();
  ASSERT_TRUE(view_->writeBar());
  auto edited = *model().composer().compose().get();
  edited.body = "Yes!\n\n-- \nAnna";
  model().composer().editCompose(edited);
  settle();
  EXPECT_FALSE(view_->writeBar());
  EXPECT_EQ(body(), "Yes!\n\n-- \nAnna");
}

}  // namespace
}  // namespace vorel::views
