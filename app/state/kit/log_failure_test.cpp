// A failed core call that the window gets past without a word still leaves a line on standard
// error, naming the call and the core's words.
#include "app/state/kit/log_failure.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "app/state/ai/ai_model.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

class FailingCore : public testing::QuietCore {
 public:
  client::AiSettingsInfo aiSettings() override {
    if (fail) throw testing::failed("the settings are locked");
    return {};
  }
  void setAiBackgroundAllowed(bool) override { throw testing::failed("the store is read-only"); }
  void noteReminderShown(std::string, int64_t) override {
    throw testing::failed("the reminder is gone");
  }
  bool fail = false;
};

class LogFailureTest : public testing::AppFixture {};

TEST_F(LogFailureTest, SilentlyFailedCoreCallsAreLogged) {
  auto& core = start(std::make_shared<FailingCore>());
  core.fail = true;
  struct Case {
    std::function<void(AppModel&)> act;
    std::string line;
  };
  const Case cases[] = {
      {[](AppModel& m) { m.ai().reloadAI(); },
       "vorel: aiSettings failed: the settings are locked\n"},
      {[](AppModel& m) { m.ai().setAiBackgroundAllowed(true); },
       "vorel: setAiBackgroundAllowed failed: the store is read-only\n"},
      {[](AppModel& m) { m.reminderShown("r1", 60); },
       "vorel: noteReminderShown failed: the reminder is gone\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    c.act(model());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(LogFailure, NamesTheCallAndTheError) {
  ::testing::internal::CaptureStderr();
  logFailure("drafts", std::runtime_error("database is locked"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vorel: drafts failed: database is locked\n");
}

}  // namespace
}  // namespace vorel::app
