// A fake core for the message list's and the palette's view tests: a list of generated
// conversations (senders, subjects, snippets, unread, starred, attachments, invitations), with
// every page offset, opened conversation and action recorded.
#pragma once

#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <string>
#include <vector>

#include "app/state/testing/app_fixture.h"
#include "app/views/kit/motion.h"

namespace vorel::views::testing {

// Serves a list of conversation ids as a mailbox, with no store behind it. `list` alone decides
// the count, the order, the pages and the positions, while the contents of a row are worked out
// from its id whenever they are needed. The query text and the sort are ignored, so each query
// sees the same list. Answers come synchronously, and the recording vectors only grow here, so a
// test that counts calls has to allow for earlier ones.
class MailCore : public app::testing::QuietCore {
 public:
  static constexpr int64_t kFirstId = 5000;
  // The wall clock of the tests' virtual time, in unix seconds.
  static constexpr int64_t kNow = 1'800'000'000;

  explicit MailCore(uint32_t threads = 1234) {
    for (uint32_t i = 0; i < threads; ++i) list.push_back(kFirstId + i);
  }

  // The distance n from kFirstId picks everything, so an id gives the same row wherever it stands
  // in `list`; ids must not be below kFirstId. Id 5004 has n = 4: Marie Curie, "Invitation: design
  // review", dated 28 hours before kNow, with an unanswered invitation.
  static client::ThreadRow rowFor(int64_t id) {
    static const char* names[] = {"Ada Lovelace",     "Grace Hopper", "",
                                  "Linus Pauling",    "Marie Curie",  "Alan Turing",
                                  "Rosalind Franklin"};
    // The three tables are read at the same index, so the blanks at index 2 fall together: rows 2,
    // 9, 16 and so on have no sender name, subject or snippet.
    static const char* subjects[] = {"Quarterly numbers for the board",
                                     "Lunch on Thursday?",
                                     "",
                                     "Re: The build is green again",
                                     "Invitation: design review",
                                     "Your receipt from the bookshop",
                                     "Notes from today's call"};
    static const char* snippets[] = {
        "Here are the figures we talked about, with the changes to the second table",
        "I found a new place near the station that does a good soup",
        "",
        "Thanks for looking into it so quickly, the flaky test was the clock",
        "Please let me know whether the time works for you",
        "Thank you for your order. Your books will ship in two days",
        "Attached are the notes and the list of things we agreed to do"};
    const auto n = static_cast<size_t>(id - kFirstId);
    client::ThreadRow row;
    row.threadId = id;
    row.messageId = id * 10;
    row.accountId = 1;
    row.date = kNow - static_cast<int64_t>(n) * 7 * 3600;
    row.fromName = names[n % 7];
    row.fromAddr = "someone" + std::to_string(n) + "@example.org";
    row.subject = subjects[n % 7];
    row.snippet = snippets[n % 7];
    // The differing divisors make the marks overlap in varied ways: row 21 has 12 messages, is
    // unread and is starred.
    row.messageCount = n % 4 == 1 ? 12 : 1;
    row.unreadCount = n % 3 == 0 ? 1 : 0;
    row.flagged = n % 5 == 1;
    row.hasAttachments = n % 7 == 6;
    row.vip = n % 6 == 0;
    row.needsReply = n % 8 == 3;
    if (n % 7 == 4) row.invitation = client::InvitationState{client::InvitationState::Unanswered{}};
    return row;
  }

  uint32_t listCount(std::string, client::ListSort) override {
    return static_cast<uint32_t>(list.size());
  }
  std::vector<client::ThreadRow> queryPage(std::string, client::ListSort, uint32_t offset,
                                           uint32_t limit) override {
    offsets.push_back(offset);
    std::vector<client::ThreadRow> rows;
    // The end is summed in 64 bits because offset + limit could wrap in 32. An offset past the end
    // gives an empty page; offset 1200 with limit 100 gives the last 34 of 1234.
    for (uint64_t i = offset; i < list.size() && i < uint64_t{offset} + limit; ++i) {
      rows.push_back(rowFor(list[i]));
    }
    return rows;
  }
  std::vector<int64_t> listThreadIds(std::string, client::ListSort, uint32_t offset,
                                     uint32_t limit) override {
    std::vector<int64_t> ids;
    for (uint64_t i = offset; i < list.size() && i < uint64_t{offset} + limit; ++i) {
      ids.push_back(list[i]);
    }
    return ids;
  }
  // Ids not in `list` are skipped, so the result can be shorter than the request and does not pair
  // with it by index: {5003, 9999, 5000} gives {3, 0} on the default list.
  std::vector<uint32_t> listPositions(std::string, client::ListSort,
                                      std::vector<int64_t> threadIds) override {
    std::vector<uint32_t> rows;
    for (auto id : threadIds) {
      const auto at = std::find(list.begin(), list.end(), id);
      if (at != list.end()) rows.push_back(static_cast<uint32_t>(at - list.begin()));
    }
    return rows;
  }
  uint32_t queryCount(std::string) override { return 3; }
  void openThread(int64_t threadId, std::string, int32_t,
                  std::function<void(client::Outcome<client::ThreadView>)> done) override {
    opened.push_back(threadId);
    client::ThreadView view;
    view.threadId = threadId;
    view.subject = rowFor(threadId).subject;
    view.messageCount = 1;
    // Runs before openThread returns, and succeeds for ids that `list` does not hold.
    done(std::move(view));
  }
  std::vector<int64_t> perform(client::ThreadAction action, std::vector<int64_t> threadIds,
                               client::ListContext) override {
    // Only archiving is recorded, one entry per call. `list` stays as it is, so archived
    // conversations still appear in later pages.
    if (std::holds_alternative<client::ThreadAction::Archive>(action.value)) {
      archived.push_back(threadIds);
    }
    return {1};
  }

  std::vector<int64_t> list;
  std::vector<uint32_t> offsets;
  std::vector<int64_t> opened;
  std::vector<std::vector<int64_t>> archived;
};

// Writes a widget's picture to build/screenshots/<name>.png, wherever the tests run from.
inline bool writeScreenshot(QWidget& widget, const QString& name) {
  // The window as it rests, every change arrived.
  finishMotion();
  const QString dir = QStringLiteral(VOREL_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  // False when the picture could not be written, which also covers a folder that mkpath failed to
  // create.
  return widget.grab().toImage().save(dir + "/" + name + ".png");
}

}  // namespace vorel::views::testing
