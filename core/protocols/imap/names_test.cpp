#include "core/protocols/imap/names.h"

#include <gtest/gtest.h>

#include "core/base/text/unicode.h"

namespace vorel::imap {
namespace {

using model::MailboxRole;
using store::accounts::RemoteMailbox;

TEST(ImapNamesUtf7, Decodes) {
  struct Case {
    std::string_view raw;
    std::string_view decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"INBOX", "INBOX"},
      {"Entw&APw-rfe", "Entwürfe"},
      {"A&-B", "A&B"},
      {"&-&-", "&&"},
      {"&A-", ""},                     // six bits make no byte
      {"&AP-", ""},                    // one byte makes no UTF-16 unit
      {"a&*x-b", "a&*x-b"},            // outside the alphabet
      {"a&b/c-d&*-", "a&b/c-d&*-"},    // '/' is not modified base64
      {"x&APw", "x&APw"},              // no closing "-"
      {"Tom & Jerry", "Tom & Jerry"},  // a bare "&" with no "-" at all
      {"&2D3eAQ-", "\U0001F601"},      // surrogate pair
      {"&2D0-", "&2D0-"},              // lone high surrogate
      {"&3gE-", "&3gE-"},              // lone low surrogate
      {"&2D0AQQ-", "&2D0AQQ-"},        // high surrogate then a plain unit
      {"&ZeVnLIqe-", "日本語"},
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/台北/日本語"},
      {"&APwA5A-&APY-", "üäö"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf7::decode(c.raw), c.decoded) << c.raw;
}

TEST(ImapNamesRoles, FromAttributesThenNames) {
  struct Case {
    std::string_view leaf;
    std::vector<std::string> attributes;
    std::optional<MailboxRole> role;
  };
  const Case cases[] = {
      {"x", {"\\All"}, MailboxRole::All},
      {"x", {"\\Archive"}, MailboxRole::Archive},
      {"x", {"\\Drafts"}, MailboxRole::Drafts},
      {"x", {"\\Flagged"}, MailboxRole::System},
      {"x", {"\\Junk"}, MailboxRole::Spam},
      {"x", {"\\Sent"}, MailboxRole::Sent},
      {"x", {"\\Trash"}, MailboxRole::Trash},
      {"x", {"\\Important"}, MailboxRole::System},
      {"x", {"\\sENT"}, MailboxRole::Sent},
      {"Archive", {"\\HasNoChildren", "\\Sent"}, MailboxRole::Sent},
      {"x", {"\\Trash", "\\Junk"}, MailboxRole::Trash},
      {"Drafts", {"\\Noselect", "\\Marked"}, MailboxRole::Drafts},
      {"x", {"Sent"}, std::nullopt},  // a keyword-like atom without the backslash is no role
      {"INBOX", {}, MailboxRole::Inbox},
      {"inBox", {}, MailboxRole::Inbox},
      {"INBOX", {"\\Trash"}, MailboxRole::Trash},
      {"Sent", {}, MailboxRole::Sent},
      {"Sent Mail", {}, MailboxRole::Sent},
      {"SENT ITEMS", {}, MailboxRole::Sent},
      {"Sent Messages", {}, MailboxRole::Sent},
      {"Drafts", {}, MailboxRole::Drafts},
      {"Archive", {}, MailboxRole::Archive},
      {"Archives", {}, MailboxRole::Archive},
      {"Trash", {}, MailboxRole::Trash},
      {"Bin", {}, MailboxRole::Trash},
      {"Deleted Items", {}, MailboxRole::Trash},
      {"Deleted Messages", {}, MailboxRole::Trash},
      {"Junk", {}, MailboxRole::Spam},
      {"Spam", {}, MailboxRole::Spam},
      {"Junk Mail", {}, MailboxRole::Spam},
      {"Junk E-mail", {}, MailboxRole::Spam},
      {"Snoozed", {}, MailboxRole::Snoozed},
      {"Papierkorb", {}, std::nullopt},
      {"Sent ", {}, std::nullopt},
      {"Sentx", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"SNOOZED", {"\\HasChildren"}, MailboxRole::Snoozed},
      // Full lower-casing, not only ASCII: the Kelvin sign lower-cases to a plain "k".
      {"JUN\u212A", {}, MailboxRole::Spam},
  };
  for (const auto& c : cases)
    EXPECT_EQ(role_of(c.leaf, c.attributes), c.role) << c.leaf << " " << c.attributes.size();
}

TEST(ImapNamesFlags, ReadsSystemFlags) {
  struct Case {
    std::vector<std::string> names;
    model::Flags flags;
  };
  const Case cases[] = {
      {{}, 0},
      {{"\\Seen"}, model::flag::kSeen},
      {{"\\Answered"}, model::flag::kAnswered},
      {{"\\Flagged"}, model::flag::kFlagged},
      {{"\\Deleted"}, model::flag::kDeleted},
      {{"\\Draft"}, model::flag::kDraft},
      {{"\\seen", "\\FLAGGED"}, model::flag::kSeen | model::flag::kFlagged},
      {{"\\Recent", "\\*", "$Forwarded", "Seen", "\\Seenx", "\\Drafts"}, 0},
      {{"\\Seen", "\\Seen"}, model::flag::kSeen},
      {{"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft"}, 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flags_of(c.names), c.flags) << ::testing::PrintToString(c.names);
    Fetch f;
    f.flags = c.names;
    EXPECT_EQ(flags_of(f), c.flags) << ::testing::PrintToString(c.names);
  }
  EXPECT_EQ(flags_of(Fetch{}), 0u);
}

TEST(ImapNamesFlags, WritesFlagLists) {
  struct Case {
    model::Flags flags;
    std::string_view list;
  };
  const Case cases[] = {
      {0, ""},
      {model::flag::kSeen, "\\Seen"},
      {model::flag::kDeleted, "\\Deleted"},
      {model::flag::kDraft | model::flag::kAnswered, "\\Answered \\Draft"},
      {31, "\\Seen \\Flagged \\Answered \\Draft \\Deleted"},
      {32 | 64 | 0x80000000u, ""},
      {0xFFFFFFFFu, "\\Seen \\Flagged \\Answered \\Draft \\Deleted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flag_list(c.flags), c.list) << c.flags;
    // What is written reads back as the same system flags.
    std::vector<std::string> names;
    for (auto piece : text::split_space(c.list)) names.emplace_back(piece);
    EXPECT_EQ(flags_of(names), c.flags & 31) << c.flags;
  }
}

TEST(ImapNamesUidSet, FoldsRuns) {
  struct Case {
    std::vector<uint32_t> uids;
    std::string_view set;
  };
  const Case cases[] = {
      {{}, ""},
      {{7, 3, 4, 5, 9, 10, 3}, "3:5,7,9:10"},
      {{4294967295u}, "4294967295"},
      {{4294967294u, 4294967295u}, "4294967294:4294967295"},
      {{0, 4294967295u}, "0,4294967295"},
      {{4294967295u, 1}, "1,4294967295"},
      {{1, 1, 1}, "1"},
      {{2, 1}, "1:2"},
      {{1, 3, 5}, "1,3,5"},
      {{5, 4, 3, 2, 1}, "1:5"},
      {{1, 2, 4, 5, 7}, "1:2,4:5,7"},
  };
  for (const auto& c : cases) EXPECT_EQ(uid_set(c.uids), c.set) << c.set;
}

// A set holds exactly the UIDs its text names, so that answers are checked against what was sent.
TEST(ImapNamesUidSet, HoldsWhatItSends) {
  struct Case {
    UidSet set;
    std::string_view text;
    std::vector<uint32_t> in, out;
  };
  const Case cases[] = {
      {UidSet::of({7, 3, 4, 5, 9, 10, 3}), "3:5,7,9:10", {3, 4, 5, 7, 9, 10}, {0, 1, 2, 6, 8, 11}},
      {UidSet::of({4294967295u, 1}), "1,4294967295", {1, 4294967295u}, {2, 4294967294u}},
      {UidSet::all(), "1:*", {1, 2, 4294967295u}, {0}},
      {UidSet{}, "", {}, {0, 1, 4294967295u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.set.text(), c.text);
    EXPECT_EQ(c.set.empty(), c.text.empty());
    for (uint32_t uid : c.in) EXPECT_TRUE(c.set.contains(uid)) << uid;
    for (uint32_t uid : c.out) EXPECT_FALSE(c.set.contains(uid)) << uid;
  }
}

ListItem list_item(std::vector<std::string> attributes, std::optional<std::string> delimiter,
                   std::string name) {
  return ListItem{std::move(attributes), std::move(delimiter), std::move(name)};
}

TEST(ImapNamesRemoteMailbox, ReadsListReplies) {
  struct Case {
    ListItem item;
    RemoteMailbox mailbox;
  };
  const Case cases[] = {
      {list_item({"\\HasNoChildren"}, "/", "INBOX"),
       {"INBOX", "Inbox", MailboxRole::Inbox, "/", true, false}},
      {list_item({}, ".", "inbox"), {"inbox", "Inbox", MailboxRole::Inbox, ".", true, false}},
      {list_item({"\\HasNoChildren"}, "/", "[Gmail]/Sent Mail"),
       {"[Gmail]/Sent Mail", "[Gmail]/Sent Mail", MailboxRole::Sent, "/", true, false}},
      {list_item({}, ".", "INBOX.Trash"),
       {"INBOX.Trash", "INBOX.Trash", MailboxRole::Trash, ".", true, false}},
      {list_item({"\\Noselect", "\\HasChildren"}, "/", "[Gmail]"),
       {"[Gmail]", "[Gmail]", std::nullopt, "/", false, false}},
      {list_item({"\\NOSELECT"}, "/", "a"), {"a", "a", std::nullopt, "/", false, false}},
      {list_item({"\\NonExistent"}, "/", "b"), {"b", "b", std::nullopt, "/", false, false}},
      {list_item({"\\Important", "\\HasNoChildren"}, "/", "[Gmail]/Important"),
       {"[Gmail]/Important", "[Gmail]/Important", MailboxRole::System, "/", true, true}},
      {list_item({"\\important"}, "/", "x"), {"x", "x", MailboxRole::System, "/", true, true}},
      // The leaf is taken after decoding, and only the last segment counts.
      {list_item({}, "/", "Entw&APw-rfe/Drafts"),
       {"Entw&APw-rfe/Drafts", "Entwürfe/Drafts", MailboxRole::Drafts, "/", true, false}},
      {list_item({}, "/", "INBOX/Archive/Sent"),
       {"INBOX/Archive/Sent", "INBOX/Archive/Sent", MailboxRole::Sent, "/", true, false}},
      {list_item({}, "/", "Trash/Old"), {"Trash/Old", "Trash/Old", std::nullopt, "/", true, false}},
      // No delimiter, or one that does not occur: the whole name is the leaf.
      {list_item({}, std::nullopt, "Junk"),
       {"Junk", "Junk", MailboxRole::Spam, std::nullopt, true, false}},
      {list_item({}, "/", "Sent Items"),
       {"Sent Items", "Sent Items", MailboxRole::Sent, "/", true, false}},
      {list_item({}, "", "Spam"), {"Spam", "Spam", MailboxRole::Spam, "", true, false}},
      // A multi-character delimiter is matched whole.
      {list_item({}, "::", "a::b:Trash"),
       {"a::b:Trash", "a::b:Trash", std::nullopt, "::", true, false}},
      {list_item({}, "/", "x/"), {"x/", "x/", std::nullopt, "/", true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.name);
    RemoteMailbox m = remote_mailbox(c.item);
    EXPECT_EQ(m.remote_id, c.mailbox.remote_id);
    EXPECT_EQ(m.name, c.mailbox.name);
    EXPECT_EQ(m.role, c.mailbox.role);
    EXPECT_EQ(m.delimiter, c.mailbox.delimiter);
    EXPECT_EQ(m.selectable, c.mailbox.selectable);
    EXPECT_EQ(m.important, c.mailbox.important);
  }
}

TEST(ImapNamesRemoteMailbox, TellsWhichFoldersCannotBeSynced) {
  struct Case {
    ListItem item;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {list_item({}, "/", "INBOX"), std::nullopt},
      {list_item({}, "/", "Entw&APw-rfe"), std::nullopt},
      // Not modified UTF-7 but harmless: sent back as listed.
      {list_item({}, "/", "A&B"), std::nullopt},
      // Some servers list UTF-8 names even so, and take them back.
      {list_item({}, "/", "Entw\xc3\xbcrfe"), std::nullopt},
      {list_item({}, std::nullopt, "Caf\xe9"),
       R"(the folder "Caf\x{e9}" is skipped: its name is neither modified UTF-7 nor UTF-8)"},
      {list_item({}, "/", "x\xc0\xafy"),
       R"(the folder "x\x{c0}\x{af}y" is skipped: its name is neither modified UTF-7 nor UTF-8)"},
      {list_item({}, "/", std::string("nul\0here", 8)),
       R"(the folder "nul\0here" is skipped: its name holds a NUL or a line break)"},
      {list_item({}, "/", "two\r\nlines"),
       R"(the folder "two\r\nlines" is skipped: its name holds a NUL or a line break)"},
      {list_item({}, "\xff", "Work"),
       R"(the folder "Work" is skipped: its hierarchy delimiter "\x{ff}" is no text)"},
      {list_item({}, std::string(1, '\0'), "Work"),
       R"(the folder "Work" is skipped: its hierarchy delimiter "\0" is no text)"},
      {list_item({}, "/", ""), "a folder without a name is skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.name);
    EXPECT_EQ(unusable_folder(c.item), c.warning);
  }
}

TEST(ImapNamesRemoteMailbox, KeepsEachRoleOnce) {
  auto box = [](std::string name, std::optional<MailboxRole> role) {
    RemoteMailbox m;
    m.remote_id = m.name = std::move(name);
    m.role = role;
    return m;
  };
  std::vector<RemoteMailbox> boxes = {
      box("INBOX", MailboxRole::Inbox),    box("Sent", MailboxRole::Sent),
      box("Flagged", MailboxRole::System), box("Sent Items", MailboxRole::Sent),
      box("Other", std::nullopt),          box("Important", MailboxRole::System),
      box("Trash", MailboxRole::Trash),    box("INBOX/inbox", MailboxRole::Inbox),
      box("Deleted", MailboxRole::Trash),
  };
  unique_roles(boxes);
  std::vector<std::optional<MailboxRole>> roles;
  for (const auto& m : boxes) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::optional<MailboxRole>>{
                       MailboxRole::Inbox, MailboxRole::Sent, MailboxRole::System, std::nullopt,
                       std::nullopt, MailboxRole::System, MailboxRole::Trash, std::nullopt,
                       std::nullopt}));
  EXPECT_EQ(boxes[3].name, "Sent Items");  // only the role goes

  std::vector<RemoteMailbox> none;
  unique_roles(none);
  EXPECT_TRUE(none.empty());
}

TEST(ImapNamesServerText, KeepsTheHumanText) {
  struct Case {
    std::string_view description;
    std::string_view text;
  };
  const Case cases[] = {
      {"LOGIN failed: NO [AUTHENTICATIONFAILED] Authentication failed.", "Authentication failed."},
      {"SELECT failed: BAD Error in IMAP command", "Error in IMAP command"},
      {"NO [TRYCREATE] Mailbox doesn't exist: Foo", "Mailbox doesn't exist: Foo"},
      {"BAD Missing argument", "Missing argument"},
      {"  APPEND failed: NO [OVERQUOTA] Quota exceeded  ", "Quota exceeded"},
      // Only the first ": " is looked at, and only NO and BAD are refusals.
      {"connect: Connection refused", "connect: Connection refused"},
      {"FETCH failed: unexpected end: NO x", "FETCH failed: unexpected end: NO x"},
      {"LOGIN failed: OK fine", "LOGIN failed: OK fine"},
      {"LOGIN failed: NOPE", "LOGIN failed: NOPE"},
      {"NOTHING here", "NOTHING here"},
      // A code without a following text, or an unclosed one, stays.
      {"NO [ALERT]", "[ALERT]"},
      {"LOGIN failed: NO [UNAVAILABLE Try later", "[UNAVAILABLE Try later"},
      {"NO no code here [X] y", "no code here [X] y"},
      {"LOGIN failed: NO [ALERT] ", "[ALERT]"},
      {"", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server_text(c.description), c.text) << c.description;
}

}  // namespace
}  // namespace vorel::imap
