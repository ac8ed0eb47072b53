// The calendar through the bridge: the calendar list and each calendar's switches, occurrences and
// an event's detail, reminders and the next meeting, and the calendar consent. Each method answers
// that it isn't built yet until its work lands.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core.h"

namespace vorel::bridge {

namespace {

// Answers a group of the Core's calendar methods with an error and does nothing else: no store
// access, no event, no network request. Each method passes its own name to one helper, which makes
// a CoreError::Failed from it; for the list the text reads "calendars isn't built yet". The
// parameters are unnamed because nothing reads them, so a valid id and an unknown one get the same
// answer.
CoreError not_built(std::string_view method) {
  return CoreError{CoreError::Failed{std::string(method) + " isn't built yet"}};
}

}  // namespace

std::expected<CalendarList, CoreError> Core::calendars() {
  return std::unexpected(not_built("calendars"));
}

std::expected<void, CoreError> Core::set_calendar_busy(int64_t, bool) {
  return std::unexpected(not_built("set_calendar_busy"));
}

std::expected<void, CoreError> Core::set_calendar_color(int64_t, std::optional<std::string>) {
  return std::unexpected(not_built("set_calendar_color"));
}

std::expected<void, CoreError> Core::set_calendar_shown(int64_t, bool) {
  return std::unexpected(not_built("set_calendar_shown"));
}

std::expected<void, CoreError> Core::set_calendar_notify(int64_t, bool) {
  return std::unexpected(not_built("set_calendar_notify"));
}

// Written with co_return, which makes this a coroutine: the caller gets an awaitable first and the
// error only when it awaits it. A plain return of the error would not compile here, since the
// return type is the awaitable.
asio::awaitable<std::expected<std::vector<CalendarInfo>, CoreError>> Core::set_calendar_enabled(
    int64_t, bool) {
  co_return std::unexpected(not_built("set_calendar_enabled"));
}

std::expected<void, CoreError> Core::remove_calendar(int64_t) {
  return std::unexpected(not_built("remove_calendar"));
}

asio::awaitable<std::expected<CalendarInfo, CoreError>> Core::subscribe_calendar(std::string) {
  co_return std::unexpected(not_built("subscribe_calendar"));
}

std::expected<bool, CoreError> Core::file_responses() {
  return std::unexpected(not_built("file_responses"));
}

std::expected<void, CoreError> Core::set_file_responses(bool) {
  return std::unexpected(not_built("set_file_responses"));
}

std::expected<std::vector<OccurrenceRecord>, CoreError> Core::calendar_occurrences(int64_t,
                                                                                  int64_t) {
  return std::unexpected(not_built("calendar_occurrences"));
}

std::expected<EventDetail, CoreError> Core::calendar_event(int64_t, std::optional<OccurrenceTime>,
                                                           std::string) {
  return std::unexpected(not_built("calendar_event"));
}

std::expected<std::vector<ReminderRecord>, CoreError> Core::calendar_reminders(int64_t, int64_t) {
  return std::unexpected(not_built("calendar_reminders"));
}

std::expected<std::optional<ReminderRecord>, CoreError> Core::calendar_reminder(std::string,
                                                                               int64_t) {
  return std::unexpected(not_built("calendar_reminder"));
}

// The error is distinct from a success with an empty optional, so a caller can tell this answer
// from "there is no next meeting".
std::expected<std::optional<NextMeetingRecord>, CoreError> Core::next_meeting(int64_t) {
  return std::unexpected(not_built("next_meeting"));
}

// Fails before any SignIn is made, so the caller has no object to cancel or release.
asio::awaitable<std::expected<std::shared_ptr<SignIn>, CoreError>> Core::begin_calendar_consent(
    int64_t) {
  co_return std::unexpected(not_built("begin_calendar_consent"));
}

}  // namespace vorel::bridge
