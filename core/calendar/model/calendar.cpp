// The one text form of each calendar vocabulary, and the decisions on calendar records.
#include "core/calendar/model/calendar.h"

#include <array>
#include <utility>

#include "core/calendar/model/event.h"

namespace vorel::calendar::model {
namespace {

// Translates calendar enums to fixed words and back, and answers two questions about calendar and
// event records. Each enum has one constant table; text searches it by value and parse searches
// the same table by word, so a row added once serves both directions. The public overloads and
// specializations only pick the table, while text_in and parse_in do the searching. Nothing here
// changes state, and no call depends on an earlier one.
template <class Enum, size_t N>
using Table = std::array<std::pair<Enum, std::string_view>, N>;

// The count must equal the number of rows. Too many rows do not compile, but too few leave a blank
// row with an empty word, and parse would then accept an empty string.
constexpr Table<Role, 6> kRoles{{{Role::Required, "required"},
                                 {Role::Optional, "optional"},
                                 {Role::Chair, "chair"},
                                 {Role::Room, "room"},
                                 {Role::Resource, "resource"},
                                 {Role::Fyi, "fyi"}}};
constexpr Table<Response, 5> kResponses{{{Response::NeedsAction, "needs-action"},
                                         {Response::Accepted, "accepted"},
                                         {Response::Tentative, "tentative"},
                                         {Response::Declined, "declined"},
                                         {Response::Delegated, "delegated"}}};
// The words are not always the lower-cased enum names (OutOfOffice is "oof"), so they have to be
// listed rather than derived.
constexpr Table<ShowAs, 5> kShowAs{{{ShowAs::Free, "free"},
                                    {ShowAs::Tentative, "tentative"},
                                    {ShowAs::Busy, "busy"},
                                    {ShowAs::OutOfOffice, "oof"},
                                    {ShowAs::Elsewhere, "elsewhere"}}};
constexpr Table<Visibility, 4> kVisibilities{{{Visibility::Default, "default"},
                                              {Visibility::Public, "public"},
                                              {Visibility::Private, "private"},
                                              {Visibility::Confidential, "confidential"}}};
constexpr Table<EventStatus, 3> kStatuses{{{EventStatus::Confirmed, "confirmed"},
                                           {EventStatus::Tentative, "tentative"},
                                           {EventStatus::Cancelled, "cancelled"}}};
// Other is an ordinary row and not a fallback: parsing a provider word that is not listed gives an
// error, so a caller that wants Other must choose it.
constexpr Table<MeetingProvider, 13> kProviders{{{MeetingProvider::Zoom, "zoom"},
                                                 {MeetingProvider::Teams, "teams"},
                                                 {MeetingProvider::Meet, "meet"},
                                                 {MeetingProvider::Webex, "webex"},
                                                 {MeetingProvider::GoTo, "goto"},
                                                 {MeetingProvider::Whereby, "whereby"},
                                                 {MeetingProvider::Jitsi, "jitsi"},
                                                 {MeetingProvider::Chime, "chime"},
                                                 {MeetingProvider::Slack, "slack"},
                                                 {MeetingProvider::FaceTime, "facetime"},
                                                 {MeetingProvider::RingCentral, "ringcentral"},
                                                 {MeetingProvider::Zoho, "zoho"},
                                                 {MeetingProvider::Other, "other"}}};
constexpr Table<Access, 4> kAccesses{{{Access::Owner, "owner"},
                                      {Access::Write, "write"},
                                      {Access::Read, "read"},
                                      {Access::FreeBusy, "freebusy"}}};
constexpr Table<CalendarSource, 6> kSources{{{CalendarSource::Graph, "graph"},
                                             {CalendarSource::Google, "google"},
                                             {CalendarSource::CalDav, "caldav"},
                                             {CalendarSource::Webcal, "webcal"},
                                             {CalendarSource::Local, "local"},
                                             {CalendarSource::EventKit, "eventkit"}}};

// A value without a row gives an empty view, so an enum member added without its row still
// compiles and shows up only as empty text. The views point at string literals and stay valid for
// the whole run.
template <class Enum, size_t N>
std::string_view text_in(const Table<Enum, N>& table, Enum value) {
  for (const auto& [e, t] : table) {
    if (e == value) return t;
  }
  return {};
}

// The match is exact, including case: "Busy" is refused with "unknown ShowAs: Busy", while "busy"
// is accepted. The name is used only in that message.
template <class Enum, size_t N>
std::expected<Enum, std::string> parse_in(const Table<Enum, N>& table, std::string_view name,
                                          std::string_view text) {
  for (const auto& [e, t] : table) {
    if (t == text) return e;
  }
  return std::unexpected("unknown " + std::string(name) + ": " + std::string(text));
}

}  // namespace

// The argument's type picks the table, so equal member names do not clash: Tentative exists in
// Response, ShowAs and EventStatus, each with its own row.
std::string_view text(Role value) { return text_in(kRoles, value); }
std::string_view text(Response value) { return text_in(kResponses, value); }
std::string_view text(ShowAs value) { return text_in(kShowAs, value); }
std::string_view text(Visibility value) { return text_in(kVisibilities, value); }
std::string_view text(EventStatus value) { return text_in(kStatuses, value); }
std::string_view text(MeetingProvider value) { return text_in(kProviders, value); }
std::string_view text(Access value) { return text_in(kAccesses, value); }
std::string_view text(CalendarSource value) { return text_in(kSources, value); }

// All specializations take the same argument, so the caller has to name the enum: "tentative" is
// valid as a Response but an error as a Role.
template <>
std::expected<Role, std::string> parse<Role>(std::string_view t) {
  return parse_in(kRoles, "Role", t);
}
template <>
std::expected<Response, std::string> parse<Response>(std::string_view t) {
  return parse_in(kResponses, "Response", t);
}
template <>
std::expected<ShowAs, std::string> parse<ShowAs>(std::string_view t) {
  return parse_in(kShowAs, "ShowAs", t);
}
template <>
std::expected<Visibility, std::string> parse<Visibility>(std::string_view t) {
  return parse_in(kVisibilities, "Visibility", t);
}
template <>
std::expected<EventStatus, std::string> parse<EventStatus>(std::string_view t) {
  return parse_in(kStatuses, "EventStatus", t);
}
template <>
std::expected<MeetingProvider, std::string> parse<MeetingProvider>(std::string_view t) {
  return parse_in(kProviders, "MeetingProvider", t);
}
template <>
std::expected<Access, std::string> parse<Access>(std::string_view t) {
  return parse_in(kAccesses, "Access", t);
}
template <>
std::expected<CalendarSource, std::string> parse<CalendarSource>(std::string_view t) {
  return parse_in(kSources, "CalendarSource", t);
}

// Tells whether an address counts as the user's own on this calendar. Anything less than owner
// access rules it out.
bool Calendar::is_own(std::string_view address) const {
  if (access != Access::Owner) return false;
  // For other sources the address is not compared at all, so any address passes, even an empty
  // one.
  if (source != CalendarSource::Google) return true;
  // Equal lengths let the loop index both strings with one counter.
  if (remote_id.size() != address.size()) return false;
  for (size_t i = 0; i < address.size(); ++i) {
    char a = remote_id[i], b = address[i];
    // Folds only A to Z, independent of the locale; all other bytes must be identical.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The first attendee marked is_me decides, and later ones are ignored. nullopt means that no
// attendee is marked, which differs from NeedsAction, where the user is listed with that response.
std::optional<Response> EventData::my_response() const {
  for (const auto& a : attendees) {
    if (a.is_me) return a.response;
  }
  return std::nullopt;
}

}  // namespace vorel::calendar::model
