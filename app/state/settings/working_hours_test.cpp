/*
 * Runs the working hours editor against an in-memory core that can refuse saves or fail to read.
 * Each test loads the editor, changes it and compares three things: what the core stored, what the
 * editor shows and the status line. The core's switches are flipped between calls, so the order of
 * the steps within a test matters.
 */
#include "app/state/settings/working_hours.h"

#include <gtest/gtest.h>

#include "app/state/testing/app_fixture.h"
#include "bridge-client/core_stub.h"

namespace vorel::app {
namespace {

// Monday to Friday, from 540 to 1020 minutes after midnight, which is 9:00 to 17:00.
client::WorkingHoursInfo standardHours() {
  return {{true, true, true, true, true, false, false}, 540, 1020, "Europe/Oslo"};
}

// Keeps the hours as the core would and refuses a save while `refusal` is set.
class HoursCore : public client::CoreStub {
 public:
  std::optional<client::WorkingHoursInfo> workingHours() override {
    if (unreadable) throw testing::failed("the store is locked");
    return stored;
  }
  void setWorkingHours(std::optional<client::WorkingHoursInfo> hours) override {
    // Recorded before the refusal, so `writes` counts attempts while `stored` changes on success
    // alone.
    writes.push_back(hours);
    if (refusal) throw testing::failed(*refusal);
    stored = hours;
  }
  client::WorkingHoursInfo standardWorkingHours() override { return standardHours(); }

  std::optional<client::WorkingHoursInfo> stored;
  std::vector<std::optional<client::WorkingHoursInfo>> writes;
  std::optional<std::string> refusal;
  bool unreadable = false;
};

TEST(WorkingHoursEditor, DefaultsUntilSetThenEachChangeIsSavedAsChosen) {
  HoursCore core;
  WorkingHours editor(core);
  editor.load();
  EXPECT_FALSE(editor.custom.get());
  EXPECT_EQ(editor.status(), "Not set; these are the defaults, in Europe/Oslo.");
  EXPECT_TRUE(editor.dayOn(4));
  EXPECT_FALSE(editor.dayOn(5));
  // Days run from 0 to 6, so 7 is out of range and reads as off.
  EXPECT_FALSE(editor.dayOn(7));

  editor.toggle(5);
  editor.setEnd(480);  // before the start: the core decides, the editor sends it as chosen
  auto expected = standardHours();
  expected.days[5] = true;
  expected.end = 480;
  EXPECT_EQ(core.stored, expected);
  EXPECT_EQ(editor.hours.get(), expected);
  EXPECT_EQ(editor.status(), "Set here, in Europe/Oslo.");
  editor.toggle(9);  // no such day
  // The two writes are toggle(5) and setEnd(480); toggle(9) returns before saving.
  EXPECT_EQ(core.writes.size(), 2u);

  editor.useDefaults();
  EXPECT_EQ(core.writes.back(), std::nullopt);
  EXPECT_FALSE(editor.custom.get());
  EXPECT_EQ(editor.hours.get(), standardHours());
}

TEST(WorkingHoursEditor, ARefusedSaveKeepsTheStoredHoursAndItsWordsUntilOneSucceeds) {
  HoursCore core;
  core.stored = standardHours();
  core.stored->start = 480;
  WorkingHours editor(core);
  editor.load();
  EXPECT_TRUE(editor.custom.get());
  int redraws = 0;
  auto watch = editor.hours.observe([&] { ++redraws; });

  core.refusal = "unknown time zone Mars/Olympus";
  editor.setStart(600);
  EXPECT_EQ(editor.hours.get()->start, 480u);
  EXPECT_EQ(redraws, 1);  // the pickers are told to go back
  EXPECT_EQ(editor.status(), "unknown time zone Mars/Olympus");
  // Loading again, and a refused "Use Defaults", leave the failure in place.
  core.unreadable = true;
  // Both the write and the read back throw here, so load() falls back to the standard hours and
  // leaves `failure` untouched.
  editor.useDefaults();
  EXPECT_FALSE(editor.custom.get());
  EXPECT_EQ(editor.status(), "unknown time zone Mars/Olympus");

  core.refusal.reset();
  core.unreadable = false;
  // The flip starts from the standard hours just loaded, not from the stored ones with their 480
  // start. Its successful save is what clears the failure.
  editor.toggle(0);
  EXPECT_FALSE(editor.failure.get());
  EXPECT_FALSE(editor.dayOn(0));
  EXPECT_EQ(editor.status(), "Set here, in Europe/Oslo.");
}

}  // namespace
}  // namespace vorel::app
