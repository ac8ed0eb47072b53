/*
 * Raises toasts on the model and moves virtual time by hand to see when each one goes. Every test
 * calls start() before model(), which dereferences what start() built. The clock runs on through a
 * test, so a timer left by an earlier toast can still wake while a later one shows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/state/shell/app_model.h"
#include "app/state/testing/app_fixture.h"

namespace vorel::app {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;

using AppToasts = AppFixture;

// Each call draws a new id, and Toast equality includes the id, so two toasts made from the same
// text compare unequal.
Toast toast(std::string text, std::optional<ToastUndo> undo = {},
            std::optional<int64_t> review = {}) {
  return Toast{newUuid(), std::move(text), std::move(undo), review};
}

TEST_F(AppToasts, EachKindLivesItsSpan) {
  const ToastUndo undo{ToastUndo::Action{{1}}};
  struct Case {
    const char* name;
    Toast shown;
    std::chrono::milliseconds life;
  };
  // The long ones take the reading time where it beats the kind's own span: 400 characters need 1
  // s + 16 s = 17 s, and 200 need 9 s against Undo's 6 s. The two accented letters are two bytes
  // each but count once: 1000 + 152 * 40 = 7080 ms, where bytes would give 7160.
  const std::vector<Case> cases = {
      {"plain", toast("Saved"), 3s},
      {"with Undo", toast("Archived", undo), 6s},
      {"with Review", toast("An agent wrote a draft: Hi", {}, 5), 12s},
      {"with Undo and Review", toast("Both", undo, 5), 12s},
      // Long enough to be read: a second, then 40 ms a character, at most half a minute.
      {"a long error", toast(std::string(400, 'e')), 17s},
      {"a long one with Undo", toast(std::string(200, 'u'), undo), 9s},
      {"characters, not bytes", toast(std::string(150, 'x') + "\u00e9\u00e9"), 7080ms},
      {"a server's page of text", toast(std::string(5000, 'p')), 30s},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model().show(c.shown);
    time.advance(c.life - 1ms);
    EXPECT_EQ(model().toast.get(), c.shown);
    time.advance(1ms);
    EXPECT_FALSE(model().toast.get());
  }
}

TEST_F(AppToasts, ANewerToastKeepsItsWholeSpan) {
  start();
  const ToastUndo undo{ToastUndo::Action{{1}}};
  model().show(toast("Archived", undo));
  time.advance(2s);
  const auto second = toast("Moved to Trash", undo);
  model().show(second);
  EXPECT_EQ(model().toast.get(), second);
  time.advance(4s);  // the first one's timer wakes and leaves the second alone
  EXPECT_EQ(model().toast.get(), second);
  // Raised at 2 s with a 6 s span, the second toast ends at 8 s; the clock stands at 6 s here.
  time.advance(2s - 1ms);
  EXPECT_TRUE(model().toast.get());
  time.advance(1ms);
  EXPECT_FALSE(model().toast.get());
}

TEST_F(AppToasts, TheSameTextTwiceIsTwoToasts) {
  start();
  model().show(toast("Sent: Hi"));
  const auto firstId = model().toast.get()->id;
  time.advance(1s);
  model().show(toast("Sent: Hi"));
  EXPECT_NE(model().toast.get()->id, firstId);
  // The clock reaches 3 s, when the first timer fires. The differing id is what keeps it from
  // clearing the second toast, due at 4 s.
  time.advance(2s);  // the first's end
  EXPECT_TRUE(model().toast.get());
  time.advance(1s);
  EXPECT_FALSE(model().toast.get());
}

TEST_F(AppToasts, AnErrorReadsAsItsMessageAlone) {
  start();
  model().showError(client::CoreError(client::CoreError::NotFound{"No such conversation: 42"}));
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast.get()->text, "No such conversation: 42");
  EXPECT_FALSE(model().toast.get()->undo);
  EXPECT_FALSE(model().toast.get()->review);
  // The message has 24 characters, so reading it takes 1960 ms and the plain 3 s span stands.
  time.advance(3s);
  EXPECT_FALSE(model().toast.get());
}

}  // namespace
}  // namespace vorel::app
