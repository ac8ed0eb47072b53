// Answers to invitations sent by mail: iTIP REPLY calendar text (RFC 5546) carried in an iMIP
// mail (RFC 6047) to the organizer alone, naming the user alone as attendee. Pure functions:
// nothing is stored or sent here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/content/calendar/answer_ical/rsvp.h"
#include "core/content/calendar/ical_edit/ical_edit.h"
#include "core/content/compose/build.h"
#include "core/data/calendar/model/time.h"

namespace vorel::calendar::rsvp {

using ical_edit::Component;
using ical_edit::Param;
using ical_edit::Prop;

inline constexpr std::string_view kProdId = "-//Vorel//Vorel 0.1.0//EN";

// What a reply is about, read from the invitation as it arrived.
struct About {
  Component event;   // the VEVENT answered
  Component master;  // the series' main VEVENT
  Prop organizer;
  std::string organizer_address;
  std::vector<Component> zones;

  // Fails with a sentence for the user when the text is no invitation, names no organizer, or has
  // no such occurrence.
  static Result<About> of(std::string_view calendar, const std::optional<model::Moment>& occurrence,
                          model::Zone zone);
  std::string title() const;
  // The user's ATTENDEE line with the answer's PARTSTAT: theirs as the invitation wrote it
  // without RSVP and the server's notes, or a new one for `address`.
  Prop my_line(const std::vector<std::string>& own_addresses, std::string_view address,
               Answer answer) const;
};

struct ReplyRequest {
  std::optional<std::string> comment;
  std::string_view calendar;
  std::string_view address;  // the answering account's, the mail's sender
  const std::vector<std::string>& own_addresses;
  std::optional<model::Moment> occurrence;
  Answer answer = Answer::Accept;
};

// The REPLY mail for the request.
Result<compose::Built> imip_reply(const ReplyRequest& request, model::Zone zone);

// The COUNTER mail proposing [start, end) with a maybe or a decline; the same proposal gives the
// same Message-ID. The text shows the time in `zone`.
Result<compose::Built> imip_counter(const ReplyRequest& request, model::Instant start,
                                    model::Instant end, model::Zone zone);

// The organizer's DECLINECOUNTER of the proposal for `uid` (and the occurrence) that the COUNTER
// text holds, to the proposer alone; the meeting keeps its time.
Result<compose::Built> imip_decline_counter(std::string_view proposal, std::string_view uid,
                                            const std::optional<model::Moment>& occurrence,
                                            std::string_view organizer, std::string_view proposer,
                                            std::string_view title, model::Zone zone);

// "Tue 8 Jan", with " 2030" when asked, in English; and "09:30" of a wall time.
std::string short_date(model::Date date, bool with_year);
std::string clock_text(const model::WallTime& wall);

// The VEVENT of an iTIP message: the first line of each name copied as written, SEQUENCE 0 when
// none was, and DTSTAMP now.
Component echo(const Component& source, const std::vector<std::string_view>& names);
// The first CN parameter's first value, when not empty.
std::optional<std::string> cn(const std::vector<Param>& params);
// The VCALENDAR of the method around the VEVENT, with the zones its times name.
std::string itip(std::string_view method, Component vevent, const std::vector<Component>& zones);

struct ImipMessage {
  std::string subject;
  std::string text;
  std::string calendar;
  std::optional<std::string> recipient_name;
  std::string recipient;
  std::optional<std::string> id_seed;  // none: a seed from the time and the calendar
  std::string_view sender;
  std::string_view method;
};

// The mail: a text part and the calendar part as alternatives, Message-ID from the seed.
Result<compose::Built> imip_mail(ImipMessage message);

}  // namespace vorel::calendar::rsvp
