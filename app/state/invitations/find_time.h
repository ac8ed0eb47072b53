// The find-a-time panel's state: the look-up's phases, the suggested slots and the chosen one,
// the meeting length, and what picking a slot does for each purpose. The view draws it and hands
// it its keys; everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/state/invitations/invitations.h"
#include "bridge-client/records.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class AppModel;

class FindTimePanel {
 public:
  struct Loading {
    bool operator==(const Loading&) const = default;
  };
  struct Ready {
    client::FindTimeInfo info;
    bool operator==(const Ready&) const = default;
  };
  struct CalendarOff {
    int64_t accountId = 0;
    std::string address;
    bool needsConsent = false;
    bool operator==(const CalendarOff&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  using Phase = std::variant<Ready, CalendarOff, Failed, Loading>;

  // The working days looked ahead, and the lengths the length control steps through.
  static constexpr uint32_t kDays = 5;
  static constexpr int64_t kLengths[] = {15, 30, 45, 60, 90};

  // Starts the look-up at once.
  FindTimePanel(AppModel& model, FindTimeRequest request);
  ~FindTimePanel();
  FindTimePanel(const FindTimePanel&) = delete;
  FindTimePanel& operator=(const FindTimePanel&) = delete;

  const FindTimeRequest& request() const { return request_; }
  const platform::Observed<Phase>& phase() const { return phase_; }
  const platform::Observed<std::vector<client::FindTimeSlot>>& slots() const { return slots_; }
  const platform::Observed<std::size_t>& selected() const { return selected_; }
  const platform::Observed<int64_t>& minutes() const { return minutes_; }
  const platform::Observed<bool>& turningOn() const { return turningOn_; }

  void load();
  void suggest();
  void pick();
  void move(int step);
  void length(int step);
  void select(std::size_t index);
  // Switches the account's calendar on, then looks again.
  void turnOn(int64_t accountId);
  // Escape, Return, the arrows, "j", "k", "-", "_", "+" and "=": true when the key was one.
  // `text` is the key's text; `key` names the arrows and Escape and Return ("Left", "Escape").
  bool handleKey(std::string_view key, std::string_view text);

  bool forAvailability() const;
  std::string title() const;
  std::string lengthHelp() const;
  std::string pickLabel() const;
  // The footer's status, and for the chosen slot "Not known: " with the names it lacks.
  std::string footer() const;
  std::string missingText() const;
  bool canPick() const;
  static std::string lengthText(int64_t minutes);
  // "14:00" on the calendar's clock.
  std::string clock(int64_t unix) const;
  // "Tue 4 Mar, 14:00 to 14:30" on the calendar's clock.
  std::string span(const client::FindTimeSlot& slot) const;

 private:
  AppModel& model_;
  FindTimeRequest request_;
  platform::Observed<Phase> phase_{Loading{}};
  platform::Observed<std::vector<client::FindTimeSlot>> slots_;
  platform::Observed<std::size_t> selected_{0};
  platform::Observed<int64_t> minutes_{30};
  platform::Observed<bool> turningOn_{false};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vorel::app
