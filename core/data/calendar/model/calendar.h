// Calendar ids, the calendar record and the calendar's closed vocabularies. Each vocabulary has
// exactly one text form per case, used alike in SQL columns, the event JSON and logs; reading
// accepts only that exact text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/model/account.h"
#include "core/base/model/ids.h"

namespace vorel::calendar::model {

using CalendarId = vorel::model::Id<struct CalendarTag>;
using EventId = vorel::model::Id<struct EventTag>;

// An attendee's role.
enum class Role { Required, Optional, Chair, Room, Resource, Fyi };
// An attendee's answer.
enum class Response { NeedsAction, Accepted, Tentative, Declined, Delegated };
// How an event's time counts in free/busy.
enum class ShowAs { Free, Tentative, Busy, OutOfOffice, Elsewhere };
enum class Visibility { Default, Public, Private, Confidential };
enum class EventStatus { Confirmed, Tentative, Cancelled };
// The online-meeting service.
enum class MeetingProvider {
  Zoom,
  Teams,
  Meet,
  Webex,
  GoTo,
  Whereby,
  Jitsi,
  Chime,
  Slack,
  FaceTime,
  RingCentral,
  Zoho,
  Other
};
// The user's rights in a calendar.
enum class Access { Owner, Write, Read, FreeBusy };
// The kind of provider that holds a calendar. System: the desktop's own calendar store, which
// other apps may read but not answer for.
enum class CalendarSource { Graph, Google, CalDav, Webcal, Local, System };

// The case's text form ("needs-action", "oof", ...).
std::string_view text(Role value);
std::string_view text(Response value);
std::string_view text(ShowAs value);
std::string_view text(Visibility value);
std::string_view text(EventStatus value);
std::string_view text(MeetingProvider value);
std::string_view text(Access value);
std::string_view text(CalendarSource value);

// The case whose text form is exactly `text`, else "unknown <Enum>: <text>". Defined for the
// eight enums above.
template <class Enum>
std::expected<Enum, std::string> parse(std::string_view text);
template <>
std::expected<Role, std::string> parse<Role>(std::string_view text);
template <>
std::expected<Response, std::string> parse<Response>(std::string_view text);
template <>
std::expected<ShowAs, std::string> parse<ShowAs>(std::string_view text);
template <>
std::expected<Visibility, std::string> parse<Visibility>(std::string_view text);
template <>
std::expected<EventStatus, std::string> parse<EventStatus>(std::string_view text);
template <>
std::expected<MeetingProvider, std::string> parse<MeetingProvider>(std::string_view text);
template <>
std::expected<Access, std::string> parse<Access>(std::string_view text);
template <>
std::expected<CalendarSource, std::string> parse<CalendarSource>(std::string_view text);

// One row of table `calendar`.
struct Calendar {
  CalendarId id;
  std::optional<vorel::model::AccountId> account_id;
  CalendarSource source = CalendarSource::Local;
  std::string remote_id;
  std::string name;
  std::optional<std::string> color;  // the user's own colour, else the server's
  std::optional<std::string> zone;   // as the provider reports it
  Access access = Access::Read;
  bool shown = false;
  bool counts_as_busy = true;
  bool notify = true;
  std::optional<int64_t> default_reminder;
  bool is_default = false;
  std::optional<std::string> cursor;
  std::optional<int64_t> refresh;  // seconds between polls
  std::optional<int64_t> synced;   // unix seconds of the last completed sync

  // Whether this is `address`'s own calendar: an owned Google calendar only when its id is the
  // address (ASCII case ignored); an owned calendar of any other source always.
  bool is_own(std::string_view address) const;

  bool operator==(const Calendar&) const = default;
};

}  // namespace vorel::calendar::model

// The text forms, in the cases' order, in the core's one table of enum texts; through it the
// store binds and reads these enums as SQL text like the mail side's.
namespace vorel::model {
template <>
struct EnumTexts<calendar::model::Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::array<std::string_view, 6> texts = {"required", "optional", "chair",
                                                            "room",     "resource", "fyi"};
};
template <>
struct EnumTexts<calendar::model::Response> {
  static constexpr std::string_view name = "Response";
  static constexpr std::array<std::string_view, 5> texts = {"needs-action", "accepted", "tentative",
                                                            "declined", "delegated"};
};
template <>
struct EnumTexts<calendar::model::ShowAs> {
  static constexpr std::string_view name = "ShowAs";
  static constexpr std::array<std::string_view, 5> texts = {"free", "tentative", "busy", "oof",
                                                            "elsewhere"};
};
template <>
struct EnumTexts<calendar::model::Visibility> {
  static constexpr std::string_view name = "Visibility";
  static constexpr std::array<std::string_view, 4> texts = {"default", "public", "private",
                                                            "confidential"};
};
template <>
struct EnumTexts<calendar::model::EventStatus> {
  static constexpr std::string_view name = "EventStatus";
  static constexpr std::array<std::string_view, 3> texts = {"confirmed", "tentative", "cancelled"};
};
template <>
struct EnumTexts<calendar::model::MeetingProvider> {
  static constexpr std::string_view name = "MeetingProvider";
  static constexpr std::array<std::string_view, 13> texts = {
      "zoom",  "teams", "meet",     "webex",       "goto", "whereby", "jitsi",
      "chime", "slack", "facetime", "ringcentral", "zoho", "other"};
};
template <>
struct EnumTexts<calendar::model::Access> {
  static constexpr std::string_view name = "Access";
  static constexpr std::array<std::string_view, 4> texts = {"owner", "write", "read", "freebusy"};
};
template <>
struct EnumTexts<calendar::model::CalendarSource> {
  static constexpr std::string_view name = "CalendarSource";
  static constexpr std::array<std::string_view, 6> texts = {"graph",  "google", "caldav",
                                                            "webcal", "local",  "system"};
  // Earlier versions stored System as "eventkit".
  static constexpr std::array<std::pair<std::string_view, calendar::model::CalendarSource>, 1>
      former = {{{"eventkit", calendar::model::CalendarSource::System}}};
};
}  // namespace vorel::model
