// Filing of meeting replies: which bodies carry nothing but the answer, Google Calendar's layouts,
// and one pass over the store that files each bare reply once, with undo.
#include "core/protocols/calendar/filing/replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/text/unicode.h"
#include "core/content/actions/actions.h"
#include "core/content/calendar/invitation/find.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/root/vorel.h"
#include "core/data/store/db/sql_model.h"
#include "core/data/store/invitations/filing.h"
#include "core/data/store/invitations/invitations.h"
#include "core/protocols/calendar/filing/google.h"
#include "tests/support/temp_dir.h"

namespace vorel::calendar::filing {
namespace {

// The PRODID picks the wording a body is held to. The sentence that passes under kVorel fails
// under kOther, so a case must pair its text with the right product.
constexpr std::string_view kVorel = "-//Vorel//Vorel 0.1.0//EN";
constexpr std::string_view kGoogle = "-//Google Inc//Google Calendar 70.9054//EN";
constexpr std::string_view kApple = "-//Apple Inc.//macOS 14.0//EN";
constexpr std::string_view kExchange = "Microsoft Exchange Server 2010";
constexpr std::string_view kOther = "-//Example//Calendar//EN";

// A guest's REPLY to the user's meeting "Design review" (Monday 7 January 2030, 10:00 to 11:00 in
// Brussels).
std::string reply_calendar(std::string_view product, std::string_view comment = "",
                           std::string_view method = "REPLY") {
  // Calendar lines end in CRLF. The start of 09:00Z is 10:00 in Brussels, one hour ahead of UTC in
  // January, and the Google layouts below rely on that hour.
  std::string out =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:" + std::string(product) +
      "\r\nMETHOD:" + std::string(method) +
      "\r\nBEGIN:VEVENT\r\nUID:design-1@example.com\r\nSEQUENCE:0\r\n"
      "DTSTAMP:20291201T100000Z\r\nDTSTART:20300107T090000Z\r\nDTEND:20300107T100000Z\r\n"
      "SUMMARY:Design review\r\nLOCATION:Room 4\r\n"
      "ORGANIZER;CN=Mia Organizer:mailto:me@example.com\r\n";
  // An empty comment leaves the property out altogether, so a bare reply has no COMMENT line.
  if (!comment.empty()) out += "COMMENT:" + std::string(comment) + "\r\n";
  // PARTSTAT=ACCEPTED is written whatever the method; store_request swaps it out by this exact
  // text, so the two must change together.
  out +=
      "ATTENDEE;CN=Bob Guest;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  return out;
}

// `type` goes into the Content-Type header ahead of the charset, so it may carry parameters of its
// own, such as "text/calendar; method=REPLY".
struct Part {
  std::string type;
  std::string body;
};

// Both `from` and `message_id` come without angle brackets, which are added here.
std::string reply_mail(std::vector<Part> parts, std::string_view from = "bob@example.org",
                       std::string_view message_id = "r1@example.org") {
  // The boundary is the single letter b, so no part's body may have a line starting with "--b":
  // the part would end there.
  std::string out = "From: Bob Guest <" + std::string(from) +
                    ">\r\nTo: me@example.com\r\nSubject: Accepted: Design review\r\n"
                    "Message-ID: <" +
                    std::string(message_id) +
                    ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; "
                    "boundary=\"b\"\r\n\r\n";
  // In MIME the line break before a boundary belongs to the boundary. An empty body therefore
  // really is empty, which the "exchange empty" case needs.
  for (const auto& p : parts)
    out += "--b\r\nContent-Type: " + p.type + "; charset=UTF-8\r\n\r\n" + p.body + "\r\n";
  return out + "--b--\r\n";
}

// Sender and Message-ID keep reply_mail's defaults, so the raw headers name Bob even where a test
// stores the mail under another sender.
std::string text_and(std::string_view product, std::string text, std::string_view comment = "") {
  return reply_mail({{"text/plain", std::move(text)},
                     {"text/calendar; method=REPLY", reply_calendar(product, comment)}});
}

// Starts with a line break so that, after an answer ending in its own, a blank line parts the two.
constexpr std::string_view kGoogleFooter =
    "\r\nInvitation from Google Calendar: https://calendar.google.com/calendar/\r\n\r\n"
    "You are receiving this email because you are an attendee on the event.\r\n";

// Each case is a whole mail run through invitation::find and answer_only. Many differ from a
// passing case in one thing, so a wrong result points to the rule that broke.
TEST(FilingReplies, OnlyBareAnswersAreFiled) {
  struct Case {
    const char* name;
    std::string raw;
    bool expected;
  };
  // On its own this sentence isn't enough for Google: the same answer passes with the footer and
  // fails without it.
  const std::string google_answer = "Bob Guest has accepted this invitation.\r\n";
  // What counts as bare depends on the producer: an Exchange body must show nothing, so two
  // zero-width characters pass and "Thanks" fails. An HTML part may repeat the answer with other
  // tags, but an added "Yes yes" or a picture fails. A body can be bare and the mail still fail,
  // through a COMMENT in the calendar part or a method of REQUEST.
  const std::vector<Case> cases = {
      {"own", text_and(kVorel, "Bob Guest has accepted this invitation."), true},
      {"own tentative", text_and(kVorel, "Bob Guest has tentatively accepted this invitation."),
       true},
      {"own with a note", text_and(kVorel, "Bob Guest has accepted this invitation.\nSee you!"),
       false},
      {"own without a name", text_and(kVorel, " has accepted this invitation."), false},
      {"apple",
       text_and(kApple, "Bob Guest has accepted your invitation to the event: Design review"),
       true},
      {"apple without a title",
       text_and(kApple, "Bob Guest has accepted your invitation to the event: "), false},
      {"exchange empty", text_and(kExchange, ""), true},
      {"exchange zero width", text_and(kExchange, "\u200B\u2060"), true},
      {"exchange with text", text_and(kExchange, "Thanks"), false},
      {"google footer only", text_and(kGoogle, google_answer + std::string(kGoogleFooter)), true},
      {"google quoted",
       text_and(kGoogle, google_answer + "> earlier\r\n" + std::string(kGoogleFooter)), false},
      {"google note",
       text_and(kGoogle, google_answer + "\r\nRunning late\r\n" + std::string(kGoogleFooter)),
       false},
      {"google without footer", text_and(kGoogle, google_answer), false},
      {"other program", text_and(kOther, "Bob Guest has accepted this invitation."), false},
      {"html twin",
       reply_mail({{"text/plain", "Bob Guest has accepted this invitation."},
                   {"text/html", "<p>Bob Guest has <b>accepted</b> this invitation.</p>"},
                   {"text/calendar; method=REPLY", reply_calendar(kVorel)}}),
       true},
      {"html with more words",
       reply_mail({{"text/plain", "Bob Guest has accepted this invitation."},
                   {"text/html", "<p>Bob Guest has accepted this invitation. Yes yes</p>"},
                   {"text/calendar; method=REPLY", reply_calendar(kVorel)}}),
       false},
      {"html with a picture",
       reply_mail(
           {{"text/plain", "Bob Guest has accepted this invitation."},
            {"text/html", "<p>Bob Guest has accepted this invitation.<img src=\"cid:x\"></p>"},
            {"text/calendar; method=REPLY", reply_calendar(kVorel)}}),
       false},
      {"a comment on the answer",
       text_and(kVorel, "Bob Guest has accepted this invitation.", "Bringing slides"), false},
      {"no reply part",
       reply_mail({{"text/plain", "Bob Guest has accepted this invitation."},
                   {"text/calendar; method=REQUEST", reply_calendar(kVorel, "", "REQUEST")}}),
       false},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, which would otherwise show only the shared line.
    SCOPED_TRACE(c.name);
    const auto found = invitation::find(c.raw, {});
    // Guards front() below. The REQUEST mail must be found too, so that its false comes from
    // answer_only and not from a missing invitation.
    ASSERT_FALSE(found.empty());
    // No stored events are passed, so the result rests on the mail alone. EXPECT lets the
    // remaining cases run after a failure.
    EXPECT_EQ(answer_only(c.raw, found.front(), {}), c.expected);
  }
}

TEST(FilingReplies, WordsAndBlanks) {
  const std::string_view none[] = {""};
  EXPECT_TRUE(shows_only("Bob accepted", "bob has ACCEPTED it", {}));
  // One "bob" in the text covers one shown "bob"; the second has no cover left.
  EXPECT_FALSE(shows_only("Bob Bob", "Bob", {}));
  // The link holds "://" and is dropped, which leaves only "bob" to cover.
  EXPECT_TRUE(shows_only("Bob https://x.example/a", "Bob", {}));
  const std::string_view google_words[] = {"when", "map"};
  // "when" and "map" are covered by the extra words and "monday" by the text. Without those
  // extras, as in the next check, "when" stays uncovered.
  EXPECT_TRUE(shows_only("When: Monday map", "monday", google_words));
  EXPECT_FALSE(shows_only("When: Monday", "monday", none));
  // Lower-casing reaches beyond ASCII, and the hyphen splits "co-op" in two.
  EXPECT_EQ(words("Ça va? co-op"), (std::vector<std::string>{"ça", "va", "co", "op"}));
  EXPECT_TRUE(blank(" \u200B\u00A0\uFEFF"));
  EXPECT_FALSE(blank(" x"));
  // Letter case doesn't matter in a PRODID, here or in the Exchange one below.
  EXPECT_EQ(producer_of("-//VOREL//Vorel 0.1.0//EN"), Producer::Own);
  EXPECT_EQ(producer_of("microsoft Exchange Server 2016"), Producer::Exchange);
  EXPECT_EQ(producer_of(""), Producer::Other);
  store::filing::UnsettledReply reply;
  reply.from_addr = "bob@example.org";
  EXPECT_EQ(first_name(reply), "bob@example.org");
  // Leading spaces are skipped before the first word is taken, so they don't count as an empty
  // name.
  reply.from_name = "  Bob Guest";
  EXPECT_EQ(first_name(reply), "Bob");
}

// google::details gets the text directly, with bare line feeds instead of CRLF; the mail only
// supplies the event that the text is compared with.
TEST(FilingGoogle, LayoutsOfItsReplies) {
  const auto found = invitation::find(text_and(kGoogle, ""), {});
  ASSERT_EQ(found.size(), 1u);
  // Refers into `found`, which must stay alive and unchanged while the cases run.
  const auto& event = found.front().event;
  const std::string answer = "Bob Guest has accepted this invitation.\n\n";
  const std::string footer =
      "\nInvitation from Google Calendar: https://calendar.google.com/calendar/\n\n"
      "You are receiving this email because you are an attendee on the event.\n\n"
      "Forwarding this invitation could allow any recipient to send a response to the "
      "organizer, be added to the guest list, invite others regardless of their own invitation "
      "status, or modify your RSVP.\n\n"
      "Learn more https://support.google.com/calendar/answer/37135#forwarding\n";
  // The organizer appears by name with a role and the guest by address, so both forms have to
  // match the event's people.
  const std::string guests =
      "\nGuests\nMia Organizer - organizer\n* bob@example.org\n"
      "View all guest info https://calendar.google.com/calendar/event?action=VIEW&eid=x\n";
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  };
  // Details must agree with the event, in English or Dutch and on either clock: an end of 12:00
  // fails because the meeting ends at 11:00, and Eve fails because the event doesn't list her. A
  // break inside "Room 4" is joined again. The footer is required, and a single "now" after its
  // link makes it fail.
  const std::vector<Case> cases = {
      {"footer only", answer + footer, true},
      {"newer layout",
       answer +
           "Design review\nMonday 7 Jan 2030 \u22C5 10:00 \u2013 11:00\n"
           "Central European Time - Brussels\n" +
           guests + footer,
       true},
      {"newer layout in twelve hours and Dutch",
       answer +
           "Design review\nmaandag 7 jan 2030 \u22C5 10am \u2013 11am\n"
           "Midden-Europese tijd - Brussel\n" +
           footer,
       true},
      {"newer layout at another time",
       answer +
           "Design review\nMonday 7 Jan 2030 \u22C5 10:00 \u2013 12:00\n"
           "Central European Time - Brussels\n" +
           footer,
       false},
      {"older layout",
       answer +
           "Title: Design review\nWhen: ma 7. jan 2030 10:00 \u2013 11:00 Brussel\n"
           "Where: Room 4 (map)\nCalendar: me@example.com\nWho:\n"
           "* Mia Organizer - organisator\n* Bob Guest\n" +
           footer,
       true},
      {"older layout naming a stranger", answer + "Who:\n* Eve Stranger\n" + footer, false},
      {"a personal note", answer + "Looking forward to it\n" + footer, false},
      {"a wrapped line", answer + "Where: Room \n4\n" + footer, true},
      {"footer with an address for the star",
       answer + footer +
           "\nJe ontvangt deze e-mail op het adres me@example.com omdat je je hebt aangemeld voor "
           "updates over antwoorden op uitnodigingen in de agenda van me@example.com\n",
       true},
      {"footer with a word too many",
       answer + "\nInvitation from Google Calendar: https://calendar.google.com/calendar/ now\n",
       false},
      {"no footer", answer + "Design review\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(google::details(c.text, event, {}), c.expected);
  }
  // Gives the day with and without its year, in the Dutch form that the "older layout" case uses
  // after "When:".
  EXPECT_EQ(google::day_2013(*model::Date::from_ymd(2013, 1, 14)),
            (std::pair<std::string, std::string>{"ma 14. jan 2013", "ma 14. jan"}));
  // Both results are dereferenced unchecked, so pass only a valid hour and minute.
  const auto at = [](int h, int m) {
    return *model::WallTime::from_fields(*model::Date::from_ymd(2030, 1, 7), h, m, 0);
  };
  // Full hours drop their minutes, as in the "10am" of the twelve-hour layout.
  EXPECT_EQ(google::clock_12(at(9, 0)), "9am");
  EXPECT_EQ(google::clock_12(at(12, 30)), "12:30pm");
  // Hour 0 is written as 12, and the minute is padded to two digits.
  EXPECT_EQ(google::clock_12(at(0, 5)), "12:05am");
}

// One pass over the store: a bare reply to the user's meeting is archived once, with undo; a reply
// whose meeting is unknown waits a day and is then left alone.
class FilingPass : public ::testing::Test {
 protected:
  // The moment SetUp turns filing on; the tests date their mails from kOn + 10. It falls in March
  // 2030, after the January meeting, so replies are filed even when the meeting is over.
  static constexpr int64_t kOn = 1'900'000'000;

  // A failed assertion here keeps the test body from running, so store() can dereference root_
  // without a check.
  void SetUp() override {
    ASSERT_TRUE(root_);
    // The ids are fixed: store_mail writes to account 1 and mailbox 1, and pass() runs for account
    // 1.
    sql("INSERT INTO account (id, kind, address, username, secret_ref, created) VALUES "
        "(1, 'imap', 'me@example.com', 'me', 'r1', 0);"
        "INSERT INTO mailbox (id, account_id, remote_id, name, role) VALUES "
        "(1, 1, 'INBOX', 'Inbox', 'inbox'), (2, 1, 'Archive', 'Archive', 'archive');");
    ASSERT_TRUE(store().write(
        [](store::Connection& c) { return store::filing::set_file_responses(c, true, kOn); }));
  }

  const store::Store& store() { return root_->store(); }

  void sql(const std::string& statements) {
    auto done = store().write([&](store::Connection& c) { return c.execute_batch(statements); });
    ASSERT_TRUE(done) << done.error().text();
  }

  // Stores a message in the inbox, received and dated `at`; returns its id.
  int64_t store_mail(const std::string& raw, std::string_view from, std::string_view name,
                     std::string_view message_id, int64_t at) {
    // Seconds sit above the low 20 bits and the counter in them, so ids follow the date and mails
    // of the same second still differ. The first mail at kOn + 10 gets 1,992,294,410,485,761.
    const int64_t id = (at << 20) + (++mails_);
    const std::string blob = root_->blobs().put(raw).value();
    // Taken from the same raw mail as the blob, so the invitation rows and the stored body agree.
    const auto rows = invitation::rows(invitation::find(raw, {}), *tz::zone("UTC"));
    auto done = store().write([&](store::Connection& c) -> Result<void> {
      // ?1 is both id and thread_id, which makes each mail a thread of its own. Sender and message
      // id come from the arguments, not from the raw headers.
      VOREL_TRY(c.execute(
          "INSERT INTO message (id, account_id, remote_id, thread_id, message_id, date, blob, "
          "from_addr, from_name) VALUES (?1, 1, ?2, ?1, ?3, ?4, ?5, ?6, ?7)",
          vorel::model::MessageId{id}, "m" + std::to_string(id), message_id, at, blob, from, name));
      VOREL_TRY(
          c.execute("INSERT INTO message_mailbox (mailbox_id, message_id, uid) VALUES (1, ?1, ?2)",
                    vorel::model::MessageId{id}, mails_));
      return store::invitations::set_invitations(c, vorel::model::MessageId{id}, rows);
    });
    // ASSERT_TRUE can't be used here: it returns without a value, and this method returns the id.
    EXPECT_TRUE(done) << done.error().text();
    return id;
  }

  // The user's own request that the guest answers.
  void store_request() {
    // Shares its UID with the replies, which is what ties them to this meeting.
    std::string ics = reply_calendar(kOther, "", "REQUEST");
    // A request has no answer yet, so the guest's status becomes a call for one.
    ics = text::replace_all(ics, "PARTSTAT=ACCEPTED", "RSVP=TRUE");
    store_mail(reply_mail({{"text/calendar; method=REQUEST", ics}}, "me@example.com", "q1@x"),
               "me@example.com", "Mia", "q1@x", kOn + 10);
  }

  // Joins the roles of the mailboxes that hold the message. A mail copied to the archive but still
  // in the inbox would give both, so comparing with "archive" also proves that it left the inbox.
  std::string mailbox_of(int64_t id) {
    return store()
        .read([&](store::Connection& c) {
          return c.query_one<std::string>(
              "SELECT group_concat(b.role) FROM message_mailbox mm JOIN mailbox b ON b.id = "
              "mm.mailbox_id WHERE mm.message_id = ?1",
              vorel::model::MessageId{id});
        })
        .value();
  }

  // Time is an argument, so a test can let a day go by without waiting.
  Result<std::optional<Filed>> pass(int64_t now) {
    return file_new(*root_, vorel::model::AccountId{1}, now);
  }

  // Must stay above root_: members are built in order and destroyed in reverse, so the directory
  // exists before the store opens and outlives it.
  vorel::testing::TempDir dir_;
  Result<root::Vorel> root_ = root::Vorel::open(dir_ / "data");
  // Serves as the low bits of the message id and as the uid in the inbox, so it must only go up.
  int64_t mails_ = 0;
};

TEST_F(FilingPass, ABareReplyIsFiledOnceWithUndo) {
  store_request();
  const int64_t bare = store_mail(text_and(kVorel, "Bob Guest has accepted this invitation."),
                                  "bob@example.org", "Bob Guest", "r1@x", kOn + 20);
  // Differs from the bare reply by one added line, and that alone keeps it in the inbox.
  const int64_t noted =
      store_mail(text_and(kVorel, "Bob Guest has accepted this invitation.\nSee you"),
                 "bob@example.org", "Bob Guest", "r2@x", kOn + 30);

  // The replies are barely a minute old, but the stored request makes the meeting known, so the
  // wait doesn't apply.
  auto first = pass(kOn + 100);
  ASSERT_TRUE(first) << first.error().text();
  // The check above covers the error and this one the empty optional; both must hold before the
  // fields are read.
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->text, "Filed a response from Bob");
  EXPECT_EQ(mailbox_of(bare), "archive");
  EXPECT_EQ(mailbox_of(noted), "inbox");

  // Undone, it stays in the inbox: it was judged for good.
  auto undone =
      store().write([&](store::Connection& c) { return actions::undo(c, (*first)->token); });
  ASSERT_TRUE(undone) << undone.error().text();
  EXPECT_EQ(mailbox_of(bare), "inbox");
  auto again = pass(kOn + 200);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(mailbox_of(bare), "inbox");
}

TEST_F(FilingPass, RepliesAreCountedAndUnknownMeetingsWaitADay) {
  // No request of the user's: the meeting is not known as theirs yet.
  const int64_t early = store_mail(text_and(kVorel, "Bob Guest has accepted this invitation."),
                                   "bob@example.org", "Bob Guest", "r1@x", kOn + 20);
  // The reply is exactly 86,400 seconds old here, and at the limit itself it still waits.
  auto waiting = pass(kOn + 20 + kWaitSeconds);
  ASSERT_TRUE(waiting) << waiting.error().text();
  EXPECT_FALSE(*waiting);
  store_request();
  // Without a sender name first_name would give the address, but a pass that files two replies
  // reports their number and names nobody.
  const int64_t second = store_mail(text_and(kVorel, "Bob Guest has declined this invitation."),
                                    "bob@example.org", "", "r3@x", kOn + 30);
  // Same `now` as the pass before, so the stored request is what changes the outcome. That the
  // early reply is filed shows that waiting didn't settle it.
  auto filed = pass(kOn + 20 + kWaitSeconds);
  ASSERT_TRUE(filed) << filed.error().text();
  ASSERT_TRUE(*filed);
  EXPECT_EQ((*filed)->text, "Filed 2 responses");
  EXPECT_EQ(mailbox_of(early), "archive");
  EXPECT_EQ(mailbox_of(second), "archive");

  // A day and a second old and still unknown: left alone for good.
  const int64_t stranger = store_mail(text_and(kVorel, "Eve has accepted this invitation."),
                                      "eve@example.net", "Eve", "r4@x", kOn + 40);
  // The mail is 86,401 seconds old, one second past the limit.
  auto kept = pass(kOn + 41 + kWaitSeconds);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_FALSE(*kept);
  EXPECT_EQ(mailbox_of(stranger), "inbox");
  // Looks for the id given to store_mail; the raw header still has the default one. The row
  // records that this reply has been judged for good.
  EXPECT_EQ(store()
                .read([](store::Connection& c) {
                  return c.query_one<int64_t>(
                      "SELECT count(*) FROM settled_reply WHERE message_id = 'r4@x'");
                })
                .value(),
            1);

  // Turned off, nothing is judged.
  ASSERT_TRUE(store().write(
      [](store::Connection& c) { return store::filing::set_file_responses(c, false, 0); }));
  // The same kind of reply was filed in the test above, so an empty result here comes from the
  // switch.
  store_mail(text_and(kVorel, "Bob Guest has accepted this invitation."), "bob@example.org",
             "Bob Guest", "r5@x", kOn + 50);
  auto off = pass(kOn + 60);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(*off);
}

}  // namespace
}  // namespace vorel::calendar::filing
