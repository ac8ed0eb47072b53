// A fake core for the mail list's tests: a list of conversation ids stands for the core's
// ordered list, two accounts with their folders fill the sidebar, and every list call is
// recorded with its arguments, so tests see what was asked for and how often.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/state/testing/app_fixture.h"

namespace vorel::app::testing {

// Queries are recorded but not interpreted: whatever is asked, counts, pages, ids and positions
// come from `list`. Each call that can fail records itself before it looks at its failure switch,
// so failed attempts show up in the records too.
class ListCore : public QuietCore {
 public:
  struct Slice {
    uint32_t offset = 0;
    uint32_t limit = 0;
    bool operator==(const Slice&) const = default;
  };

  ListCore() {
    using client::MailboxInfo;
    auto box = [](int64_t id, int64_t account, std::string name, std::optional<std::string> role,
                  bool synced = true) {
      return MailboxInfo{id, account, std::move(name), std::move(role), 0, false, synced};
    };
    // The tens digit of a folder's id is its account. The accounts differ on purpose-relevant
    // points: the trash role is named "Trash" in one and "Bin" in the other, archive exists only
    // in the first, spam, drafts and all only in the second, and "Work" has no role.
    folders = {
        {{1, client::AccountKind::imap, client::AccountProvider::imap, "Other", "ann@example.com",
          "Ann", false},
         {box(10, 1, "INBOX", "inbox"), box(11, 1, "Sent", "sent"), box(12, 1, "Trash", "trash"),
          box(13, 1, "Archive", "archive"), box(14, 1, "Work", std::nullopt)}},
        {{2, client::AccountKind::imap, client::AccountProvider::imap, "Other", "bob@example.com",
          "Bob", false},
         {box(20, 2, "INBOX", "inbox"), box(22, 2, "Bin", "trash"), box(23, 2, "Junk", "spam"),
          box(24, 2, "Drafts", "drafts"), box(25, 2, "All", "all")}},
    };
  }

  // Only the id and a subject derived from it are set, so a row can be recognised by either; the
  // other fields keep their defaults.
  static client::ThreadRow rowFor(int64_t id) {
    client::ThreadRow row;
    row.threadId = id;
    row.subject = "Subject " + std::to_string(id);
    return row;
  }

  std::vector<client::AccountInfo> accounts() override {
    std::vector<client::AccountInfo> out;
    for (const auto& f : folders) out.push_back(f.account);
    return out;
  }
  std::vector<client::MailboxInfo> mailboxes(int64_t accountId) override {
    for (const auto& f : folders) {
      if (f.account.id == accountId) return f.mailboxes;
    }
    // An unknown account answers with no folders rather than an error.
    return {};
  }
  std::vector<client::SectionInfo> sections() override { return sectionList; }

  uint32_t listCount(std::string query, client::ListSort sort) override {
    counted.push_back(query);
    lastSort = sort;
    // This failure is a Query error, while pages, id runs and positions fail with Failed.
    if (failCount) throw client::CoreError(client::CoreError::Query{"bad query"});
    return static_cast<uint32_t>(list.size());
  }
  std::vector<client::ThreadRow> queryPage(std::string query, client::ListSort sort,
                                           uint32_t offset, uint32_t limit) override {
    paged.push_back({offset, limit});
    lastQuery = query;
    lastSort = sort;
    if (failPages) throw client::CoreError(client::CoreError::Failed{"page failed"});
    std::vector<client::ThreadRow> rows;
    // The sum is taken in 64 bits because a huge limit would wrap in 32: offset 10 with limit
    // 4294967295 would give 9 and no rows. The list's end cuts a page short, so five conversations
    // asked from offset 3 with limit 10 give two rows, and an offset past the end gives none.
    for (uint64_t i = offset; i < list.size() && i < uint64_t{offset} + limit; ++i) {
      rows.push_back(rowFor(list[i]));
    }
    return rows;
  }
  std::vector<int64_t> listThreadIds(std::string query, client::ListSort, uint32_t offset,
                                     uint32_t limit) override {
    idRuns.push_back({offset, limit});
    lastQuery = query;
    // The offset must match exactly: with 100 in the set, a run starting at 100 throws, but one
    // from 50 that covers row 100 succeeds. A fetch made in several runs can thus fail part way.
    if (failIdsAt.contains(offset)) throw client::CoreError(client::CoreError::Failed{"ids"});
    std::vector<int64_t> ids;
    for (uint64_t i = offset; i < list.size() && i < uint64_t{offset} + limit; ++i) {
      ids.push_back(list[i]);
    }
    return ids;
  }
  std::vector<uint32_t> listPositions(std::string, client::ListSort,
                                      std::vector<int64_t> threadIds) override {
    ++positionCalls;
    if (failPositions) throw client::CoreError(client::CoreError::Failed{"positions"});
    std::vector<uint32_t> rows;
    for (auto id : threadIds) {
      const auto at = std::find(list.begin(), list.end(), id);
      // Ids not in the list are skipped, so the answer can be shorter than the question and does
      // not pair with it by index. With the list 5, 7, 9, asking for 9, 8, 5 gives 2, 0.
      if (at != list.end()) rows.push_back(static_cast<uint32_t>(at - list.begin()));
    }
    return rows;
  }
  uint32_t queryCount(std::string query) override {
    unreadAsked.push_back(query);
    if (failUnread) throw client::CoreError(client::CoreError::Failed{"count"});
    // A fixed count, independent of `list`, so changing the list does not change it.
    return 7;
  }
  std::vector<int64_t> markAllRead(std::string query) override {
    markedRead.push_back(query);
    if (markError) throw client::CoreError(client::CoreError::Failed{*markError});
    // Hands back the tokens the test put in markTokens; neither they nor the list change.
    return markTokens;
  }
  void emptyMailboxes(std::vector<int64_t> mailboxIds) override {
    // Only the request is noted: folders and `list` stay as they were.
    emptied.push_back(mailboxIds);
    if (emptyError) throw client::CoreError(client::CoreError::Failed{*emptyError});
  }
  std::vector<client::LabelChoice> threadLabels(int64_t threadId) override {
    labelsAsked.push_back(threadId);
    if (labelsError) throw client::CoreError(client::CoreError::NotFound{*labelsError});
    // The same single label answers for every conversation.
    return {{30, "Work", false}};
  }

  std::vector<AccountSection> folders;
  std::vector<client::SectionInfo> sectionList;
  // Positions and offsets are indexes into this vector, so reordering it between calls moves
  // conversations.
  std::vector<int64_t> list;  // the list's conversations, in order

  bool failCount = false;
  bool failPages = false;
  bool failPositions = false;
  bool failUnread = false;
  std::set<uint32_t> failIdsAt;  // offsets whose id run fails
  std::vector<int64_t> markTokens;
  // Setting one of these three makes its call throw, with this text as the error's message.
  std::optional<std::string> markError;
  std::optional<std::string> emptyError;
  std::optional<std::string> labelsError;

  std::vector<std::string> counted;
  std::vector<Slice> paged;
  std::vector<Slice> idRuns;
  int positionCalls = 0;
  std::vector<std::string> unreadAsked;
  std::vector<std::string> markedRead;
  std::vector<std::vector<int64_t>> emptied;
  std::vector<int64_t> labelsAsked;
  // Written by queryPage and listThreadIds; listCount's queries go to `counted` instead.
  std::string lastQuery;
  // Written by listCount and queryPage but not by listThreadIds, so read it only after one of
  // those two has run.
  client::ListSort lastSort;
};

}  // namespace vorel::app::testing
