// Answering an invitation by keys in the app model and its panels, through the core, to a real
// Dovecot and SMTP sink: Olga's weekly review comes in by IMAP, "y" accepts its next occurrence
// with a note and "n" declines the whole series; with Alice's calendars on Radicale, a new time is
// picked in find a time's slot strip and proposed, a guest's counter-proposal to Alice's own
// meeting is declined, a meeting is added to the calendar chosen in the add menu, and a cancelled
// meeting is taken out of the calendar by its card's Remove link. The sink's
// mail is read as Olga's mail program would (Python's email package), and Radicale's stored files
// as they are.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <asio/thread_pool.hpp>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/state/invitations/invitations_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/commands/key_router.h"
#include "app/state/theme/theme_store.h"
#include "app/views/invitations/find_time_view.h"
#include "app/views/invitations/rsvp_popover.h"
#include "app/views/reader/reader_schemes.h"
#include "core/engine/calendar/sync/sync.h"
#include "core/engine/engine/engine.h"
#include "core/protocols/net/http.h"
#include "tests/support/files.h"
#include "tests/support/peers/standin.h"
#include "tests/support/run.h"
#include "tests/views/in_process_core.h"

namespace vorel::views {
namespace {

using peers::eventually;

constexpr const char* kWeeklyReview =
    "From: Olga Organizer <olga@example.net>\r\n"
    "To: Alice <alice@example.com>\r\n"
    "Subject: Invitation: Weekly review\r\n"
    "Date: Mon, 14 Dec 2026 09:00:00 +0000\r\n"
    "Message-ID: <weekly-review@example.net>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n\r\n"
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organizer//EN\r\nMETHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\nUID:weekly-review@example.net\r\nSEQUENCE:0\r\n"
    "DTSTAMP:20261214T090000Z\r\nDTSTART:20400111T090000Z\r\nDTEND:20400111T100000Z\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Weekly review\r\n"
    "ORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
    "ATTENDEE;CN=Alice;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:alice@example.com\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// One sent message as Olga's mail program reads it: where it goes, and its calendar part.
constexpr const char* kReadReply = R"(import sys
from email import policy
from email.parser import BytesParser
with open(sys.argv[1], 'rb') as f:
    m = BytesParser(policy=policy.default).parse(f)
print('To:', m['to'])
for part in m.walk():
    if part.get_content_type() == 'text/calendar':
        print(part.get_content().replace('\r\n', '\n'), end='')
)";

class InvitationPeer : public peers::MailPeer {
 protected:
  // A key of the message list, as the window hands it over.
  void press(const std::string& key) {
    app::ListKeys keys(model());
    keys.handle(app::KeyPress::typed(key));
    settle();
  }
  std::string toastText() {
    const auto& t = model().toast.get();
    return t ? t->text : "";
  }
  std::string readReply(const std::filesystem::path& mail) {
    const std::filesystem::path script = dir_.path() / "read_reply.py";
    vorel::testing::write_file(script, kReadReply);
    std::string out;
    FILE* pipe =
        ::popen(("/usr/bin/python3 " + script.string() + " " + mail.string()).c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  }
};

TEST_F(InvitationPeer, YAcceptsTheNextOccurrenceWithANoteAndNDeclinesTheSeriesByMail) {
  startPeers({kWeeklyReview});
  if (HasFatalFailure() || IsSkipped()) return;
  model().reader().open(thread_);
  settle();
  ASSERT_TRUE(model().invitations().shownInvitation()) << "no invitation card in the conversation";
  EXPECT_EQ(model().invitations().shownInvitation()->occurrenceDay, "Wed 11 Jan 2040");

  // The note panel's note and the scope panel's "Only Wed 11 Jan 2040", then y.
  model().invitations().answerChoices.set(
      app::AnswerChoices{"Running ten minutes late", false, true});
  press("y");
  EXPECT_EQ(toastText(), "Accepted for Wed 11 Jan 2040. Vorel emailed Olga.");
  // The note went with the answer; the card stays on that date.
  EXPECT_EQ(model().invitations().answerChoices.get(), (app::AnswerChoices{"", false, true}));
  ASSERT_TRUE(eventually([&] { return delivered().size() == 1; }));
  const std::string accepted = readReply(delivered()[0]);
  const std::string to = accepted.substr(0, accepted.find('\n'));
  EXPECT_NE(to.find("olga@example.net"), std::string::npos) << to;
  EXPECT_NE(accepted.find("METHOD:REPLY"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("PARTSTAT=ACCEPTED"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("RECURRENCE-ID"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("COMMENT:Running ten minutes late"), std::string::npos) << accepted;

  // The scope panel's "Whole series", then n.
  model().invitations().answerChoices.set(app::AnswerChoices{});
  press("n");
  EXPECT_EQ(toastText(), "Declined. Vorel emailed Olga.");
  ASSERT_TRUE(eventually([&] { return delivered().size() == 2; }));
  std::string declined;
  for (const auto& mail : delivered()) {
    const std::string read = readReply(mail);
    if (read != accepted) declined = read;
  }
  EXPECT_NE(declined.find("PARTSTAT=DECLINED"), std::string::npos) << declined;
  EXPECT_EQ(declined.find("RECURRENCE-ID"), std::string::npos) << declined;
  EXPECT_EQ(declined.find("COMMENT"), std::string::npos) << declined;
  EXPECT_EQ(sent().size(), 2u);
}

// A meeting of Alice's own that Olga, a guest, proposes to move.
constexpr const char* kPlanningStored =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Alice//EN\r\n"
    "BEGIN:VEVENT\r\nUID:planning@example.com\r\nSEQUENCE:0\r\n"
    "DTSTAMP:20261214T090000Z\r\nDTSTART:20400111T090000Z\r\nDTEND:20400111T100000Z\r\n"
    "SUMMARY:Planning\r\nORGANIZER;CN=Alice:mailto:alice@example.com\r\n"
    "ATTENDEE;CN=Olga Guest;PARTSTAT=NEEDS-ACTION:mailto:olga@example.net\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

constexpr const char* kPlanningCounter =
    "From: Olga Guest <olga@example.net>\r\n"
    "To: Alice <alice@example.com>\r\n"
    "Subject: New time proposed: Planning\r\n"
    "Date: Tue 15 Dec 2026 09:00:00 +0000\r\n"
    "Message-ID: <planning-counter@example.net>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/calendar; method=COUNTER; charset=UTF-8\r\n\r\n"
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Guest//EN\r\nMETHOD:COUNTER\r\n"
    "BEGIN:VEVENT\r\nUID:planning@example.com\r\nSEQUENCE:0\r\n"
    "DTSTAMP:20261215T090000Z\r\nDTSTART:20400112T100000Z\r\nDTEND:20400112T110000Z\r\n"
    "SUMMARY:Planning\r\nORGANIZER;CN=Alice:mailto:alice@example.com\r\n"
    "ATTENDEE;CN=Olga Guest;PARTSTAT=TENTATIVE:mailto:olga@example.net\r\n"
    "COMMENT:Could we do Thursday?\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// An invitation to one meeting, which takes proposals.
constexpr const char* kOffsite =
    "From: Olga Organizer <olga@example.net>\r\n"
    "To: Alice <alice@example.com>\r\n"
    "Subject: Invitation: Offsite\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <offsite@example.net>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n\r\n"
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organizer//EN\r\nMETHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\nUID:offsite@example.net\r\nSEQUENCE:0\r\n"
    "DTSTAMP:20261214T100000Z\r\nDTSTART:20400111T130000Z\r\nDTEND:20400111T144500Z\r\n"
    "SUMMARY:Offsite\r\nORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
    "ATTENDEE;CN=Alice;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:alice@example.com\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Alice's calendars "Work" and "Home" on Radicale, found through the CalDAV address typed for
// her account and turned on through the core, with the panels over a window of their own.
class CalendarPeer : public InvitationPeer {
 protected:
  // Starts Radicale with `work` stored in Work under `name`, then the mail peers with `inbox`.
  void startCalendars(const std::vector<std::string>& inbox, const std::string& name = "",
                      const std::string& work = "") {
    if (std::string why = radicale_.start("radicale", {"alice:wonderland"}); !why.empty())
      VOREL_PEER_MISSING(why);
    server_ = "http://127.0.0.1:" + std::to_string(radicale_.port);
    ASSERT_EQ(dav("MKCALENDAR", "/alice/work/", named("Work")), 201);
    ASSERT_EQ(dav("MKCALENDAR", "/alice/home/", named("Home")), 201);
    if (!work.empty()) {
      ASSERT_EQ(dav("PUT", "/alice/work/" + name, work, "text/calendar"), 201);
    }
    startPeers(inbox);
    if (HasFatalFailure() || IsSkipped()) return;
    const int64_t id = account_.id.value;
    ASSERT_TRUE(core_->set_caldav_url(id, server_ + "/"));
    auto on = bridge::fixture::wait(*core_, core_->set_calendar_enabled(id, true));
    ASSERT_TRUE(on) << on.error().message();
    ASSERT_EQ(on->size(), 2u);
    // Each calendar synced once, as the scheduler (which this engine runs without) would, through
    // the core's own store: a second connection that writes while the core's first sync does can
    // find its snapshot stale and fail at once with "database is locked".
    auto engine = core_->running_engine();
    ASSERT_TRUE(engine);
    asio::thread_pool pool(1);
    const calendar::sync::Env env{(*engine)->vorel(), &pool,
                                  calendar::sync::provider_sources(context_, pool),
                                  context_->secrets};
    for (const auto& c : *on) {
      calendars_[c.name] = c.id;
      auto synced = vorel::testing::run_sync(
          calendar::sync::sync_calendar(env, calendar::model::CalendarId{c.id}));
      ASSERT_TRUE(synced) << synced.error().text();
      // Both shown, so that both are offered for adding.
      if (!c.shown) {
        ASSERT_TRUE(core_->set_calendar_shown(c.id, true));
      }
    }
    pool.join();
    if (!work.empty()) {
      const auto list = core_->calendars();
      ASSERT_TRUE(list);
      for (const auto& a : list->accounts)
        for (const auto& c : a.calendars)
          if (c.name == "Work") {
            EXPECT_EQ(c.events, 1u);
          }
    }
    theme_ = std::make_unique<app::ThemeStore>(defaults);
    window_ = std::make_unique<QWidget>();
    window_->resize(1100, 640);
    overlay_ = new FindTimeOverlay(model(), *theme_, window_.get());
    window_->show();
  }

  static std::string named(const char* name) {
    return std::string(
               "<?xml version=\"1.0\"?><C:mkcalendar xmlns:D=\"DAV:\" "
               "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop><D:displayname>") +
           name + "</D:displayname></D:prop></D:set></C:mkcalendar>";
  }
  // A request as Alice's other calendar client makes it: the status Radicale answered.
  long dav(const char* method, const std::string& path, const std::string& body,
           const char* type = "application/xml") {
    net::Request r;
    r.method = method;
    r.url = server_ + path;
    r.headers = {"Authorization: Basic YWxpY2U6d29uZGVybGFuZA==",
                 std::string("Content-Type: ") + type};
    r.body = body;
    auto answer = net::perform(r);
    return answer && answer->code == CURLE_OK ? answer->status : 0;
  }
  // The objects Radicale keeps in one of Alice's collections, as files.
  std::vector<std::string> stored(const std::string& collection) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(
             radicale_.dir / "collections" / "collection-root" / "alice" / collection, ec))
      if (e.path().extension() == ".ics") out.push_back(vorel::testing::read_file(e.path()));
    return out;
  }
  void key(QWidget* to, Qt::Key k, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
    // The find-a-time card takes its keys through the field that holds its focus.
    if (QWidget* field = to->focusProxy()) to = field;
    QApplication::sendEvent(to, &press);
    settle();
  }
  RsvpPopover* popover(app::RsvpPanel::Kind kind) {
    model().invitations().rsvpPanel.set(app::RsvpPanel{kind, {}});
    auto* shown = new RsvpPopover(model(), *theme_, kind, *model().invitations().activeInvitation(),
                                  window_.get());
    shown->show();
    shown->setFocus();
    settle();
    return shown;
  }

  vorel::testing::StandIn radicale_;
  std::string server_;
  std::map<std::string, int64_t> calendars_;
  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<QWidget> window_;
  FindTimeOverlay* overlay_ = nullptr;
};

std::string utcText(int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

// "p" opens find a time for the invitation with the meeting's length; Down and Return pick the
// strip's second slot, which fills the propose panel; Return there sends a COUNTER with Maybe.
TEST_F(CalendarPeer, PAndASlotPickedInTheStripProposeANewTimeByMail) {
  startCalendars({kOffsite});
  if (HasFatalFailure() || IsSkipped()) return;
  model().reader().open(thread_);
  settle();
  ASSERT_TRUE(model().invitations().shownInvitation());
  ASSERT_TRUE(model().invitations().shownInvitation()->newTime);
  press("p");
  ASSERT_TRUE(model().invitations().findTime.get());
  EXPECT_EQ(model().invitations().findTime.get()->minutes, 105);
  FindTimeCard* card = overlay_->card();
  ASSERT_TRUE(card);
  ASSERT_TRUE(eventually([&] {
    settle();
    return std::holds_alternative<app::FindTimePanel::Ready>(card->panel().phase().get());
  }));
  const auto slots = card->panel().slots().get();
  ASSERT_GE(slots.size(), 2u);
  for (const auto& slot : slots) {
    EXPECT_EQ(slot.end - slot.start, 105 * 60);
    EXPECT_FALSE(slot.missing.empty());  // Olga's calendar is not known
  }
  key(card, Qt::Key_Down);
  EXPECT_EQ(card->panel().selected().get(), 1u);
  key(card, Qt::Key_Return, "\r");
  EXPECT_FALSE(model().invitations().findTime.get());

  RsvpPopover* propose = popover(app::RsvpPanel::Kind::propose);
  EXPECT_EQ(propose->times().start, slots[1].start);
  EXPECT_EQ(propose->times().end, slots[1].end);
  propose->noteField()->setFocus();
  for (const QChar c : QString("Could we move it?"))
    key(propose->noteField(), Qt::Key_unknown, QString(c));
  key(propose->noteField(), Qt::Key_Return, "\r");
  EXPECT_NE(toastText().find("Proposed "), std::string::npos) << toastText();
  ASSERT_TRUE(eventually([&] { return delivered().size() == 1; }));
  const std::string counter = readReply(delivered()[0]);
  EXPECT_NE(counter.find("olga@example.net"), std::string::npos) << counter;
  EXPECT_NE(counter.find("METHOD:COUNTER"), std::string::npos) << counter;
  EXPECT_NE(counter.find("UID:offsite@example.net"), std::string::npos) << counter;
  EXPECT_NE(counter.find("DTSTART:" + utcText(slots[1].start)), std::string::npos) << counter;
  EXPECT_NE(counter.find("DTEND:" + utcText(slots[1].end)), std::string::npos) << counter;
  EXPECT_NE(counter.find("PARTSTAT=TENTATIVE"), std::string::npos) << counter;
  EXPECT_NE(counter.find("COMMENT:Could we move it?"), std::string::npos) << counter;
}

// Alice's Work calendar holds her meeting; Olga's counter-proposal comes in, and "n" on it sends
// a DECLINECOUNTER to Olga, which leaves the stored meeting as it was.
TEST_F(CalendarPeer, NDeclinesAGuestsCounterProposalToTheOrganizersMeeting) {
  startCalendars({kPlanningCounter}, "planning.ics", kPlanningStored);
  if (HasFatalFailure() || IsSkipped()) return;
  model().reader().open(thread_);
  settle();
  EXPECT_FALSE(model().invitations().shownInvitation());
  ASSERT_TRUE(model().invitations().shownProposal()) << "no proposal card in the conversation";
  press("n");
  EXPECT_EQ(toastText(), "Declined Olga's proposal. Vorel emailed Olga.");
  ASSERT_TRUE(eventually([&] { return delivered().size() == 1; }));
  const std::string declined = readReply(delivered()[0]);
  EXPECT_NE(declined.find("olga@example.net"), std::string::npos) << declined;
  EXPECT_NE(declined.find("METHOD:DECLINECOUNTER"), std::string::npos) << declined;
  EXPECT_NE(declined.find("UID:planning@example.com"), std::string::npos) << declined;
  const auto work = stored("work");
  ASSERT_EQ(work.size(), 1u);
  EXPECT_NE(work[0].find("DTSTART:20400111T090000Z"), std::string::npos) << work[0];
}

// The add menu opens on the default calendar; Down and Return add the meeting to the other one,
// where Radicale keeps it, and nobody is mailed.
TEST_F(CalendarPeer, TheAddMenuAddsTheMeetingToTheCalendarChosenByKeys) {
  startCalendars({kOffsite});
  if (HasFatalFailure() || IsSkipped()) return;
  model().reader().open(thread_);
  settle();
  ASSERT_TRUE(model().invitations().shownInvitation());
  const int64_t message = model().invitations().shownInvitation()->messageId;
  model().invitations().rsvpMessage.set(message);
  model().invitations().openAddMenu(message, app::PageRect{300, 40, 90, 18});
  settle();
  RsvpPopover* menu = popover(app::RsvpPanel::Kind::calendars);
  const auto first = model().invitations().addHighlight.get();
  ASSERT_TRUE(first == calendars_["Work"] || first == calendars_["Home"]);
  const bool home = first == calendars_["Work"];
  key(menu, Qt::Key_Down);
  EXPECT_EQ(model().invitations().addHighlight.get(), calendars_[home ? "Home" : "Work"]);
  key(menu, Qt::Key_Return, "\r");
  ASSERT_TRUE(eventually([&] {
    settle();
    return !toastText().empty();
  }));
  EXPECT_EQ(toastText(), home ? "Added to Home." : "Added to Work.");
  const auto chosen = stored(home ? "home" : "work");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_NE(chosen[0].find("UID:offsite@example.net"), std::string::npos) << chosen[0];
  EXPECT_NE(chosen[0].find("SUMMARY:Offsite"), std::string::npos) << chosen[0];
  EXPECT_NE(chosen[0].find("DTSTART:20400111T130000Z"), std::string::npos) << chosen[0];
  EXPECT_TRUE(stored(home ? "work" : "home").empty());
  EXPECT_TRUE(delivered().empty());
}

// Olga's meeting in Alice's Work calendar, and Olga's cancellation of it.
constexpr const char* kSyncStored =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organizer//EN\r\n"
    "BEGIN:VEVENT\r\nUID:sync@example.net\r\nSEQUENCE:0\r\n"
    "DTSTAMP:20261214T090000Z\r\nDTSTART:20400112T100000Z\r\nDTEND:20400112T103000Z\r\n"
    "SUMMARY:Sync\r\nORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
    "ATTENDEE;CN=Alice;PARTSTAT=ACCEPTED:mailto:alice@example.com\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

constexpr const char* kSyncCancel =
    "From: Olga Organizer <olga@example.net>\r\n"
    "To: Alice <alice@example.com>\r\n"
    "Subject: Cancelled: Sync\r\n"
    "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <sync-cancel@example.net>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/calendar; method=CANCEL; charset=UTF-8\r\n\r\n"
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organizer//EN\r\nMETHOD:CANCEL\r\n"
    "BEGIN:VEVENT\r\nUID:sync@example.net\r\nSEQUENCE:1\r\nSTATUS:CANCELLED\r\n"
    "DTSTAMP:20261215T100000Z\r\nDTSTART:20400112T100000Z\r\nDTEND:20400112T103000Z\r\n"
    "SUMMARY:Sync\r\nORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
    "ATTENDEE;CN=Alice;PARTSTAT=ACCEPTED:mailto:alice@example.com\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// The cancellation's card, as the core renders it, offers Remove from calendar though it holds no
// invitation to answer; its link, through the reader's own link handling, takes the meeting out
// of Radicale and mails nobody.
TEST_F(CalendarPeer, TheCancellationsRemoveLinkTakesTheMeetingOutOfTheCalendar) {
  startCalendars({kSyncCancel}, "sync.ics", kSyncStored);
  if (HasFatalFailure() || IsSkipped()) return;
  model().reader().open(thread_);
  settle();
  ASSERT_TRUE(eventually([&] {
    settle();
    return model().reader().openThread.get().has_value();
  }));
  const client::ThreadView shown = *model().reader().openThread.get();
  EXPECT_TRUE(shown.invitations.empty());
  const size_t at = shown.html.find("href=\"x-rsvp:");
  ASSERT_NE(at, std::string::npos) << "no card link in the conversation";
  const std::string link = shown.html.substr(at + 6, shown.html.find('"', at + 6) - at - 6);
  ASSERT_TRUE(link.ends_with("/remove")) << link;
  LinkActions links;
  links.shown = ConversationLinks::of(shown);
  links.onRsvp = [this](int64_t message, const std::string& action) {
    model().invitations().cardAction(message, action);
  };
  links.activate(QUrl(QString::fromStdString(link)));
  ASSERT_TRUE(eventually([&] {
    settle();
    return !toastText().empty();
  }));
  EXPECT_EQ(toastText(), "Removed from your calendar.");
  EXPECT_TRUE(stored("work").empty());
  EXPECT_TRUE(delivered().empty());
  // The card now says the meeting is gone.
  ASSERT_TRUE(model().reader().openThread.get());
  EXPECT_EQ(model().reader().openThread.get()->html.find("x-rsvp:"), std::string::npos);
}

}  // namespace
}  // namespace vorel::views
