// Offscreen, where the view tests of the window that hosts it run, the reader view has no web
// engine: it builds, shows its header and takes conversations without one.
#include <gtest/gtest.h>

#include <QLabel>

#include "app/state/testing/app_fixture.h"
#include "app/views/reader/reader_view.h"

namespace vorel::views {
namespace {

class ReaderOffscreen : public app::testing::AppFixture {};

TEST_F(ReaderOffscreen, BuildsShowsAThreadAndGoes) {
  start();
  app::ThemeStore theme(defaults);
  ReaderView view(model(), theme);
  view.resize(800, 600);
  view.QWidget::show();
  client::ThreadView thread;
  thread.threadId = 1;
  thread.subject = "";
  thread.messageCount = 2;
  thread.html = "<html><head></head><body><p>Hi</p></body></html>";
  view.show(thread);
  EXPECT_EQ(view.subjectLabel()->text(), "(no subject)");
  EXPECT_EQ(view.countLabel()->text(), "2 messages");
  EXPECT_FALSE(view.banner()->isVisibleTo(&view));
  EXPECT_FALSE(view.hasPage());
  thread.remoteImages = 2;
  view.show(thread);
  EXPECT_EQ(view.bannerText()->text(), "2 remote images blocked");
  view.loadImages();
  EXPECT_FALSE(view.banner()->isVisibleTo(&view));
}

// "VorelLoadImages" loads the images of the conversation the reader comes on screen with; one
// opened while it stays on screen blocks its images as any other, until the reader shows again.
TEST_F(ReaderOffscreen, TheLoadImagesFlagActsAsTheReaderComesOnScreen) {
  start();
  defaults.set("VorelLoadImages", true);
  app::ThemeStore theme(defaults);
  ReaderView view(model(), theme);
  view.resize(800, 600);
  const auto conversation = [](int64_t id) {
    client::ThreadView thread;
    thread.threadId = id;
    thread.messageCount = 1;
    thread.remoteImages = 2;
    thread.html = "<html><head></head><body><p>Hi</p></body></html>";
    return thread;
  };
  const struct {
    int64_t thread;
    bool hideFirst;
    bool loaded;
  } steps[] = {{1, true, true}, {2, false, false}, {3, false, false}, {3, true, true}};
  for (const auto& step : steps) {
    if (step.hideFirst) view.hide();
    view.show(conversation(step.thread));
    if (step.hideFirst) view.QWidget::show();
    EXPECT_EQ(view.remoteAllowed(), step.loaded) << step.thread;
    EXPECT_EQ(view.banner()->isVisibleTo(&view), !step.loaded) << step.thread;
  }
}

}  // namespace
}  // namespace vorel::views
