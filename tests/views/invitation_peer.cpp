// Answering an invitation by keys in the app model, through the core, to a real Dovecot and SMTP
// sink: Olga's weekly review comes in by IMAP, "y" accepts its next occurrence with a note and
// "n" declines the whole series, and the sink receives the two iTIP replies as Olga would read
// them (with Python's email package).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/state/shell/key_router.h"
#include "tests/support/files.h"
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
  model().open(thread_);
  settle();
  ASSERT_TRUE(model().shownInvitation()) << "no invitation card in the conversation";
  EXPECT_EQ(model().shownInvitation()->occurrenceDay, "Wed 11 Jan 2040");

  // The note panel's note and the scope panel's "Only Wed 11 Jan 2040", then y.
  model().answerChoices.set(app::AnswerChoices{"Running ten minutes late", false, true});
  press("y");
  EXPECT_EQ(toastText(), "Accepted for Wed 11 Jan 2040. Vorel emailed Olga.");
  EXPECT_EQ(model().answerChoices.get(), app::AnswerChoices{});
  ASSERT_TRUE(eventually([&] { return delivered().size() == 1; }));
  const std::string accepted = readReply(delivered()[0]);
  const std::string to = accepted.substr(0, accepted.find('\n'));
  EXPECT_NE(to.find("olga@example.net"), std::string::npos) << to;
  EXPECT_NE(accepted.find("METHOD:REPLY"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("PARTSTAT=ACCEPTED"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("RECURRENCE-ID"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("COMMENT:Running ten minutes late"), std::string::npos) << accepted;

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

}  // namespace
}  // namespace vorel::views
