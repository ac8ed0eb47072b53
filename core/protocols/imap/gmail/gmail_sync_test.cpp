// The pure half of the Gmail sync: the label map, the reading of Gmail's FETCH items and the
// stored form of a new message.
#include "core/protocols/imap/gmail/gmail_sync.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/protocols/imap/response.h"

namespace vorel::imap::gmail {
namespace {

using model::MailboxId;
using model::MailboxRole;

model::Mailbox mailbox(int64_t id, std::string remote_id,
                       std::optional<MailboxRole> role = std::nullopt) {
  model::Mailbox m;
  m.id = MailboxId{id};
  m.remote_id = std::move(remote_id);
  m.role = role;
  return m;
}

// The ids are what the tests below expect back. Important has the general System role, so its role
// does not tell it apart; label_map has to be given its name.
const std::vector<model::Mailbox> kMailboxes = {
    mailbox(1, "INBOX", MailboxRole::Inbox),
    mailbox(2, "[Gmail]/Drafts", MailboxRole::Drafts),
    mailbox(3, "[Gmail]/Sent Mail", MailboxRole::Sent),
    mailbox(4, "[Gmail]/All Mail", MailboxRole::All),
    mailbox(5, "[Gmail]/Important", MailboxRole::System),
    mailbox(6, "Work"),
    mailbox(7, "[Gmail]/Trash", MailboxRole::Trash),
};

TEST(ImapGmailSync, LabelMap) {
  struct Case {
    std::string label;
    std::optional<std::string> important;  // the folder LIST marked \Important
    // None means the map must not have the label at all. The last case, "work", shows that
    // matching is case-sensitive.
    std::optional<int64_t> mailbox;
  };
  const Case cases[] = {
      {"\\Inbox", std::nullopt, 1},
      {"INBOX", std::nullopt, 1},
      {"\\Draft", std::nullopt, 2},
      {"\\Sent", std::nullopt, 3},
      {"Work", std::nullopt, 6},
      {"\\Important", "[Gmail]/Important", 5},
      {"[Gmail]/Important", "[Gmail]/Important", 5},
      // Only the LIST attribute makes a folder the Important one, not its name.
      {"\\Important", std::nullopt, std::nullopt},
      {"\\Starred", std::nullopt, std::nullopt},
      {"work", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto map = label_map(kMailboxes, c.important);
    // Uses find because operator[] would insert an empty entry for a missing label and hide the
    // difference between absent and present.
    auto it = map.find(c.label);
    std::optional<int64_t> got;
    if (it != map.end()) got = it->second.value;
    EXPECT_EQ(got, c.mailbox) << c.label;
  }
  // A later mailbox under the same key wins.
  auto twice = label_map({mailbox(1, "INBOX", MailboxRole::Inbox), mailbox(9, "\\Inbox")}, {});
  EXPECT_EQ(twice.at("\\Inbox"), MailboxId{9});
}

TEST(ImapGmailSync, LabelMailboxesKeepOrderAndDropUnknownLabels) {
  auto map = label_map(kMailboxes, "[Gmail]/Important");
  // The ids come out as 6, 1, 5, following the labels and not the mailbox order; the two unknown
  // labels leave no gap.
  EXPECT_EQ(label_mailboxes({"Work", "\\Starred", "\\Inbox", "\\Important", "Gone"}, map),
            (std::vector<MailboxId>{MailboxId{6}, MailboxId{1}, MailboxId{5}}));
  EXPECT_TRUE(label_mailboxes({}, map).empty());
}

// Turns one raw server line into a Fetch. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value; a line that is no FETCH reply yields an empty Fetch.
Fetch parsed(std::string_view line) {
  auto r = parse_response(line);
  EXPECT_TRUE(r) << r.error().text();
  auto f = fetch_of(*r);
  EXPECT_TRUE(f) << line;
  return f.value_or(Fetch{});
}

TEST(ImapGmailSync, GmailItemsOfAFetchReply) {
  // Its 15 bytes are also the literal's announced length, so both stay in step if the text is
  // changed.
  std::string header = "Subject: Hi\r\n\r\n";
  Fetch f = parsed(
      "* 3 FETCH (UID 17 FLAGS (\\Seen \\Deleted \\Flagged $Junk \\Recent) "
      "INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" RFC822.SIZE 4286 "
      "X-GM-MSGID 1278455344230334865 X-GM-THRID 1266894439832287888 "
      "X-GM-LABELS (\\Inbox \"\\\\Important\" \"a \\\"quoted\\\" label\" Work) "
      "BODY[HEADER] {" +
      std::to_string(header.size()) + "}\r\n" + header + ")\r\n");
  auto g = gm_fetch_of(f);
  ASSERT_TRUE(g);
  GmFetch want;
  want.uid = 17;
  // $Junk and \Recent are left out in the same way.
  want.flags = model::flag::kSeen | model::flag::kFlagged;  // \Deleted is not read
  // 02:44:25 at -0700 is 09:44:25 UTC on the same day.
  want.date = 837596665;
  want.size = 4286;
  want.msgid = 1278455344230334865u;
  want.thrid = 1266894439832287888u;
  // The bare atom and the quoted string both end up with one backslash, since quoting is undone
  // while reading. Unescaped quotes inside a label are kept.
  want.labels = {"\\Inbox", "\\Important", "a \"quoted\" label", "Work"};
  want.header = header;
  EXPECT_EQ(*g, want);

  // Absent items read as nothing; a reply without a usable UID is dropped.
  auto bare = gm_fetch_of(parsed("* 1 FETCH (UID 5)\r\n"));
  ASSERT_TRUE(bare);
  // Compares every field, so flags, date, labels and header must be none here and not merely
  // empty.
  EXPECT_EQ(*bare, GmFetch{.uid = 5});
  EXPECT_FALSE(gm_fetch_of(parsed("* 1 FETCH (FLAGS (\\Seen))\r\n")));
  EXPECT_FALSE(gm_fetch_of(parsed("* 1 FETCH (UID 0 X-GM-MSGID 4)\r\n")));
}

TEST(ImapGmailSync, NewMessage) {
  auto map = label_map(kMailboxes, "[Gmail]/Important");
  struct Case {
    std::string name;
    // Holds just the fields that differ between cases; the loop fills in the rest on a copy, as
    // the cases are const.
    GmFetch reply;
    int64_t date;
    // None when the reply's thread id is 0, so that no "gm:0" thread would gather unrelated
    // messages.
    std::optional<std::string> thread;
  };
  // This Date is 1751364000 in Unix time, far from the internal date of 100, so the result shows
  // which source was used.
  const std::string dated = "Date: Tue, 1 Jul 2025 10:00:00 +0000\r\nSubject: S\r\n\r\n";
  const Case cases[] = {
      {"internal date wins",
       {.uid = 9, .date = 100, .msgid = 77, .thrid = 66, .header = dated},
       100,
       "gm:66"},
      {"Date header without one",
       {.uid = 9, .msgid = 77, .thrid = 66, .header = dated},
       1751364000,
       "gm:66"},
      {"neither", {.uid = 9, .msgid = 77, .thrid = 66}, 0, "gm:66"},
      {"no thread id: headers thread it", {.uid = 9, .msgid = 77}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GmFetch reply = c.reply;
    reply.flags = model::flag::kAnswered;
    reply.size = 321;
    // \Starred has no mailbox in the map, so the expected links are 1 and 6.
    reply.labels = {"\\Inbox", "\\Starred", "Work"};
    auto n = new_message(reply, model::AccountId{3}, MailboxId{4}, map);
    EXPECT_EQ(n.message.remote_id, "gm:77");
    EXPECT_EQ(n.message.provider_thread, c.thread);
    EXPECT_EQ(n.message.date, c.date);
    EXPECT_EQ(n.message.uid, 9u);
    EXPECT_EQ(n.message.account_id, model::AccountId{3});
    EXPECT_EQ(n.message.mailbox_id, MailboxId{4});
    EXPECT_EQ(n.message.flags, model::flag::kAnswered);
    EXPECT_EQ(n.message.size, 321);
    // A new message is stored without its body, which the sync fetches in a later step.
    EXPECT_FALSE(n.message.body);
    EXPECT_EQ(n.labels, (std::vector<MailboxId>{MailboxId{1}, MailboxId{6}}));
  }
  // The cases above do not check the envelope, so this one shows that it is read from the fetched
  // header.
  GmFetch with_subject{.uid = 1, .msgid = 2, .header = dated};
  EXPECT_EQ(new_message(with_subject, {}, {}, map).message.envelope.subject, "S");
}

}  // namespace
}  // namespace vorel::imap::gmail
