// What the state's tests share: an AppModel on virtual time and memory defaults over a fake core.
// A test's fake derives from client::CoreStub (every method fails until overridden) or from
// QuietCore below (the calls every start-up makes answer empty).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/state/shell/app_model.h"
#include "bridge-client/core_stub.h"
#include "platform/defaults/defaults.h"
#include "platform/executor/virtual_time.h"

namespace vorel::app::testing {

// The error a failed core call throws.
inline client::CoreError failed(std::string text) {
  return client::CoreError(client::CoreError::Failed{std::move(text)});
}

// A core with no accounts: start-up and reloads succeed and find nothing.
class QuietCore : public client::CoreStub {
 public:
  void start() override { ++starts; }
  client::AiSettingsInfo aiSettings() override { return {}; }
  std::vector<client::LocalModelInfo> localModels() override { return {}; }
  void focusMailbox(std::optional<int64_t> mailboxId) override { focused.push_back(mailboxId); }
  std::vector<client::AccountInfo> accounts() override { return {}; }
  std::vector<client::SectionInfo> sections() override { return {}; }
  std::vector<client::SnoozeInfo> snoozed() override { return {}; }
  std::vector<client::ScheduledInfo> scheduled() override { return {}; }
  client::CalendarList calendars() override { return {}; }
  std::vector<client::OccurrenceRecord> calendarOccurrences(int64_t, int64_t) override {
    return {};
  }
  std::optional<client::NextMeetingRecord> nextMeeting(int64_t) override { return std::nullopt; }
  std::vector<client::ReminderRecord> calendarReminders(int64_t, int64_t) override { return {}; }
  std::vector<client::ReminderRecord> lateReminders(int64_t) override { return {}; }
  void noteReminderShown(std::string, int64_t) override {}

  int starts = 0;
  std::vector<std::optional<int64_t>> focused;
  // The listener the model opened the core with, to raise events as the core would.
  std::shared_ptr<client::CoreListener> listener;
  std::string dataDir;
};

class AppFixture : public ::testing::Test {
 protected:
  // Builds the model over `core` (a QuietCore when null) and runs start-up's queued work.
  template <class Core = QuietCore>
  Core& start(std::shared_ptr<Core> core = nullptr) {
    if (!core) core = std::make_shared<Core>();
    core_ = core;
    auto made = AppModel::create(environment());
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (made) model_ = std::move(*made);
    time.runUntilIdle();
    return *core;
  }

  // The environment start() builds the model with; a fixture adds the services its tests use.
  virtual AppEnvironment environment() {
    AppEnvironment env;
    env.main = &time;
    env.clock = &time;
    env.defaults = &defaults;
    env.openCore = [this](const std::string& dataDir,
                          std::shared_ptr<client::CoreListener> listener) {
      if (auto quiet = std::dynamic_pointer_cast<QuietCore>(core_)) {
        quiet->listener = listener;
        quiet->dataDir = dataDir;
      }
      return core_;
    };
    env.utcOffset = [] { return 3600; };
    env.calendarZone = CalendarZone::fixed(3600);
    return env;
  }

  AppModel& model() { return *model_; }

  platform::VirtualTime time;
  platform::MemoryDefaults defaults;
  std::shared_ptr<client::CoreApi> core_;
  std::unique_ptr<AppModel> model_;
};

// The name of a thread action's kind, as the recording test cores write it.
inline std::string actionName(const client::ThreadAction& action) {
  static const char* names[] = {"archive", "trash",  "markRead", "markUnread",  "flag",
                                "unflag",  "moveTo", "addLabel", "removeLabel", "snooze"};
  return names[action.value.index()];
}

}  // namespace vorel::app::testing
