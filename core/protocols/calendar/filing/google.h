// Reply mails of Google Calendar: its plain text repeats the meeting (title, time, place, guests)
// in one of two known layouts, in English or Dutch, and ends with a fixed footer. Such a reply
// still carries nothing but the answer when every line is one Google writes for that meeting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"

namespace vorel::calendar::filing::google {

// What a reply may repeat of the meeting it answers.
struct Layout {
  std::string title;
  std::string location;
  std::string details;              // " title location description ", links dropped, flattened
  std::vector<std::string> people;  // names and addresses, lower-cased
  model::Span span;

  static Layout of(const model::EventData& event, const std::vector<model::EventData>& stored);
  bool person(std::string_view text) const;
  // The span in Brussels: first and last day, or start and end wall times; none when floating.
  using Days = std::pair<model::Date, model::Date>;
  using Times = std::pair<model::WallTime, model::WallTime>;
  std::optional<std::variant<Days, Times>> span_in() const;
  // Whether a "When" value is one of the older layout's texts of the meeting's time.
  bool when_2013(std::string_view value) const;
};

// Whether the text, after its answer line, is nothing but Google's rendering of the event.
bool details(std::string_view text, const model::EventData& event,
             const std::vector<model::EventData>& stored);

// "ma 14. jan 2013" and "ma 14. jan".
std::pair<std::string, std::string> day_2013(model::Date date);
// 9am, 12:30pm, 12:05am.
std::string clock_12(const model::WallTime& time);
// One of Google's service lines (map and guest-list links, separators).
bool google_s(std::string_view line);
// The words joined by single spaces.
std::string flat(std::string_view text);

}  // namespace vorel::calendar::filing::google
