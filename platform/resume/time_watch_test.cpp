// The time watch against tests/peers/servers/logind-standin on a private bus, with the reminders'
// notifier on virtual time behind it: a reminder planned before the lid closed goes up at its
// moment on the wall clock after the wake, one whose moment passed during the sleep at once.
#include "platform/resume/time_watch.h"

#include <gtest/gtest.h>

#include <QDBusMessage>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/state/shell/notifier.h"
#include "app/state/testing/fake_notifications.h"
#include "app/views/testing/spin.h"
#include "platform/executor/virtual_time.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/private_bus.h"
#include "tests/support/peers/standin.h"

namespace vorel::platform {
namespace {

using nlohmann::json;
using vorel::testing::PrivateBus;
using vorel::testing::spinUntil;
using vorel::testing::StandIn;

// Friday 2027-01-15, 09:00 UTC.
constexpr int64_t kNine = 1'800'003'600;

client::ReminderRecord reminderAt(std::string id, int64_t fireAt) {
  client::ReminderRecord r;
  r.id = std::move(id);
  r.title = "Planning";
  r.fireAt = fireAt;
  r.time.value = client::OccurrenceTime::Timed{fireAt + 600, fireAt + 3600};
  return r;
}

class TimeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = bus.start(); !why.empty()) VOREL_PEER_MISSING(why);
    vorel::testing::write_file(logind.dir / "config.json", json{{"bus", bus.address()}}.dump());
    if (auto why = logind.start("logind-standin"); !why.empty()) VOREL_PEER_MISSING(why);
    control = std::make_unique<QDBusConnection>(bus.connect());
  }
  // The stand-in's PrepareForSleep: true as the machine goes to sleep, false as it wakes.
  void sleep(bool sleeping) {
    auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                               "org.vorel.StandIn", "Sleep");
    call << sleeping;
    const auto answer = control->call(call, QDBus::Block, 10'000);
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
  }

  PrivateBus bus;
  StandIn logind;
  std::unique_ptr<QDBusConnection> control;
};

TEST_F(TimeWatchTest, AWakeFromSleepPlansTheRemindersOnTheWallClock) {
  VirtualTime time{std::chrono::system_clock::time_point(std::chrono::seconds(kNine))};
  app::testing::FakeNotifications center;
  app::Notifier notifier(center,
                         app::Notifier::ReminderClock{&time, &time, app::CalendarZone::fixed(0)});
  int told = 0;
  TimeWatch watch(bus.connect());
  watch.start([&] {
    ++told;
    notifier.timeMoved();
  });
  // At 09:00, a reminder at 10:00 and one at 09:30.
  notifier.schedule({reminderAt("half", kNine + 1800), reminderAt("ten", kNine + 3600)},
                    [](const std::string&, int64_t) { return true; });
  time.advance(std::chrono::minutes(10));
  // The lid closes at 09:10: going to sleep tells nothing.
  sleep(true);
  EXPECT_FALSE(spinUntil([&] { return told > 0; }, 300));
  // Someone else on the bus sending logind's signal is not heard.
  auto stray = QDBusMessage::createSignal("/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", "PrepareForSleep");
  stray << false;
  ASSERT_TRUE(control->send(stray));
  EXPECT_FALSE(spinUntil([&] { return told > 0; }, 300));
  // It opens at 09:50: the timers counted none of the 40 minutes.
  time.jumpWallClock(std::chrono::minutes(40));
  sleep(false);
  ASSERT_TRUE(spinUntil([&] { return told == 1; }));
  time.runUntilIdle();
  // 09:30 passed while it slept: up at once.
  ASSERT_EQ(center.posted.size(), 1u);
  EXPECT_EQ(center.posted[0].id, "cal-half");
  // 10:00 is ten minutes on, not fifty.
  time.advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  EXPECT_EQ(center.posted.size(), 1u);
  time.advance(std::chrono::seconds(1));
  ASSERT_EQ(center.posted.size(), 2u);
  EXPECT_EQ(center.posted[1].id, "cal-ten");
  time.advance(std::chrono::hours(1));
  EXPECT_EQ(center.posted.size(), 2u);
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace vorel::platform
