// The Gmail label helpers: quoting, the label that stands for a mailbox, and the store items of a
// label move.
#include "core/protocols/imap/gmail/gmail.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorel::imap::gmail {
namespace {

using model::MailboxRole;

model::Mailbox mailbox(std::string remote_id, std::optional<MailboxRole> role = std::nullopt) {
  model::Mailbox m;
  m.remote_id = std::move(remote_id);
  m.role = role;
  return m;
}

TEST(ImapGmail, Quote) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Work", R"("Work")"},
      // System labels go as Gmail names them; a backslash before anything but a word does not
      // make one.
      {R"(\Inbox)", R"(\Inbox)"},
      {R"(\Important)", R"(\Important)"},
      {R"(\)", R"("\\")"},
      {R"(\Odd label)", R"("\\Odd label")"},
      {R"(\a"b)", R"("\\a\"b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"Ünï code/sub", "\"Ünï code/sub\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(ImapGmail, LabelOf) {
  struct Case {
    model::Mailbox mailbox;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {mailbox("INBOX", MailboxRole::Inbox), "\\Inbox"},
      {mailbox("[Gmail]/Sent Mail", MailboxRole::Sent), "\\Sent"},
      {mailbox("[Gmail]/Drafts", MailboxRole::Drafts), "\\Draft"},
      {mailbox("[Gmail]/Trash", MailboxRole::Trash), std::nullopt},
      {mailbox("[Gmail]/Spam", MailboxRole::Spam), std::nullopt},
      {mailbox("[Gmail]/All Mail", MailboxRole::All), std::nullopt},
      {mailbox("[Gmail]/Important"), "\\Important"},
      // A role other than the ones above does not hide the folder's name or the Important rule.
      {mailbox("[Gmail]/Important", MailboxRole::System), "\\Important"},
      {mailbox("Projects/Archive", MailboxRole::Archive), "Projects/Archive"},
      {mailbox("Important"), "Important"},
      {mailbox("Work/Unimportant"), "Work/Unimportant"},
      {mailbox("Work/Important/Old"), "Work/Important/Old"},
  };
  for (const auto& c : cases) EXPECT_EQ(label_of(c.mailbox), c.label) << c.mailbox.remote_id;
}

TEST(ImapGmail, LabelStores) {
  using Items = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    std::optional<model::Mailbox> source, target;
    Items items;
  };
  const auto inbox = mailbox("INBOX", MailboxRole::Inbox);
  const auto all = mailbox("[Gmail]/All Mail", MailboxRole::All);
  const auto work = mailbox(R"(Work "A")");
  const Case cases[] = {
      {inbox, all, {std::nullopt, R"(-X-GM-LABELS (\Inbox))"}},
      {all, inbox, {R"(+X-GM-LABELS (\Inbox))", std::nullopt}},
      {inbox, work, {R"(+X-GM-LABELS ("Work \"A\""))", R"(-X-GM-LABELS (\Inbox))"}},
      {std::nullopt, work, {R"(+X-GM-LABELS ("Work \"A\""))", std::nullopt}},
      {work, std::nullopt, {std::nullopt, R"(-X-GM-LABELS ("Work \"A\""))"}},
      {std::nullopt, std::nullopt, {std::nullopt, std::nullopt}},
      {mailbox("[Gmail]/Spam", MailboxRole::Spam), all, {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label_stores(c.source, c.target), c.items)
        << (c.source ? c.source->remote_id : "-") << " -> "
        << (c.target ? c.target->remote_id : "-");
  }
}

}  // namespace
}  // namespace vorel::imap::gmail
