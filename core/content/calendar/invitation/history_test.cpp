// The versions of real-world invitation mails, as RFC 5546's examples and the calendar services
// write them: who sent them, which version came before, what changed, and whether an answer to
// the earlier version still holds.
#include "core/content/calendar/invitation/history.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/data/calendar/model/json.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/calendar/update/update.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/invitations/invitations.h"
#include "tests/support/store_fixture.h"

namespace vorel::calendar::update {
namespace {

using invitation::Method;

// Checks history() and mails() against invitation mails built as text, stored, and parsed again by
// the real parser. real_world_cases() lists events; vevent_text() and mail_text() turn them into
// raw mails; store_case() writes blobs, message rows, invitation rows and perhaps a calendar copy;
// check() then asks history() about one of those mails and compares the answer with the case's
// Expected. store_case() has to run before check(), because the two share nothing but the
// database, the blob directory and the convention that mail i has message id i + 1. The cases run
// one after another in one database, so its tables are emptied before each.
constexpr std::string_view kRfcProduct = "-//Example/ExampleCalendarClient//EN";
constexpr std::string_view kGoogleProduct = "-//Google Inc//Google Calendar 70.9054//EN";
constexpr std::string_view kExchangeProduct = "Microsoft Exchange Server 2010";
constexpr std::string_view kAppleProduct = "-//Apple Inc.//macOS 14.0//EN";
constexpr std::string_view kOwnProduct = "-//Vorel//Vorel 0.1.0//EN";

// One VEVENT; an empty start leaves DTSTART out, as RFC 5546's cancellations do.
struct Vevent {
  int sequence = 0;
  // One day before the earliest stamp later() gives (2 June for sequence 0), so an event changed
  // by later() is newer than the default one even at the same SEQUENCE.
  std::string stamp = "20300601T090000Z";
  std::string start = "20300701T100000Z";
  std::string end = "20300701T110000Z";
  std::string organizer = "a@example.com";
  std::vector<std::string> attendees = {"a@example.com", "b@example.com", "c@example.com"};
  std::string summary = "Conference";
  // Written in the same form as start. When set, the VEVENT describes one occurrence, named by the
  // time the series first gave it, not by the time it is moved to.
  std::string recurrence_id;
  std::string rule;
  std::string status;
  std::string uid = "calsrv.example.com-873970198738777@example.com";
};

// Writes only the properties that are set, so an empty field tests a missing property, not an
// empty one. DTEND depends on start alone: clearing start drops both. Lines end in a bare "\n"
// here; mail_text() makes them CRLF.
std::string vevent_text(const Vevent& v) {
  std::string out =
      "BEGIN:VEVENT\nUID:" + v.uid + "\nSEQUENCE:" + std::to_string(v.sequence) + "\n";
  if (!v.stamp.empty()) out += "DTSTAMP:" + v.stamp + "\n";
  if (!v.recurrence_id.empty()) out += "RECURRENCE-ID:" + v.recurrence_id + "\n";
  if (!v.start.empty()) out += "DTSTART:" + v.start + "\nDTEND:" + v.end + "\n";
  if (!v.rule.empty()) out += "RRULE:" + v.rule + "\n";
  if (!v.status.empty()) out += "STATUS:" + v.status + "\n";
  out += "SUMMARY:" + v.summary + "\nORGANIZER:mailto:" + v.organizer + "\n";
  for (const auto& a : v.attendees) out += "ATTENDEE;RSVP=TRUE:mailto:" + a + "\n";
  return out + "END:VEVENT\n";
}

// One message with a single calendar body. `from` is independent of the organizer named inside the
// events, and that difference is what the forwarded, impersonated and service-sent cases rest on.
struct Mail {
  std::string from;
  Method method;
  std::string_view product;
  std::vector<Vevent> events;
  bool lost = false;  // its stored file is gone
};

// Builds the whole message deterministically: the same Mail gives the same bytes, which lets
// check() rebuild the shown mail instead of reading it back from the store. The method is written
// twice, in the Content-Type parameter and in the calendar's METHOD, and the two agree.
std::string mail_text(const Mail& m) {
  const std::string method(invitation::text(m.method));
  std::string ics = "BEGIN:VCALENDAR\nPRODID:" + std::string(m.product) +
                    "\nVERSION:2.0\nMETHOD:" + method + "\n";
  for (const auto& v : m.events) ics += vevent_text(v);
  ics += "END:VCALENDAR\n";
  std::string raw = "From: " + m.from +
                    "\nTo: b@example.com\nSubject: Conference\nMIME-Version: 1.0\n"
                    "Content-Type: text/calendar; method=" +
                    method + "; charset=UTF-8\n\n" + ics;
  // Mail headers and iCalendar lines both end in CRLF. Converting once at the end covers both, but
  // the text must hold no "\r" before this point, or it would be doubled.
  std::string crlf;
  for (char c : raw) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

// The user's calendar copy of the meeting.
struct Copy {
  std::string_view source;
  Vevent event;
};

// The defaults describe an undisturbed mail: sent by the right person, overtaken by nothing, with
// no earlier version. A case therefore spells out only what departs from that, and an unset
// optional among the last two is not checked at all.
struct Expected {
  Method method;
  std::string organizer;
  bool not_from_organizer = false;
  bool not_from_guest = false;
  std::optional<Method> newer;
  // Unset means that history() must return no previous version, which is itself checked; it does
  // not mean "don't care".
  std::optional<int64_t> previous;  // the previous version's SEQUENCE
  std::string previous_title;       // "" to leave it unchecked
  std::optional<bool> time_changed;
  std::optional<bool> answer_holds;  // an answer to the previous version, for the one shown
};

struct Case {
  const char* name;
  // The user's address. It becomes the account's address in the store, the own address given to
  // the parser in check(), and the address list of the UpdateContext.
  std::string me;
  std::vector<Mail> mails;
  // Zero-based index into mails of the one being judged; the mails around it, earlier or later in
  // the list, are the other versions.
  std::size_t shown;
  std::optional<Copy> copy;
  Expected expected;
};

class InvitationHistory : public testing::StoreFixture {
 protected:
  // Places floating times, both when the rows are stored and when times are compared. It is one
  // member so that the two sides cannot disagree.
  model::Zone utc_ = *tz::zone("UTC");
  blobs::Blobs blobs_{dir_ / "blobs"};

  // Fills empty tables with account 1, the mails in list order and the optional calendar copy. It
  // returns void because the ASSERT macros need that; a failed one leaves only this function, not
  // the calling test. The address is pasted straight into the SQL text, so a case's `me` must hold
  // no quote.
  void store_case(const Case& c) {
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', '" +
        c.me + "', 'me', 'r1', 0);");
    for (std::size_t i = 0; i < c.mails.size(); ++i) {
      const auto& m = c.mails[i];
      const std::string raw = mail_text(m);
      // A lost mail gets a blob name under which nothing was put, while its rows below still come
      // from the full text. Its version can thus be known from the rows although its file cannot
      // be read.
      const std::string blob = m.lost ? "gone" : blobs_.put(raw).value();
      // The id is also bound as the message's date (?1 appears twice in the insert), so a mail
      // further down the list is the newer message. The case with two equal earlier versions
      // depends on this to expect the title "Second".
      const auto id = vorel::model::MessageId{static_cast<int64_t>(i + 1)};
      const auto rows = invitation::rows(invitation::find(raw, {}), utc_);
      auto done = write([&](store::Connection& conn) -> Result<void> {
        VOREL_TRY(conn.execute(
            "INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, from_addr) "
            "VALUES (?1, 1, ?2, 1, ?1, ?3, ?4)",
            id, "r" + std::to_string(i), blob, m.from));
        return store::invitations::set_invitations(conn, id, rows);
      });
      ASSERT_TRUE(done) << done.error().text();
    }
    if (c.copy) {
      // The copy goes through a throwaway mail so that its event data comes from the same parser
      // as the mails' events. The sender, product and Publish method are never stored; only the
      // parsed event is.
      const Mail as_mail{"x@example.com", Method::Publish, kRfcProduct, {c.copy->event}};
      const auto found = invitation::find(mail_text(as_mail), {});
      ASSERT_EQ(found.size(), 1u);
      auto done = write([&](store::Connection& conn) -> Result<void> {
        VOREL_TRY(conn.execute(
            "INSERT INTO calendar (id, account_id, source, remote_id, name, access, shown) "
            "VALUES (1, 1, ?1, ?2, 'Calendar', 'owner', 1)",
            c.copy->source, c.me));
        // The title and status columns are fixed, whatever the event says. The STATUS of the
        // cancelled copy therefore reaches the store only inside the JSON in `data`.
        VOREL_TRY(conn.execute(
            "INSERT INTO event (calendar_id, remote_id, uid, recurrence_id, data, title, status) "
            "VALUES (1, 'obj', ?1, '', ?2, '', 'confirmed')",
            found[0].event.uid, model::to_json(found[0].event)));
        return {};
      });
      ASSERT_TRUE(done) << done.error().text();
    }
  }

  // Judges the shown mail the way a reader of it would: parsed with the user's own address, with
  // its From address as the sender. It compares the method and organizer first, since a parsing
  // mistake there would make every later result meaningless.
  void check(const Case& c) {
    const auto& shown_mail = c.mails[c.shown];
    const auto found = invitation::find(mail_text(shown_mail), {c.me});
    ASSERT_FALSE(found.empty());
    const auto& shown = found.front();
    const auto& e = c.expected;
    EXPECT_EQ(shown.method, e.method);
    ASSERT_TRUE(shown.event.organizer);
    EXPECT_EQ(shown.event.organizer->address, e.organizer);

    auto got = read([&](store::Connection& conn) {
      // The message id follows store_case()'s numbering, so shown index 1 is message 2. It has to
      // name the shown mail itself, or that mail would count as another version of the meeting.
      const UpdateContext context{conn,
                                  blobs_,
                                  shown_mail.from,
                                  {c.me},
                                  vorel::model::AccountId{1},
                                  vorel::model::MessageId{static_cast<int64_t>(c.shown + 1)},
                                  utc_};
      return history(context, shown);
    });
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->not_from_organizer, e.not_from_organizer);
    EXPECT_EQ(got->not_from_guest, e.not_from_guest);
    EXPECT_EQ(got->newer, e.newer);
    // An ASSERT, because the lines below take front() of `previous`, which must not happen on an
    // empty vector.
    ASSERT_EQ(got->previous.empty(), !e.previous.has_value());
    // The case expects no earlier version and there is none, so there is nothing left to compare.
    if (got->previous.empty()) return;
    EXPECT_EQ(got->previous.front().sequence, *e.previous);
    if (!e.previous_title.empty()) {
      EXPECT_EQ(got->previous.front().title, e.previous_title);
    }

    // holds() weighs whole versions, so it gets every VEVENT of the shown meeting, not just the
    // first; events with another UID in the same mail stay out.
    std::vector<model::EventData> current;
    for (const auto& i : found)
      if (i.event.uid == shown.event.uid) current.push_back(i.event);
    // same_time() is negated, as the expectation is phrased as a change. Moving 10:00-11:00 to
    // 11:00-12:00 expects true; a text-only update expects false.
    if (e.time_changed) {
      EXPECT_EQ(!same_time(got->previous.front(), shown.event, utc_), *e.time_changed);
    }
    if (e.answer_holds) {
      // Microsoft 365 keeps SEQUENCE numbers of its own.
      const bool comparable = !(c.copy && c.copy->source == "graph");
      EXPECT_EQ(holds(got->previous, comparable, current, shown.event.recurrence_id, utc_),
                *e.answer_holds);
    }
  }
};

// Makes a revision whose stamp grows with its SEQUENCE: the day is 2 + sequence, so sequence 1 is
// stamped 20300603 and sequence 24 is 20300626. Days below 10 get a leading zero. Sequences above
// 28 would pass the end of June and give no valid date. An empty start keeps the event's times,
// which makes a text-only revision; a new start must come with its end.
Vevent later(Vevent v, int sequence, std::string start = "", std::string end = "") {
  v.sequence = sequence;
  const int day = 2 + sequence;
  v.stamp = "203006" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T090000Z";
  if (!start.empty()) {
    v.start = std::move(start);
    v.end = std::move(end);
  }
  return v;
}

// The end stays set in the struct, but vevent_text() writes DTEND only together with DTSTART, so
// neither appears in the mail.
Vevent without_start(Vevent v) {
  v.start.clear();
  return v;
}

// Replaces the whole guest list instead of adding to it, as an answer or counter-proposal names
// only the guest who sends it.
Vevent with_guests(Vevent v, std::vector<std::string> guests) {
  v.attendees = std::move(guests);
  return v;
}

// Each case lists its mails oldest first, since list order sets message age, then the index shown,
// the calendar copy if any, and the expectation. The events built up front are shared and are
// copied into the mails, so changing one changes each case that names it.
std::vector<Case> real_world_cases() {
  const Vevent base;
  const std::string a = "a@example.com", b = "b@example.com", c = "c@example.com";
  const auto request = [&](std::string from, std::string_view product, Vevent v) {
    return Mail{std::move(from), Method::Request, product, {std::move(v)}};
  };
  const auto cancel = [&](std::string from, Vevent v) {
    return Mail{std::move(from), Method::Cancel, kRfcProduct, {std::move(v)}};
  };
  // Both have SEQUENCE 0 and no DTSTAMP, so their versions compare equal and only the message
  // order can rank them. The differing titles reveal which one was picked.
  Vevent titled_first = base, titled_second = base;
  titled_first.stamp.clear();
  titled_first.summary = "First";
  titled_second.stamp.clear();
  titled_second.summary = "Second";
  // Starts on 1 July at 10:00 and repeats weekly, so its second occurrence falls on 8 July at
  // 10:00. That is the slot `moved` names in its recurrence id.
  Vevent series = base;
  series.rule = "FREQ=WEEKLY;COUNT=10";
  // Copied from the series and then stripped of its rule, because it describes one occurrence: 8
  // July from 10:00 to 14:00, at SEQUENCE 1. No earlier mail carries that occurrence by itself, so
  // its previous version has to be worked out from the series.
  Vevent moved = later(series, 1, "20300708T140000Z", "20300708T150000Z");
  moved.rule.clear();
  moved.recurrence_id = "20300708T100000Z";
  // Keeps SEQUENCE 0, the version it answers, and proposes 13:00 in place of 10:00. The stamp is
  // then set by hand to 5 June, where later() would have given 2 June.
  Vevent counter = later(with_guests(base, {b}), 0, "20300701T130000Z", "20300701T140000Z");
  counter.stamp = "20300605T090000Z";
  // Has the same SEQUENCE 1 and the same stamp as the request it is paired with, so the version
  // alone cannot show it as newer; only its status can.
  Vevent cancelled_copy = later(base, 1);
  cancelled_copy.status = "CANCELLED";

  return {
      // RFC 5546 section 4.2: the organizer moves the meeting (section 4.2.4's SEQUENCE 1).
      {"rfc update with a new time",
       b,
       {request(a, kRfcProduct, base),
        request(a, kRfcProduct, later(base, 1, "20300701T110000Z", "20300701T120000Z"))},
       1,
       {},
       {Method::Request, a, false, false, {}, 0, "", true, false}},
      {"rfc update of the text only",
       b,
       {request(a, kRfcProduct, base), request(a, kRfcProduct, later(base, 1))},
       1,
       {},
       {Method::Request, a, false, false, {}, 0, "", false, true}},
      // Section 4.2.9: the cancellation carries no DTSTART.
      {"rfc cancel from the organizer",
       b,
       {request(a, kRfcProduct, base), cancel(a, without_start(later(base, 1)))},
       1,
       {},
       {Method::Cancel, a, false, false, {}, 0}},
      {"rfc request overtaken by the cancel",
       b,
       {request(a, kRfcProduct, base), cancel(a, without_start(later(base, 1)))},
       0,
       {},
       {Method::Request, a, false, false, Method::Cancel}},
      {"cancel from someone else",
       b,
       {request(a, kRfcProduct, base), cancel(c, without_start(later(base, 1)))},
       1,
       {},
       {Method::Cancel, a, true}},
      {"request not overtaken by someone else's cancel",
       b,
       {request(a, kRfcProduct, base), cancel(c, without_start(later(base, 1)))},
       0,
       {},
       {Method::Request, a}},
      {"request forwarded by a colleague",
       b,
       {request(c, kRfcProduct, base)},
       0,
       {},
       {Method::Request, a, true}},
      // Google Calendar sends for its users from its own address.
      {"google update through its sender",
       b,
       {request("calendar-notification@google.com", kGoogleProduct, base),
        request("calendar-notification@google.com", kGoogleProduct,
                later(base, 1, "20300702T100000Z", "20300702T110000Z"))},
       1,
       {},
       {Method::Request, a, false, false, {}, 0, "", true, false}},
      // Exchange: the later version is known from its row; its file is never read.
      {"exchange request overtaken by a later one",
       b,
       {request(a, kExchangeProduct, later(base, 2)),
        Mail{a, Method::Request, kExchangeProduct, {later(base, 3)}, true}},
       0,
       {},
       {Method::Request, a, false, false, Method::Request}},
      // iCloud sends for its users from its no-reply address.
      {"apple update through icloud",
       b,
       {request("noreply@email.apple.com", kAppleProduct, base),
        request("noreply@email.apple.com", kAppleProduct, later(base, 1))},
       1,
       {},
       {Method::Request, a, false, false, {}, 0, "", false, true}},
      // Two earlier mails of one SEQUENCE without DTSTAMP: the newer message is the previous.
      {"equal earlier versions",
       b,
       {request(a, kRfcProduct, titled_first), request(a, kRfcProduct, titled_second),
        request(a, kRfcProduct, later(base, 1))},
       2,
       {},
       {Method::Request, a, false, false, {}, 0, "Second", false, true}},
      // A moved occurrence of a series: the series placed it before.
      {"rfc occurrence moved",
       b,
       {request(a, kRfcProduct, series), request(a, kRfcProduct, moved)},
       1,
       {},
       {Method::Request, a, false, false, {}, 0, "Conference", true, false}},
      // RFC 5546 section 4.2.5: B proposes another time to A, the user.
      {"rfc counter from a guest",
       a,
       {request(a, kRfcProduct, base), Mail{b, Method::Counter, kRfcProduct, {counter}}},
       1,
       {},
       {Method::Counter, a, false, false, {}, 0, "", true}},
      {"counter from a stranger",
       a,
       {request(a, kRfcProduct, base), Mail{"d@example.com",
                                            Method::Counter,
                                            kRfcProduct,
                                            {with_guests(counter, {"d@example.com"})}}},
       1,
       {},
       {Method::Counter, a, false, true}},
      {"counter from a guest of a cancelled version only",
       a,
       {request(a, kRfcProduct, base), cancel(a, with_guests(later(base, 1), {a, "d@example.com"})),
        Mail{"d@example.com",
             Method::Counter,
             kRfcProduct,
             {with_guests(counter, {"d@example.com"})}}},
       2,
       {},
       {Method::Counter, a, false, true}},
      // This program's reply to the user's meeting: no sender check.
      {"own reply",
       a,
       {request(a, kRfcProduct, base),
        Mail{b, Method::Reply, kOwnProduct, {with_guests(later(base, 0), {b})}}},
       1,
       {},
       {Method::Reply, a, false, false, {}, 0}},
      // Calendar copies: Microsoft 365's SEQUENCE says nothing, only its time does.
      {"graph copy at the same time",
       b,
       {request(a, kRfcProduct, later(base, 1))},
       0,
       Copy{"graph", later(base, 5)},
       {Method::Request, a}},
      {"graph copy at another time",
       b,
       {request(a, kRfcProduct, later(base, 1))},
       0,
       Copy{"graph", later(base, 5, "20300701T090000Z", "20300701T100000Z")},
       {Method::Request, a, false, false, {}, 5, "", true, false}},
      {"caldav copy of a later version",
       b,
       {request(a, kRfcProduct, later(base, 1))},
       0,
       Copy{"caldav", later(base, 3)},
       {Method::Request, a, false, false, Method::Request}},
      {"caldav copy cancelled at the same version",
       b,
       {request(a, kRfcProduct, later(base, 1))},
       0,
       Copy{"caldav", cancelled_copy},
       {Method::Request, a, false, false, Method::Cancel}},
  };
}

TEST_F(InvitationHistory, RealWorldVersions) {
  // The deletes name the rows that refer to others first and the account last. Without them the
  // fixed ids (account 1, calendar 1, messages from 1) would collide with the previous case's. The
  // trace puts the case's name into each failure message.
  for (const auto& c : real_world_cases()) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM event; DELETE FROM calendar; DELETE FROM invitation; DELETE FROM message; "
        "DELETE FROM account;");
    store_case(c);
    check(c);
  }
}

// At most twenty stored mails are read for one question, the newest versions first.
TEST_F(InvitationHistory, MailsReadsAtMostTwentyVersions) {
  Case c{"many", "b@example.com", {}, 0, {}, {}};
  // Twenty-five versions, SEQUENCE 0 to 24, as messages 1 to 25, all from the organizer and five
  // more than the limit.
  for (int i = 0; i < 25; ++i)
    c.mails.push_back(Mail{"a@example.com", Method::Request, kRfcProduct, {later(Vevent{}, i)}});
  store_case(c);
  auto got = read([&](store::Connection& conn) {
    // Message 99 is not in the store, so none of the twenty-five is left out as the mail being
    // judged.
    const UpdateContext context{conn,
                                blobs_,
                                "a@example.com",
                                {c.me},
                                vorel::model::AccountId{1},
                                vorel::model::MessageId{99},
                                utc_};
    // With 22 as the newest to be read, versions 24 and 23 are above it and come back without
    // events.
    return mails(context, std::string("a@example.com"), Vevent{}.uid, std::nullopt, 22);
  });
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), kMaxVersionMails);
  // The row-only results count towards the limit too: twenty entries starting at 24 end at 24 - 19
  // = 5, and 22 sits at index 2, the first whose events were read.
  EXPECT_EQ(got->front().version.sequence, 24);
  EXPECT_TRUE(got->front().events.empty());  // above the newest limit: its row only
  EXPECT_EQ((*got)[2].version.sequence, 22);
  EXPECT_FALSE((*got)[2].events.empty());
  EXPECT_EQ(got->back().version.sequence, 5);
}

}  // namespace
}  // namespace vorel::calendar::update
