/*
 * Checks the mail side of the notifier against a fake notification centre that records what is
 * posted and closed and can play back an answer. The NotifierBanner tests use a bare Notifier and
 * look at ids, texts and the life of the hook. The NotifierResponse test attaches one to a whole
 * AppModel and follows an answer through to the mode, the list and the conversation opened in the
 * core. No notifier here is given a reminder clock, so no reminder is planned or shown and a
 * "cal-" id is unknown to it.
 */
#include "app/state/shell/notifier.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/testing/app_fixture.h"
#include "app/state/testing/fake_notifications.h"

namespace vorel::app {
namespace {

using client::ThreadAction;
using testing::AppFixture;
using testing::QuietCore;

using FakeCenter = testing::FakeNotifications;

// A core that records the actions asked of it and the conversations opened.
struct BannerCore : QuietCore {
  std::vector<std::pair<ThreadAction, std::vector<int64_t>>> performed;
  std::vector<int64_t> opened;
  std::vector<int64_t> perform(ThreadAction action, std::vector<int64_t> ids,
                               client::ListContext) override {
    performed.emplace_back(std::move(action), std::move(ids));
    return {7};
  }
  // Answers before it returns, so the reader has its conversation without a further step of the
  // clock.
  void openThread(int64_t threadId, std::string, int32_t,
                  std::function<void(client::Outcome<client::ThreadView>)> done) override {
    opened.push_back(threadId);
    client::ThreadView view;
    view.threadId = threadId;
    done(view);
  }
};

TEST(NotifierBanner, CarriesSenderSubjectAndTheConversation) {
  FakeCenter center;
  Notifier notifier(center);
  notifier.post(42, "Ann Example", "Lunch on Thursday?");
  notifier.post(-3, "No reply yet", "");
  // Stops the test here if a banner is absent, since the lines below index into the list.
  ASSERT_EQ(center.posted.size(), 2u);
  const auto& first = center.posted[0];
  EXPECT_EQ(first.id, "thread-42");
  EXPECT_EQ(first.title, "Ann Example");
  EXPECT_EQ(first.body, "Lunch on Thursday?");
  EXPECT_EQ(first.category, "email.arrived");
  EXPECT_EQ(first.sound, "message-new-email");
  std::vector<std::string> actions;
  for (const auto& a : first.actions) actions.push_back(a.id + "=" + a.title);
  // No buttons: the click alone.
  EXPECT_EQ(actions, (std::vector<std::string>{"default=Open"}));
  EXPECT_EQ(center.posted[1].id, "thread--3");
  EXPECT_EQ(center.posted[1].body, "(no subject)");
}

TEST(NotifierBanner, OutsideTextIsOneBoundedLine) {
  const std::string longName(300, 'a');
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string out;
  };
  // In the control case the c is added separately, because "\x7fc" would be read as one hex
  // escape; the length 9 covers the bytes before it. Bytes 01 and 1B fold into one space, and the
  // rest of the escape sequence stays as plain text. Each bad byte gets its own U+FFFD: C0 AF
  // gives two, and ED A0 80, which would decode to the surrogate D800, gives three. The long name
  // keeps 79 letters, so that the ellipsis is the 80th character.
  const Case cases[] = {
      {"plain", "Ann <ann@example.com>", 80, "Ann <ann@example.com>"},
      {"newlines and tabs fold", "Re:\r\n\tthe\n\nplan  ", 80, "Re: the plan"},
      {"control characters", std::string("a\x01\x1b[31mb\x7f", 9) + "c", 80, "a [31mb c"},
      {"direction marks go", "Ann \u202Egnp.exe\u202C \u2066x\u2069", 80, "Ann gnp.exe x"},
      {"invalid UTF-8", "caf\xC3 \xFF\xC0\xAF ok", 80, "caf\uFFFD \uFFFD\uFFFD\uFFFD ok"},
      {"surrogate encoded", "a\xED\xA0\x80z", 80, "a\uFFFD\uFFFD\uFFFDz"},
      {"cut with an ellipsis", longName, 80, std::string(79, 'a') + "\u2026"},
      {"cut on characters, not bytes", "\u00e9\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"no space before the ellipsis", "abc def", 5, "abc\u2026"},
      {"emoji kept whole", "\U0001F600\U0001F600", 80, "\U0001F600\U0001F600"},
      {"spaces only", " \n ", 80, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Notifier::bannerText(c.in, c.limit), c.out) << c.name;
  }
}

TEST(NotifierBanner, LongSubjectsAreBounded) {
  FakeCenter center;
  Notifier notifier(center);
  // Both texts are far over their limits. The title keeps 79 letters and the body 199, each
  // followed by an ellipsis that counts as one character although it takes three bytes.
  notifier.post(1, std::string(1000, 'n'), std::string(100000, 's'));
  ASSERT_EQ(center.posted.size(), 1u);
  EXPECT_EQ(center.posted[0].title, std::string(Notifier::kMaxTitle - 1, 'n') + "\u2026");
  EXPECT_EQ(center.posted[0].body, std::string(Notifier::kMaxBody - 1, 's') + "\u2026");
}

TEST(NotifierBanner, ConversationOfABannerID) {
  // The largest int64 is accepted and the next number refused as overflow. The others fail on an
  // empty number, trailing text, a space, a plus sign or another prefix.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"thread-42", 42},
      {"thread--7", -7},
      {"thread-9223372036854775807", INT64_MAX},
      {"thread-9223372036854775808", std::nullopt},
      {"thread-", std::nullopt},
      {"thread-4x", std::nullopt},
      {"thread- 4", std::nullopt},
      {"thread-+4", std::nullopt},
      {"cal-abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, thread] : cases) EXPECT_EQ(Notifier::threadOf(id), thread) << id;
  // The round trip at the smallest int64 shows that the id written is read back with its sign and
  // all its digits.
  EXPECT_EQ(Notifier::threadOf(Notifier::bannerID(INT64_MIN)), INT64_MIN);
}

class NotifierResponse : public AppFixture {};

TEST_F(NotifierResponse, AnyAnswerToAMailBannerOpensItsConversation) {
  struct Case {
    const char* name;
    std::string id;
    std::string action;
    std::optional<int64_t> opened;
    std::optional<std::string> performed;  // "archive" or "read"
    std::optional<std::string> toast;
  };
  // The action id makes no difference for mail: default, reply and archive all open conversation
  // 42. "thread-x" holds no number and "cal-r1" was not shown by this notifier, so both are
  // ignored.
  const Case cases[] = {
      {"click", "thread-42", "default", 42, std::nullopt, std::nullopt},
      {"unknown action opens too", "thread-42", "reply", 42, std::nullopt, std::nullopt},
      {"an action a server made up", "thread-42", "archive", 42, std::nullopt, std::nullopt},
      {"not a conversation", "thread-x", "default", std::nullopt, std::nullopt, std::nullopt},
      {"a reminder's banner", "cal-r1", "default", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new core and model, so its record of opened conversations starts empty.
    auto& core = start(std::make_shared<BannerCore>());
    FakeCenter center;
    Notifier notifier(center);
    bool broughtForward = false;
    notifier.attach(model(), [&] { broughtForward = true; });
    // Away from the inbox, where the conversation may not be listed.
    model().setMode(AppMode::calendar);
    model().list().setSource(ListSource::role("sent"));
    center.answer(c.id, c.action);
    // Lets the work that the answer set off finish before the state is compared.
    time.runUntilIdle();

    // Only the path that opens a conversation calls this function, so it must stay untouched for
    // an ignored answer.
    EXPECT_EQ(broughtForward, c.opened.has_value());
    // An opened conversation is shown in the list it belongs to, so the list's next reload
    // (the mark-read's) keeps it open; an ignored answer moves nothing.
    EXPECT_EQ(model().mode().get(), c.opened ? AppMode::mail : AppMode::calendar);
    EXPECT_EQ(model().list().source().get(),
              c.opened ? ListSource::unifiedInbox() : ListSource::role("sent"));
    if (c.opened) {
      EXPECT_EQ(model().list().selectedThreadID.get(), c.opened);
      // Compares the whole list, so opening the conversation twice would fail as well.
      EXPECT_EQ(core.opened, std::vector<int64_t>{*c.opened});
    } else {
      EXPECT_TRUE(core.opened.empty());
    }
    if (c.performed) {
      ASSERT_EQ(core.performed.size(), 1u);
      const auto& [action, ids] = core.performed[0];
      EXPECT_EQ(ids, std::vector<int64_t>{42});
      EXPECT_EQ(std::holds_alternative<ThreadAction::Archive>(action.value),
                *c.performed == "archive");
      EXPECT_EQ(std::holds_alternative<ThreadAction::MarkRead>(action.value),
                *c.performed == "read");
      ASSERT_TRUE(model().toast.get());
      EXPECT_EQ(model().toast.get()->text, *c.toast);
      // The conversation stays where the list has it: nothing is opened.
      EXPECT_EQ(model().list().selectedThreadID.get(), std::nullopt);
    } else if (!c.opened) {
      // Opening marks read a second later; an ignored answer does nothing at all.
      time.advance(std::chrono::seconds(2));
      EXPECT_TRUE(core.performed.empty());
    }
    // An answered banner is taken away; another's is left alone.
    EXPECT_EQ(center.closed.size(), Notifier::threadOf(c.id) ? 1u : 0u);
    // The model's sinks point to the notifier declared in this loop, so the model has to go before
    // the notifier does at the end of the turn.
    model_.reset();
  }
}

TEST(NotifierBanner, AnswersAfterTheNotifierAreDropped) {
  FakeCenter center;
  {
    // The inner block ends the notifier while the centre lives on, the order in which a late
    // answer could still arrive.
    Notifier notifier(center);
    notifier.onOpen = [](int64_t) { FAIL() << "opened after the notifier went"; };
  }
  // An empty std::function reads as false: the destructor has taken its callback back, so the
  // centre has nothing left to call.
  EXPECT_FALSE(center.onResponse);
}

}  // namespace
}  // namespace vorel::app
