// The one text form of each calendar vocabulary, and the decisions on calendar records.
#include "core/data/calendar/model/calendar.h"

#include "core/data/calendar/model/event.h"

namespace vorel::calendar::model {
namespace {

// Converts the calendar enums to and from their text forms, and answers whether a calendar is an
// address's own and what the user replied to an event. The public text and parse functions only
// forward to two templates, which work from the EnumTexts tables. A case's number is its index in
// its table, so the enum and its texts must keep the same order.
template <class Enum>
std::string_view text_of(Enum value) {
  return vorel::model::to_text(value);
}

// The index of the matching text becomes the case: "declined" is at index 3 and gives
// Response::Declined. Former texts are tried only when no current one matches, so "eventkit" reads
// as System.
template <class Enum>
std::expected<Enum, std::string> parse_of(std::string_view text) {
  const auto& texts = vorel::model::EnumTexts<Enum>::texts;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  if (auto former = vorel::model::former_text<Enum>(text)) return *former;
  return std::unexpected("unknown " + std::string(vorel::model::EnumTexts<Enum>::name) + ": " +
                         std::string(text));
}

}  // namespace

std::string_view text(Role value) { return text_of(value); }
std::string_view text(Response value) { return text_of(value); }
std::string_view text(ShowAs value) { return text_of(value); }
std::string_view text(Visibility value) { return text_of(value); }
std::string_view text(EventStatus value) { return text_of(value); }
std::string_view text(MeetingProvider value) { return text_of(value); }
std::string_view text(Access value) { return text_of(value); }
std::string_view text(CalendarSource value) { return text_of(value); }

template <>
std::expected<Role, std::string> parse<Role>(std::string_view t) {
  return parse_of<Role>(t);
}
template <>
std::expected<Response, std::string> parse<Response>(std::string_view t) {
  return parse_of<Response>(t);
}
template <>
std::expected<ShowAs, std::string> parse<ShowAs>(std::string_view t) {
  return parse_of<ShowAs>(t);
}
template <>
std::expected<Visibility, std::string> parse<Visibility>(std::string_view t) {
  return parse_of<Visibility>(t);
}
template <>
std::expected<EventStatus, std::string> parse<EventStatus>(std::string_view t) {
  return parse_of<EventStatus>(t);
}
template <>
std::expected<MeetingProvider, std::string> parse<MeetingProvider>(std::string_view t) {
  return parse_of<MeetingProvider>(t);
}
template <>
std::expected<Access, std::string> parse<Access>(std::string_view t) {
  return parse_of<Access>(t);
}
template <>
std::expected<CalendarSource, std::string> parse<CalendarSource>(std::string_view t) {
  return parse_of<CalendarSource>(t);
}

bool Calendar::is_own(std::string_view address) const {
  if (access != Access::Owner) return false;
  if (source != CalendarSource::Google) return true;
  // Equal lengths let one index serve both strings in the loop below.
  if (remote_id.size() != address.size()) return false;
  for (size_t i = 0; i < address.size(); ++i) {
    char a = remote_id[i], b = address[i];
    // Folds only A to Z by hand, so the result depends on no locale and other bytes must match
    // exactly.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::optional<Response> EventData::my_response() const {
  for (const auto& a : attendees) {
    if (a.is_me) return a.response;
  }
  return std::nullopt;
}

}  // namespace vorel::calendar::model
