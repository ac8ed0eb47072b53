// The working days and hours that find-a-time and "Insert my availability" keep to, as the
// Calendar page edits them: loaded from the core each time the editor is shown (the defaults
// stand in until the user sets any), and every change saved to the core at once. A refused save
// keeps the stored hours and says why. Everything runs on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bridge-client/core.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class WorkingHours {
 public:
  // The day buttons' letters, Monday first.
  static constexpr const char* kLetters[] = {"M", "T", "W", "T", "F", "S", "S"};

  explicit WorkingHours(client::CoreApi& core) : core_(core) {}

  // The hours the user set, or the defaults when there are none or the core cannot say.
  void load();
  // Flips one day, Monday being 0.
  void toggle(std::size_t day);
  // Moves the start or the end of the working day, in minutes after midnight.
  void setStart(uint32_t minutes);
  void setEnd(uint32_t minutes);
  // Forgets the user's hours; whatever the core keeps then is loaded.
  void useDefaults();

  bool dayOn(std::size_t day) const;
  // The line under the editor: the last failure, else where the hours come from.
  std::string status() const;

  platform::Observed<std::optional<client::WorkingHoursInfo>> hours;
  // Whether the user has set the hours shown.
  platform::Observed<bool> custom{false};
  // The last refused save, until one succeeds.
  platform::Observed<std::optional<std::string>> failure;

 private:
  void save(client::WorkingHoursInfo changed);

  client::CoreApi& core_;
};

}  // namespace vorel::app
