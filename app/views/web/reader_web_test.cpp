// The reader's web page in a real web engine over a fake core: remote images go to the network
// only after the user allowed them, mail's own script never runs, inline parts come from the
// core, the app's links act only for the open conversation, conversations share one renderer
// without sharing allowed images, a document over 2 MB loads, and
// screenshots of a conversation in light and dark go to build/screenshots/.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QNativeGestureEvent>
#include <QTest>
#include <QWebEngineView>
#include <QWheelEvent>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "app/state/calendar/calendar_model.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/commands/commands.h"
#include "app/state/testing/app_fixture.h"
#include "app/state/testing/calendar_core.h"
#include "app/state/theme/theme_store.h"
#include "app/views/calendar/event_detail/event_detail_card.h"
#include "app/views/invitations/find_time_view.h"
#include "app/views/invitations/rsvp_popover.h"
#include "app/views/kit/view_kit.h"
#include "app/views/reader/reader_page.h"
#include "app/views/reader/reader_view.h"
#include "app/views/testing/mail_core.h"
#include "tests/support/peers/canned_http.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

using HttpServer = vorel::testing::CannedHttpServer;

QByteArray png(int width, int height, QColor color) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

class ReaderCore : public app::testing::QuietCore {
 public:
  void inlineImage(int64_t messageId, std::string contentId,
                   std::function<void(client::Outcome<client::AttachmentData>)> done) override {
    asked.emplace_back(messageId, contentId);
    const auto part = parts.find({messageId, contentId});
    if (part == parts.end()) {
      return done(std::unexpected(
          client::Failure(client::CoreError(client::CoreError::NotFound{"no such part"}))));
    }
    done(part->second);
  }
  void setSenderTrusted(std::string address, bool trusted) override {
    trust.emplace_back(address, trusted);
  }
  void openThread(int64_t threadId, std::string, int32_t,
                  std::function<void(client::Outcome<client::ThreadView>)> done) override {
    const auto found = threads.find(threadId);
    if (found == threads.end()) {
      return done(std::unexpected(
          client::Failure(client::CoreError(client::CoreError::NotFound{"no such thread"}))));
    }
    done(found->second);
  }
  void proposeNewTime(int64_t message, client::InvitationAnswer, int64_t, int64_t, std::string note,
                      std::function<void(client::Outcome<std::string>)> done) override {
    proposed.emplace_back(message, note);
    done(std::string("Proposed."));
  }
  void answerInvitation(int64_t message, client::InvitationAnswer, client::AnswerOptions options,
                        std::function<void(client::Outcome<std::string>)> done) override {
    answered.emplace_back(message, options);
    done(std::string("Accepted for Tue 5 Jan."));
  }
  void removeCancelled(int64_t messageId,
                       std::function<void(client::Outcome<std::string>)> done) override {
    removed.push_back(messageId);
    if (removalFails)
      return done(std::unexpected(
          client::Failure(client::CoreError(client::CoreError::Failed{*removalFails}))));
    if (afterRemoval) threads[afterRemoval->threadId] = *afterRemoval;
    done(std::string("Removed from your calendar."));
  }

  void addChoices(
      int64_t, std::function<void(client::Outcome<std::vector<client::AddChoice>>)> done) override {
    done(std::vector<client::AddChoice>{{2, "Work", "me@example.org", "#3366ff", true}});
  }
  void addToCalendar(int64_t message, std::optional<int64_t> calendar,
                     std::function<void(client::Outcome<std::string>)> done) override {
    added.emplace_back(message, calendar);
    done(std::string("Added to Work."));
  }

  std::map<std::pair<int64_t, std::string>, client::AttachmentData> parts;
  std::vector<std::pair<int64_t, std::string>> asked;
  std::vector<std::pair<std::string, bool>> trust;
  std::map<int64_t, client::ThreadView> threads;
  std::optional<client::ThreadView> afterRemoval;
  std::optional<std::string> removalFails;
  std::vector<int64_t> removed;
  std::vector<std::pair<int64_t, std::string>> proposed;
  std::vector<std::pair<int64_t, std::optional<int64_t>>> added;
  std::vector<std::pair<int64_t, client::AnswerOptions>> answered;
};

const std::string kClip =
    "<span class=\"vorel-clip\" title=\"2 attachments\"><svg width=\"11\" height=\"11\" "
    "viewBox=\"0 0 16 16\" fill=\"none\" stroke=\"currentColor\"><path d=\"M13 7.2 8 "
    "12.2a3.3 3.3 0 0 1-4.7-4.7l5.3-5.3a2.2 2.2 0 0 1 3.1 3.1L6.4 10.6a1.1 1.1 0 0 "
    "1-1.6-1.6l4.6-4.6\" "
    "stroke-width=\"1.4\" stroke-linecap=\"round\"/></svg>2</span>";

// One message as the core writes it.
std::string message(int64_t id, const std::string& from, const std::string& snippet,
                    const std::string& date, const std::string& body, bool open,
                    const std::string& files = "") {
  return "<details class=\"vorel-message\"" + std::string(open ? " open" : "") +
         "><summary><span class=\"vorel-from\">" + from + "</span><span class=\"vorel-snippet\">" +
         snippet + "</span>" + (files.empty() ? "" : kClip) + "<span class=\"vorel-date\">" + date +
         "</span><div class=\"vorel-to\">to me@example.org</div></summary><div "
         "class=\"vorel-body\" "
         "id=\"m" +
         std::to_string(id) + "\">" + files + body + "</div></details>";
}

// The document frame the core puts around the messages; `head` goes in first.
std::string document(const std::string& body, const std::string& head = "") {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" + head + "<style>" +
         ReaderStyle::appCss() + "</style></head><body>" + body + "</body></html>";
}

client::ThreadView thread(int64_t id, const std::string& html, uint32_t remote = 0) {
  client::ThreadView view;
  view.threadId = id;
  view.subject = "Quarterly numbers for the board";
  view.messageCount = 1;
  view.html = html;
  view.remoteImages = remote;
  return view;
}

class ReaderWeb : public app::testing::AppFixture {
 protected:
  void SetUp() override {
    core = &start(std::make_shared<ReaderCore>());
    theme = std::make_unique<app::ThemeStore>(defaults, app::ThemeMode::light);
    view = std::make_unique<ReaderView>(model(), *theme);
    view->resize(900, 720);
    view->QWidget::show();
    view->reader().links().confirm = [this](const QUrl& url) {
      asked.push_back(url.toString().toStdString());
      return confirmAnswer;
    };
    view->onAttachment = [this](int64_t m, uint32_t i) { attachments.emplace_back(m, i); };
    view->onSaveAll = [this](int64_t m) { savedAll.push_back(m); };
    view->onRsvp = [this](int64_t m, const std::string& a) { rsvps.emplace_back(m, a); };
  }
  void TearDown() override {
    view.reset();
    theme.reset();
  }
  app::AppEnvironment environment() override {
    auto env = AppFixture::environment();
    env.openURL = [this](const std::string& url) { opened.push_back(url); };
    env.handlesScheme = [this](const std::string& scheme) { return handled.contains(scheme); };
    return env;
  }

  // Runs the engine and the model's work until `done` holds; a hung engine fails the test
  // instead of stalling the run.
  bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer guard;
    guard.start();
    while (!done()) {
      if (guard.elapsed() > 60'000) return false;
      time.runUntilIdle();
      QTest::qWait(5);
    }
    return true;
  }
  void showAndWait(const client::ThreadView& t) {
    const int before = view->loads();
    view->show(t);
    ASSERT_TRUE(waitFor([&] { return view->loads() > before; }));
  }
  void reloadAndWait(const std::function<void()>& action) {
    const int before = view->loads();
    action();
    ASSERT_TRUE(waitFor([&] { return view->loads() > before; }));
  }
  // Runs a script of the app's own world in the page and returns its result.
  QVariant js(const QString& script) {
    std::optional<QVariant> result;
    view->reader().runScript(script, [&](const QVariant& value) { result = value; });
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
    return result.value_or(QVariant());
  }
  bool imagesSettled() { return js("[...document.images].every((i) => i.complete)").toBool(); }
  QSize naturalSize(const QString& id) {
    const auto list = js("((i) => i ? [i.naturalWidth, i.naturalHeight] : [-1, -1])("
                         "document.getElementById('" +
                         id + "'))")
                          .toList();
    return list.size() == 2 ? QSize(list[0].toInt(), list[1].toInt()) : QSize(-1, -1);
  }
  // A real click on the element: the engine's own link handling decides what it is. `id` is an
  // element id, or a selector when it starts with a dot.
  void click(const QString& id) {
    const QString element = id.startsWith('.') ? "document.querySelector('" + id + "')"
                                               : "document.getElementById('" + id + "')";
    const auto box = js("((r) => [r.left + r.width / 2, r.top + r.height / 2])(" + element +
                        ".getBoundingClientRect())")
                         .toList();
    ASSERT_EQ(box.size(), 2) << id.toStdString();
    QWidget* target = view->webView()->focusProxy();
    ASSERT_TRUE(target);
    const QPoint at(qRound(box[0].toDouble()), qRound(box[1].toDouble()));
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, at);
    time.runUntilIdle();
    QTest::qWait(20);
  }

  ReaderCore* core = nullptr;
  std::unique_ptr<app::ThemeStore> theme;
  std::unique_ptr<ReaderView> view;
  bool confirmAnswer = false;
  std::vector<std::string> asked;
  std::vector<std::string> opened;
  // The schemes the desktop has an application for.
  std::set<std::string> handled;
  std::vector<std::pair<int64_t, uint32_t>> attachments;
  std::vector<int64_t> savedAll;
  std::vector<std::pair<int64_t, std::string>> rsvps;
};

TEST_F(ReaderWeb, RemoteImagesAreFetchedOnlyAfterLoadImagesAndOnlyForThatConversation) {
  HttpServer server(HttpServer::reply("200 OK", "image/png", png(4, 3, Qt::red).toStdString()));
  const std::string img = "<img id=\"r\" src=\"x-remote:" + server.url("/banner.png") + "\">";
  auto first = thread(1, document(message(10, "Digest", "This week", "4 Mar", img, true)), 1);
  first.imageSender = "news@digest.example";

  showAndWait(first);
  ASSERT_TRUE(waitFor([&] { return imagesSettled(); }));
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(naturalSize("r"), QSize(0, 0));
  EXPECT_TRUE(view->banner()->isVisibleTo(view.get()));
  EXPECT_EQ(view->bannerText()->text(), "1 remote image blocked");
  EXPECT_EQ(view->alwaysButton()->text(), "Always from news@digest.example");

  reloadAndWait([&] { QTest::mouseClick(view->loadImagesButton(), Qt::LeftButton); });
  ASSERT_TRUE(waitFor([&] { return naturalSize("r") == QSize(4, 3); }));
  EXPECT_EQ(server.requests(), 1);
  EXPECT_FALSE(view->banner()->isVisibleTo(view.get()));
  EXPECT_TRUE(js("document.body.classList.contains('vorel-images')").toBool());

  // Another conversation with the same image starts blocked again.
  auto second = first;
  second.threadId = 2;
  showAndWait(second);
  ASSERT_TRUE(waitFor([&] { return imagesSettled(); }));
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(naturalSize("r"), QSize(0, 0));
  EXPECT_TRUE(view->banner()->isVisibleTo(view.get()));

  // "Always from" trusts the sender in the core and loads at once.
  reloadAndWait([&] { QTest::mouseClick(view->alwaysButton(), Qt::LeftButton); });
  ASSERT_TRUE(waitFor([&] { return naturalSize("r") == QSize(4, 3); }));
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(core->trust,
            (std::vector<std::pair<std::string, bool>>{{"news@digest.example", true}}));
}

TEST_F(ReaderWeb, ConversationsShareOneRendererAndRemoteAddressesAreOwnedByTheirLoad) {
  HttpServer server(HttpServer::reply("200 OK", "image/png", png(4, 3, Qt::red).toStdString()));
  const std::string img = "<img id=\"r\" src=\"x-remote:" + server.url("/a.png") + "\">";
  auto t = thread(11, document(message(21, "Shop", "Sale", "1 May", img, true)), 1);
  t.imagesTrusted = true;
  showAndWait(t);
  ASSERT_TRUE(waitFor([&] { return server.requests() == 1 && imagesSettled(); }));
  const qint64 renderer = view->reader().page()->renderProcessPid();
  EXPECT_GT(renderer, 0);
  const QString first = js("document.getElementById('r').getAttribute('src')").toString();
  EXPECT_TRUE(first.endsWith("/" + QString::fromStdString(server.url("/a.png"))))
      << first.toStdString();

  // The next conversation loads in the same renderer, under its own address for the image.
  auto next = t;
  next.threadId = 12;
  showAndWait(next);
  ASSERT_TRUE(waitFor([&] { return server.requests() == 2 && imagesSettled(); }));
  EXPECT_EQ(view->reader().page()->renderProcessPid(), renderer);
  const QString second = js("document.getElementById('r').getAttribute('src')").toString();
  EXPECT_NE(second, first);
  EXPECT_EQ(naturalSize("r"), QSize(4, 3));
  // An address of the earlier load is refused now.
  EXPECT_FALSE(remoteTarget(first.toStdString(), view->reader().images().load).has_value());
}

// An allowed image reaches the page with the type its server named, whatever the status, and
// the page's decoder draws what is an image; only a load past the cap hands over nothing.
TEST_F(ReaderWeb, RemoteImagesReachThePageWithTheServersTypeWhateverItsStatus) {
  const std::string image = png(4, 3, Qt::blue).toStdString();
  const std::string untyped = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(image.size()) +
                              "\r\nConnection: close\r\n\r\n" + image;
  struct Case {
    std::string reply;
    size_t cap;
    bool shown;
  } cases[] = {
      {HttpServer::reply("200 OK", "image/png", image), 1 << 20, true},
      {HttpServer::reply("404 Not Found", "image/png", image), 1 << 20, true},
      {HttpServer::reply("200 OK", "application/octet-stream", image), 1 << 20, true},
      {untyped, 1 << 20, true},
      {HttpServer::reply("404 Not Found", "text/html", "<h1>Not here</h1>"), 1 << 20, false},
      {HttpServer::reply("200 OK", "image/png", image), 16, false},
  };
  int64_t id = 100;
  for (const auto& c : cases) {
    HttpServer server(c.reply);
    view->reader().images().maxRemoteBytes = c.cap;
    const std::string img = "<img id=\"r\" src=\"x-remote:" + server.url("/a.png") + "\">";
    ++id;
    auto t = thread(id, document(message(id, "Shop", "Sale", "1 May", img, true)), 1);
    t.imagesTrusted = true;
    showAndWait(t);
    ASSERT_TRUE(waitFor([&] { return server.requests() == 1 && imagesSettled(); }));
    EXPECT_EQ(naturalSize("r") == QSize(4, 3), c.shown) << c.reply.substr(0, 40);
  }
}

TEST_F(ReaderWeb, MailScriptNeverRunsWhileTheAppsOwnScriptsDo) {
  // No content policy in this document: the page alone must keep mail's script from running.
  const std::string body =
      "<script>document.title = 'ran'; document.documentElement.dataset.ran = 'inline';</script>"
      "<img src=\"data:,\" onerror=\"document.documentElement.dataset.ran = 'handler'\">"
      "<a id=\"js\" href=\"javascript:document.documentElement.dataset.ran='link'\">js</a>";
  showAndWait(thread(3, document(message(77, "Eve", "Hi", "1 Jan", body, true),
                                 "<title>Mail</title><script>document.title = 'ran';</script>")));
  ASSERT_TRUE(waitFor([&] { return imagesSettled(); }));
  click("js");
  EXPECT_EQ(view->reader().page()->title(), "Mail");
  EXPECT_EQ(js("document.documentElement.dataset.ran === undefined"), QVariant(true));
  EXPECT_EQ(js("document.title"), QVariant("Mail"));

  // The toggle script of the app's world reports a closed message through the web channel.
  js("document.querySelector('details.vorel-message').open = false");
  // (The engine also reports the message the document opened by itself.)
  const std::map<int64_t, bool> closed{{77, false}};
  ASSERT_TRUE(waitFor([&] { return model().reader().expandedMessages.get() == closed; }));
  // A reload opens and closes messages as the user left them.
  showAndWait(thread(3, document(message(77, "Eve", "Hi", "1 Jan", "<p>again</p>", true))));
  ASSERT_TRUE(waitFor([&] { return js("document.querySelector('details').open") == false; }));
}

TEST_F(ReaderWeb, InlineImagesComeFromTheCore) {
  core->parts[{77, "logo@x"}] =
      client::AttachmentData{"logo.png", "image/png", [] {
                               const QByteArray bytes = png(3, 2, Qt::green);
                               return std::vector<uint8_t>(bytes.begin(), bytes.end());
                             }()};
  // A part of a message outside the conversation is never asked for.
  core->parts[{999, "logo@x"}] = core->parts[{77, "logo@x"}];
  const std::string body =
      "<img id=\"pic\" src=\"cid:77/logo%40x\"><img id=\"gone\" src=\"cid:77/none\">"
      "<img id=\"foreign\" src=\"cid:999/logo%40x\">";
  showAndWait(thread(4, document(message(77, "Ann", "Logo", "2 Jan", body, true))));
  ASSERT_TRUE(waitFor([&] { return imagesSettled(); }));
  EXPECT_EQ(naturalSize("pic"), QSize(3, 2));
  EXPECT_EQ(naturalSize("gone"), QSize(0, 0));
  EXPECT_EQ(naturalSize("foreign"), QSize(0, 0));
  EXPECT_EQ(core->asked,
            (std::vector<std::pair<int64_t, std::string>>{{77, "logo@x"}, {77, "none"}}));
  // Its pixels are the part's, once the compositor has painted the decoded image.
  const auto box =
      js("((r) => [r.left, r.top])(document.getElementById('pic').getBoundingClientRect())")
          .toList();
  ASSERT_EQ(box.size(), 2);
  QColor seen;
  EXPECT_TRUE(waitFor([&] {
    const QImage shot = view->webView()->grab().toImage();
    const double scale = shot.devicePixelRatio();
    seen = shot.pixelColor(qRound((box[0].toDouble() + 1) * scale),
                           qRound((box[1].toDouble() + 1) * scale));
    return seen == QColor(Qt::green);
  })) << seen.name().toStdString();
}

TEST_F(ReaderWeb, AppLinksActOnlyForTheOpenConversation) {
  const std::string files =
      "<div class=\"vorel-files\"><a class=\"vorel-file\" href=\"x-attachment:77/0\" "
      "id=\"own\">report.pdf</a><a class=\"vorel-save-all\" href=\"x-attachment:77/all\" "
      "id=\"all\">Save all 2</a></div>";
  const std::string links =
      "<p><a id=\"other\" href=\"x-attachment:999/0\">other</a> "
      "<a id=\"unlisted\" href=\"x-attachment:77/5\">unlisted</a> "
      "<a id=\"rsvp-other\" href=\"x-rsvp:999/accept\">no</a> "
      "<a id=\"rsvp\" href=\"x-rsvp:77/accept\">Accept</a> "
      "<a id=\"web\" href=\"https://example.org/story?id=7\">story</a></p>";
  auto t = thread(5, document(message(77, "Bo", "Files", "3 Jan", links, true, files)));
  t.invitations.push_back(
      client::InvitationInfo{77, true, std::nullopt, std::nullopt, "Bo", {}, {}});
  showAndWait(t);

  click("other");
  click("unlisted");
  click("own");
  ASSERT_TRUE(waitFor([&] { return !attachments.empty(); }));
  EXPECT_EQ(attachments, (std::vector<std::pair<int64_t, uint32_t>>{{77, 0}}));
  click("all");
  ASSERT_TRUE(waitFor([&] { return !savedAll.empty(); }));
  EXPECT_EQ(savedAll, std::vector<int64_t>{77});

  click("rsvp-other");
  click("rsvp");
  ASSERT_TRUE(waitFor([&] { return !rsvps.empty(); }));
  EXPECT_EQ(rsvps, (std::vector<std::pair<int64_t, std::string>>{{77, "accept"}}));

  // A web link asks first; refused, nothing opens; allowed, the desktop gets it.
  click("web");
  ASSERT_TRUE(waitFor([&] { return asked.size() == 1; }));
  EXPECT_TRUE(opened.empty());
  confirmAnswer = true;
  click("web");
  ASSERT_TRUE(waitFor([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened[0], "https://example.org/story?id=7");
  // None of these left the document.
  EXPECT_TRUE(view->reader().page()->url().scheme() == kPageScheme);
  EXPECT_TRUE(js("document.getElementById('own') !== null").toBool());
}

// A cancelled weekly meeting's card as the core writes it: with Remove from calendar while the
// calendar still holds the meeting, with the calendar's word on it once it does not.
std::string cancelCard(int64_t message, bool held) {
  std::string card =
      "<section class=\"vorel-invite vorel-invite-cancelled\"" +
      (held ? " data-rsvp=\"" + std::to_string(message) + "\"" : std::string()) +
      "><div class=\"vorel-invite-head\"><span class=\"vorel-invite-label\">Cancelled</span>"
      "</div><div class=\"vorel-invite-title\">Weekly sync</div><div "
      "class=\"vorel-invite-when\">Thursdays, 15:00–15:30 (New York 09:00–09:30)</div><div "
      "class=\"vorel-invite-people\"><span><b>Grace Hopper</b> organizer · with you and 3 "
      "others</span></div>";
  if (!held) return card + "<div class=\"vorel-invite-note\">Not in your calendar</div></section>";
  return card + "<div class=\"vorel-invite-actions\"><a class=\"vorel-remove\" href=\"x-rsvp:" +
         std::to_string(message) +
         "/remove\" title=\"Take Grace Hopper’s meeting out of your calendar without telling the "
         "organizer\">Remove from calendar</a></div></section>";
}

// The cancellation's Remove link reaches the core from the card itself, though the card holds
// no invitation to answer, and the refreshed card shows the meeting gone; shot before and after.
TEST_F(ReaderWeb, RemoveFromCalendarOnACancellationsCardReachesTheCore) {
  auto conversation = [](bool held) {
    std::string body = message(88, "Grace Hopper", "Cancelled: Weekly sync", "17 Dec, 10:02",
                               "<div class=\"vorel-plain\">This series is cancelled.</div>", true);
    body.insert(body.find("</summary>") + 10, cancelCard(88, held));
    auto t = thread(12, document(body));
    t.subject = "Cancelled: Weekly sync";
    return t;
  };
  core->threads[12] = conversation(true);
  core->afterRemoval = conversation(false);
  model().reader().open(12);
  ASSERT_TRUE(waitFor([&] { return model().reader().openThread.get().has_value(); }));
  EXPECT_TRUE(model().reader().openThread.get()->invitations.empty());
  auto observed = model().reader().openThread.observe([this] {
    if (const auto& open = model().reader().openThread.get()) view->show(*open);
  });
  for (auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    core->removed.clear();
    core->threads[12] = conversation(true);
    if (mode == app::ThemeMode::dark) reloadAndWait([&] { theme->setSystemMode(mode); });
    reloadAndWait([&] {
      model().reader().openThread.set(std::nullopt);
      model().reader().openThread.set(conversation(true));
    });
    QTest::qWait(300);
    const QString shade = mode == app::ThemeMode::light ? "light" : "dark";
    ASSERT_TRUE(testing::writeScreenshot(*view, "reader-cancelled-card-" + shade));

    const int before = view->loads();
    click(".vorel-remove");
    ASSERT_TRUE(waitFor([&] { return !core->removed.empty(); })) << "Remove reached no core";
    EXPECT_EQ(core->removed, std::vector<int64_t>{88});
    ASSERT_TRUE(waitFor(
        [&] { return view->loads() > before && !model().invitations().pendingRemoval.get(); }));
    ASSERT_TRUE(model().toast.get());
    EXPECT_EQ(model().toast.get()->text, "Removed from your calendar.");
    EXPECT_TRUE(js("document.querySelector('.vorel-remove') === null").toBool());
    QTest::qWait(300);
    ASSERT_TRUE(testing::writeScreenshot(*view, "reader-cancelled-card-removed-" + shade));
  }
}

// A calendar change that fails says so on its card, under the actions still offered, in the
// server's words as plain text, as long as the card is not changed again.
TEST_F(ReaderWeb, AFailedCalendarChangeIsSaidOnItsCard) {
  std::string body = message(88, "Grace Hopper", "Cancelled: Weekly sync", "17 Dec, 10:02",
                             "<div class=\"vorel-plain\">This series is cancelled.</div>", true);
  body.insert(body.find("</summary>") + 10, cancelCard(88, true));
  auto t = thread(12, document(body));
  t.subject = "Cancelled: Weekly sync";
  core->threads[12] = t;
  const std::string server =
      "CalDAV DELETE http://127.0.0.1:5232/work/e.ics: 500 <b>Internal Server Error</b> " +
      std::string(12, '-') + " the server could not take the request";
  core->removalFails = server;
  model().reader().open(12);
  ASSERT_TRUE(waitFor([&] { return model().reader().openThread.get().has_value(); }));
  showAndWait(*model().reader().openThread.get());
  click(".vorel-remove");
  ASSERT_TRUE(waitFor([&] { return !core->removed.empty(); }));
  ASSERT_TRUE(waitFor([&] {
    return js("(document.querySelector('.vorel-card-failed') || {}).textContent || ''")
               .toString()
               .toStdString() == "Not removed from your calendar: " + server;
  })) << "no word of the failure on the card";
  EXPECT_TRUE(js("document.querySelector('.vorel-card-failed b') === null").toBool());
  EXPECT_FALSE(js("document.querySelector('.vorel-remove') === null").toBool());
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast.get()->text, server);
  for (auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    if (mode == app::ThemeMode::dark) reloadAndWait([&] { theme->setSystemMode(mode); });
    QTest::qWait(300);
    ASSERT_TRUE(js("document.querySelector('.vorel-card-failed') !== null").toBool());
    ASSERT_TRUE(testing::writeScreenshot(
        *view,
        QString("reader-card-failed-") + (mode == app::ThemeMode::light ? "light" : "dark")));
  }
  // Tried again, it goes.
  core->removalFails.reset();
  core->afterRemoval = t;
  click(".vorel-remove");
  ASSERT_TRUE(waitFor(
      [&] { return js("document.querySelector('.vorel-card-failed') === null").toBool(); }));
}

// p opens find a time over the card's proposal panel: the keys typed meanwhile go to find a time,
// never into the hidden note, and once find a time closes the panel takes the keyboard at its
// start time, so Return proposes with no note.
TEST_F(ReaderWeb, KeysGoToFindATimeNotToTheProposalHiddenBehindIt) {
  std::string body = message(77, "Grace Hopper", "Invitation: Weekly sync", "17 Dec, 10:02",
                             "<p>Weekly.</p>", true);
  body.insert(body.find("</summary>") + 10,
              "<section class=\"vorel-invite\" data-rsvp=\"77\"><div "
              "class=\"vorel-invite-title\">Weekly sync</div><div class=\"vorel-rsvp-options\">"
              "<a class=\"vorel-rsvp-propose\" href=\"x-rsvp:77/propose\">Propose new time</a>"
              "</div></section>");
  auto t = thread(14, document(body));
  client::InvitationInfo card;
  card.messageId = 77;
  card.expanded = true;
  card.organizer = "Grace Hopper";
  card.newTime = client::TimeSlot{1'800'021'600, 1'800'023'400};
  t.invitations = {card};
  core->threads[14] = t;
  model().reader().open(14);
  ASSERT_TRUE(waitFor([&] { return model().reader().openThread.get().has_value(); }));
  showAndWait(*model().reader().openThread.get());
  QApplication::setActiveWindow(view.get());

  // Find a time's card, as the window has it: it takes the keys when it opens.
  FindTimeOverlay finder(model(), *theme, view.get());
  model().run(app::Command::propose);
  ASSERT_TRUE(waitFor([&] { return view->popover() != nullptr; })) << "no proposal panel";
  auto* panel = static_cast<RsvpPopover*>(view->popover());
  EXPECT_TRUE(panel->isHidden());
  ASSERT_TRUE(finder.card());
  for (const auto& key : {Qt::Key_Down, Qt::Key_J, Qt::Key_Plus}) {
    QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : view.get();
    EXPECT_FALSE(panel->isAncestorOf(to));
    EXPECT_EQ(to, finder.card()->keyField());
    QTest::keyClick(to, key, Qt::NoModifier);
    EXPECT_TRUE(finder.card()->keyField()->text().isEmpty());
  }
  EXPECT_EQ(panel->noteField()->text(), "");

  model().invitations().findTime.set(std::nullopt);
  time.runUntilIdle();
  EXPECT_FALSE(panel->isHidden());
  ASSERT_TRUE(QApplication::focusWidget());
  EXPECT_EQ(QApplication::focusWidget(), panel->startField());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !core->proposed.empty(); }));
  EXPECT_EQ(core->proposed.front(), (std::pair<int64_t, std::string>{77, ""}));
}

// While the note panel is open, the card's other option links stay in sight: a long note ends
// its link with an ellipsis and is whole in its tooltip, and where the links wrap, the panel goes
// below them all. At a wide and at narrow readers; shot in light and dark.
TEST_F(ReaderWeb, TheNotePanelLeavesTheOccurrenceChoiceInSight) {
  std::string body = message(77, "Grace Hopper", "Invitation: Weekly sync", "17 Dec, 10:02",
                             "<p>Weekly.</p>", true);
  body.insert(
      body.find("</summary>") + 10,
      "<section class=\"vorel-invite\" data-rsvp=\"77\"><div "
      "class=\"vorel-invite-title\">Weekly sync</div><div class=\"vorel-rsvp-options\">"
      "<a class=\"vorel-rsvp-note\" href=\"x-rsvp:77/note\">Add a note</a>"
      "<a class=\"vorel-rsvp-propose\" href=\"x-rsvp:77/propose\">Propose new time<kbd>P</kbd></a>"
      "<a class=\"vorel-rsvp-quiet\" href=\"x-rsvp:77/quiet\">Don&apos;t send a reply</a>"
      "<a class=\"vorel-rsvp-scope\" href=\"x-rsvp:77/scope\"><span>Whole series</span></a>"
      "</div></section>");
  auto t = thread(16, document(body));
  client::InvitationInfo card;
  card.messageId = 77;
  card.expanded = true;
  card.organizer = "Grace Hopper";
  card.occurrenceDay = "Tue 5 Jan 2027";
  t.invitations = {card};
  core->threads[16] = t;
  model().reader().open(16);
  ASSERT_TRUE(waitFor([&] { return model().reader().openThread.get().has_value(); }));
  showAndWait(*model().reader().openThread.get());
  auto choices = model().invitations().answerChoices.get();
  choices.occurrenceOnly = true;
  model().invitations().answerChoices.set(choices);
  const QString scope = "document.querySelector('.vorel-rsvp-scope')";
  ASSERT_TRUE(
      waitFor([&] { return js(scope + ".textContent").toString() == "Only Tue 5 Jan 2027"; }));
  const QString note = "Running ten minutes late, start without me and keep the numbers for last";
  const auto scopeBox = [&] {
    const auto box =
        js("((r) => [r.left, r.top, r.width, r.height])(" + scope + ".getBoundingClientRect())")
            .toList();
    EXPECT_EQ(box.size(), 4);
    if (box.size() != 4) return QRectF();
    const QPoint page = view->webView()->mapTo(view.get(), QPoint(0, 0));
    return QRectF(box[0].toDouble(), box[1].toDouble(), box[2].toDouble(), box[3].toDouble())
        .translated(page);
  };
  const auto openWithNote = [&](int width) -> RsvpPopover* {
    view->resize(width, 720);
    EXPECT_TRUE(waitFor([&] { return js("window.innerWidth").toInt() <= width; }));
    click(".vorel-rsvp-note");
    EXPECT_TRUE(waitFor([&] { return view->popover() != nullptr; })) << width;
    auto* panel = static_cast<RsvpPopover*>(view->popover());
    if (!panel || !panel->noteField()) return nullptr;
    panel->noteField()->setFocus();
    QTest::keyClicks(panel->noteField(), note);
    EXPECT_TRUE(waitFor([&] {
      return js("document.querySelector('.vorel-rsvp-note').title").toString() == "Note: " + note;
    })) << width;
    // Once the page has laid the links out again and the panel has followed them.
    QTest::qWait(50);
    time.runUntilIdle();
    return panel;
  };
  const auto closeAndForget = [&](RsvpPopover* panel) {
    QTest::keyClick(panel->noteField(), Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return view->popover() == nullptr; }));
    auto cleared = model().invitations().answerChoices.get();
    cleared.note.clear();
    model().invitations().answerChoices.set(cleared);
  };
  for (const int width : {900, 560, 430}) {
    auto* panel = openWithNote(width);
    ASSERT_TRUE(panel) << width;
    const int room = (panel->width() - panel->panelWidth()) / 2;
    const QRect drawn = panel->geometry().adjusted(room, room, -room, -room);
    const QRectF links = scopeBox();
    EXPECT_GT(links.width(), 0) << width;
    EXPECT_FALSE(drawn.intersects(links.toAlignedRect())) << width;
    EXPECT_EQ(js(scope + ".textContent").toString(), "Only Tue 5 Jan 2027");
    // The note's link keeps its first words and gives up the rest with an ellipsis.
    EXPECT_TRUE(
        js("((a) => a.scrollWidth > a.clientWidth)(document.querySelector('.vorel-rsvp-note'))")
            .toBool())
        << width;
    if (width == 560) {
      ASSERT_TRUE(testing::writeScreenshot(*view, "reader-note-panel-light"));
    }
    closeAndForget(panel);
  }
  // A panel open while the reader narrows follows its link.
  {
    auto* panel = openWithNote(900);
    ASSERT_TRUE(panel);
    view->resize(430, 720);
    ASSERT_TRUE(waitFor([&] { return js("window.innerWidth").toInt() <= 430; }));
    QTest::qWait(300);
    time.runUntilIdle();
    const auto row = js("((r) => [r.left, r.bottom])(document.querySelector("
                        "'.vorel-rsvp-options').getBoundingClientRect())")
                         .toList();
    ASSERT_EQ(row.size(), 2);
    const QPoint page = view->webView()->mapTo(view.get(), QPoint(0, 0));
    const int room = (panel->width() - panel->panelWidth()) / 2;
    const QRect drawn = panel->geometry().adjusted(room, room, -room, -room);
    const double below = drawn.top() - (row[1].toDouble() + page.y());
    EXPECT_TRUE(below >= 0 && below <= 12) << below;
    EXPECT_FALSE(drawn.intersects(scopeBox().toAlignedRect()));
    // And stays inside the reader when the window grows shorter.
    view->resize(430, 300);
    QTest::qWait(300);
    time.runUntilIdle();
    const QRect shorter = panel->geometry().adjusted(room, room, -room, -room);
    EXPECT_LE(shorter.bottom(), view->height());
    EXPECT_GE(shorter.top(), 0);
    closeAndForget(panel);
  }
  reloadAndWait([&] { theme->setSystemMode(app::ThemeMode::dark); });
  auto* panel = openWithNote(560);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(testing::writeScreenshot(*view, "reader-note-panel-dark"));
  closeAndForget(panel);
}

// The card keeps what the user chose on it when its conversation comes back refreshed (a new
// message in it, a sync): the page is new, and the choices are put on its card again.
TEST_F(ReaderWeb, ARefreshedConversationsCardKeepsTheChoicesMadeOnIt) {
  auto conversation = [](const std::string& more) {
    std::string body = message(77, "Grace Hopper", "Invitation: Weekly sync", "17 Dec, 10:02",
                               "<p>Weekly.</p>", true);
    body.insert(body.find("</summary>") + 10,
                "<section class=\"vorel-invite\" data-rsvp=\"77\"><div "
                "class=\"vorel-invite-title\">Weekly sync</div><div class=\"vorel-rsvp-options\">"
                "<a class=\"vorel-rsvp-quiet\" href=\"x-rsvp:77/quiet\">Don't send a reply</a>"
                "</div></section>");
    auto t = thread(15, document(body + more));
    client::InvitationInfo card;
    card.messageId = 77;
    card.expanded = true;
    card.organizer = "Grace Hopper";
    t.invitations = {card};
    return t;
  };
  core->threads[15] = conversation("");
  model().reader().open(15);
  ASSERT_TRUE(waitFor([&] { return model().reader().openThread.get().has_value(); }));
  showAndWait(*model().reader().openThread.get());
  const QString quietOn =
      "document.querySelector('.vorel-rsvp-quiet').classList.contains('vorel-on')";
  EXPECT_FALSE(js(quietOn).toBool());
  click(".vorel-rsvp-quiet");
  ASSERT_TRUE(waitFor([&] { return model().invitations().answerChoices.get().quiet; }));
  ASSERT_TRUE(waitFor([&] { return js(quietOn).toBool(); }));

  const auto refreshed = conversation(
      message(78, "Ada Lovelace", "Re: Weekly sync", "17 Dec, 10:30", "<p>See you.</p>", true));
  model().reader().openThread.set(refreshed);
  showAndWait(refreshed);
  EXPECT_TRUE(js("document.getElementById('m78') !== null").toBool());
  EXPECT_TRUE(js(quietOn).toBool()) << "the refreshed card forgot Don't send a reply";
}

// An event's description shows in a page of its own, as the core made it: its formatting and
// links kept, a link asking before it opens, the theme's colours; a new description loads, a
// palette of the same appearance recolours without loading. Shot in light and dark.
TEST_F(ReaderWeb, AnEventDescriptionShowsAsAPageWithItsFormattingAndLinks) {
  auto& cal = model().calendar();
  const auto event = app::CalEvent::from(
      app::testing::timedOccurrence(7, 1'800'021'600, 1'800'025'200, "Weekly sync"));
  client::EventDetail detail;
  detail.title = "Weekly sync";
  detail.calendarName = "Work";
  // As the core writes it with the calendar's style sheet.
  detail.descriptionHtml =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>" +
      app::CalendarModel::detailCss() +
      "</style></head><body><div class=\"vorel-body\" id=\"vorel-description\"><p><b>Agenda</b> "
      "for the week:</p><ul><li>the numbers</li><li>the roadmap</li></ul><p>Notes: <a "
      "id=\"notes\" href=\"https://notes.example/sync\">the shared "
      "page</a></p></div></body></html>";
  EventDetailCard card(&model(), cal, *theme, view.get());
  card.move(20, 20);
  cal.detail.set(detail);
  cal.detailEvent.set(event);
  time.runUntilIdle();
  ASSERT_TRUE(card.description()) << "no description page";
  ASSERT_TRUE(card.descriptionView()->isVisible());
  EXPECT_EQ(card.descriptionView()->height(), 120);
  EXPECT_EQ(card.descriptionLoads(), 1);
  auto page = [&](const QString& script) {
    std::optional<QVariant> result;
    card.description()->runScript(script, [&](const QVariant& value) { result = value; });
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
    return result.value_or(QVariant());
  };
  ASSERT_TRUE(waitFor([&] { return page("document.querySelector('li') !== null").toBool(); }));
  EXPECT_EQ(page("document.querySelectorAll('li').length").toInt(), 2);
  EXPECT_EQ(page("document.querySelector('b').textContent").toString(), "Agenda");

  // A click on the link asks first, and nothing leaves the page.
  const auto box = page(
                       "((r) => [r.left + r.width / 2, r.top + r.height / 2])("
                       "document.getElementById('notes').getBoundingClientRect())")
                       .toList();
  ASSERT_EQ(box.size(), 2);
  card.description()->links().confirm = [this](const QUrl& url) {
    asked.push_back(url.toString().toStdString());
    return false;
  };
  QWidget* target = card.descriptionView()->focusProxy();
  ASSERT_TRUE(target);
  QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier,
                    QPoint(qRound(box[0].toDouble()), qRound(box[1].toDouble())));
  ASSERT_TRUE(waitFor([&] { return !asked.empty(); }));
  EXPECT_EQ(asked.front(), "https://notes.example/sync");
  EXPECT_TRUE(opened.empty());

  // The card is built again on every tick; the page stays and keeps its document.
  cal.now.set(cal.now.get() + 30);
  time.runUntilIdle();
  EXPECT_EQ(card.descriptionLoads(), 1);
  QTest::qWait(300);
  ASSERT_TRUE(testing::writeScreenshot(card, "calendar-detail-description-light"));
  theme->setSystemMode(app::ThemeMode::dark);
  time.runUntilIdle();
  EXPECT_EQ(card.descriptionLoads(), 2);
  // The dark palette's secondary text, on the card's own ground.
  const QColor ink = qcolor(theme->tokens().text2);
  ASSERT_TRUE(waitFor([&] {
    return page("getComputedStyle(document.body).color").toString() ==
           QString("rgb(%1, %2, %3)").arg(ink.red()).arg(ink.green()).arg(ink.blue());
  }));
  EXPECT_EQ(card.description()->page()->backgroundColor(), qcolor(theme->tokens().raise));
  QTest::qWait(300);
  ASSERT_TRUE(testing::writeScreenshot(card, "calendar-detail-description-dark"));
}

// The description's page takes its own place below the title, the time and the rows, from the
// card's first frame and once its document has loaded: it covers none of them and leaves no empty
// place where it should be. Shot in light and dark.
TEST_F(ReaderWeb, AnEventDescriptionLiesBelowTheRowsAndCoversNone) {
  auto& cal = model().calendar();
  const int64_t start = 1'800'021'600;
  const auto event = app::CalEvent::from(
      app::testing::timedOccurrence(7, start, start + 3600, "Kaplilo glaarlo rulo"));
  client::EventDetail detail;
  detail.title = "Kaplilo glaarlo rulo";
  detail.time.value =
      client::EventTime::Timed{start, start + 3600, std::nullopt, "14:00 to 15:00", false};
  detail.calendarName = "Work";
  detail.location = "Room 4.12";
  detail.organizer = client::PersonRecord{"Grace Hopper", "grace@example.com"};
  detail.descriptionHtml =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>" +
      app::CalendarModel::detailCss() +
      "</style></head><body><div class=\"vorel-body\"><p id=\"agenda\">Agenda: the numbers, "
      "then the roadmap.</p></div></body></html>";
  EventDetailCard card(&model(), cal, *theme, view.get());
  card.move(20, 20);
  const auto inCard = [&](const QWidget* w) {
    return QRect(w->mapTo(&card, QPoint(0, 0)), w->size());
  };
  const auto placed = [&](const char* when) {
    SCOPED_TRACE(when);
    QWidget* page = card.descriptionView();
    ASSERT_TRUE(page && page->isVisible());
    QWidget* spot = nullptr;
    for (auto* w : card.findChildren<QWidget*>("description"))
      if (w != page) spot = w;
    ASSERT_TRUE(spot);
    const QRect pageRect = inCard(page);
    EXPECT_EQ(pageRect, inCard(spot));
    EXPECT_EQ(pageRect.height(), 120);
    for (const char* name : {"event-detail-title", "when", "Where", "Organizer", "Calendar"}) {
      const auto* above = card.findChild<QWidget*>(name);
      ASSERT_TRUE(above) << name;
      EXPECT_LT(inCard(above).bottom(), pageRect.top()) << name;
    }
    // The card's bottom padding alone lies under it.
    EXPECT_EQ(card.cardRect().bottom() - pageRect.bottom(), 14);
  };
  cal.detail.set(detail);
  cal.detailEvent.set(event);
  time.runUntilIdle();
  placed("as the card is made");
  const auto page = [&](const QString& script) {
    std::optional<QVariant> result;
    card.description()->runScript(script, [&](const QVariant& value) { result = value; });
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
    return result.value_or(QVariant());
  };
  ASSERT_TRUE(waitFor([&] { return page("document.getElementById('agenda') !== null").toBool(); }));
  QTest::qWait(300);
  placed("once the page has loaded");
  ASSERT_TRUE(testing::writeScreenshot(card, "calendar-detail-description-placed-light"));
  theme->setSystemMode(app::ThemeMode::dark);
  time.runUntilIdle();
  QTest::qWait(500);
  placed("in the dark");
  ASSERT_TRUE(testing::writeScreenshot(card, "calendar-detail-description-placed-dark"));
}

// The page keeps its scale: Ctrl with the wheel and a touchpad's pinch reach the page as nothing,
// while a plain wheel still scrolls it. The plain wheel goes last, so once it has scrolled the
// page the zooming events before it have been dealt with.
TEST_F(ReaderWeb, CtrlWheelAndPinchDoNotZoomThePage) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "<p>Line " + std::to_string(i) + "</p>";
  showAndWait(thread(7, document(message(89, "Long", "Long", "4 Jan", body, true))));
  const int width = js("window.innerWidth").toInt();
  ASSERT_GT(width, 0);
  QWidget* target = view->webView()->focusProxy();
  ASSERT_TRUE(target);
  const QPointF at(200, 200);
  const auto wheel = [&](Qt::KeyboardModifiers mods) {
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, -360), Qt::NoButton, mods,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
  };
  for (int i = 0; i < 3; ++i) wheel(Qt::ControlModifier);
  QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, at,
                            at, target->mapToGlobal(at), 0.8, QPointF(), 0);
  QApplication::sendEvent(target, &pinch);
  wheel(Qt::NoModifier);
  ASSERT_TRUE(waitFor([&] { return js("window.scrollY").toDouble() > 0; }));
  EXPECT_DOUBLE_EQ(view->webView()->zoomFactor(), 1.0);
  EXPECT_EQ(js("window.innerWidth").toInt(), width);
  EXPECT_DOUBLE_EQ(js("window.visualViewport.scale").toDouble(), 1.0);
}

TEST_F(ReaderWeb, ADocumentOverTwoMegabytesLoads) {
  std::string body;
  for (int i = 0; body.size() < 3'000'000; ++i) {
    body += "<p>Line " + std::to_string(i) + " of a very long message that goes on and on.</p>";
  }
  body += "<p id=\"end\">The end</p>";
  showAndWait(thread(6, document(message(88, "Long", "Long", "4 Jan", body, true))));
  EXPECT_TRUE(js("document.getElementById('end') !== null").toBool());
  EXPECT_GT(js("document.body.innerText.length").toInt(), 2'000'000);
}

TEST_F(ReaderWeb, ThemeGoesInBeforeTheFirstHeadEndAndOnlyAPlainBodyTagTakesTheImagesClass) {
  view->reader().images().allowsRemote = true;
  view->reader().show("<html><head></head><body><p>&lt;/head&gt;</head></p></body></html>");
  const std::string& loaded = view->reader().loaded();
  EXPECT_EQ(loaded.find("<style id=\"vorel-theme\">"), loaded.find("<head>") + 6);
  EXPECT_NE(loaded.find("<body class=\"vorel-images\">"), std::string::npos);
  view->reader().show("<html><head></head><body dir=\"ltr\"></body></html>");
  EXPECT_EQ(view->reader().loaded().find("vorel-images"), std::string::npos);
}

// A card's Join opens the meeting application's own address when the desktop has a program for
// it, else the web address; an application scheme that is no meeting's is never opened.
TEST_F(ReaderWeb, JoinOpensTheMeetingsAppWhenTheDesktopHasOne) {
  const std::string web = "https%3A%2F%2Fzoom.example%2Fj%2F1";
  struct Case {
    std::string app;
    std::set<std::string> handled;
    std::string opened;
  } cases[] = {
      {"zoommtg%3A%2F%2Fzoom.example%2Fjoin%3Fconfno%3D1",
       {"zoommtg"},
       "zoommtg://zoom.example/join?confno=1"},
      {"zoommtg%3A%2F%2Fzoom.example%2Fjoin%3Fconfno%3D1", {}, "https://zoom.example/j/1"},
      {"msteams%3A%2Fl%2Fmeetup-join%2F1", {"msteams"}, "msteams:/l/meetup-join/1"},
      {"evil%3A%2F%2Frun", {"evil"}, "https://zoom.example/j/1"},
  };
  int64_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    handled = c.handled;
    opened.clear();
    const std::string link = "<p><a id=\"j\" href=\"x-join:open?url=" + web + "&amp;app=" + c.app +
                             "\">Join Zoom Meeting</a></p>";
    ++id;
    showAndWait(thread(id, document(message(id, "Ada", "Standup", "5 Jan", link, true))));
    click("j");
    ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{c.opened});
  }
}

// A document that replaces one still loading cuts that load short; its `then` still runs, once,
// and the new document's after its own load.
TEST_F(ReaderWeb, ALoadCutShortByTheNextDocumentStillRunsItsThen) {
  std::vector<std::string> ended;
  view->reader().show(document(message(92, "Ada", "First", "5 Jan", "<p>one</p>", true)),
                      [&] { ended.push_back("first"); });
  view->reader().show(document(message(93, "Ada", "Second", "5 Jan", "<p>two</p>", true)),
                      [&] { ended.push_back("second"); });
  ASSERT_TRUE(waitFor([&] { return ended.size() == 2; }));
  EXPECT_EQ(ended, (std::vector<std::string>{"first", "second"}));
  QTest::qWait(200);
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_TRUE(js("document.body.innerText.includes('two')").toBool());
}

// Under "VorelReaderDebug" each load leaves its log beside the data: the document's size in
// characters (an accented letter or an emoji with its skin tone is one), the engine's events,
// what the probe found in the page and where the page is.
TEST_F(ReaderWeb, TheDebugFlagLogsEachLoadsSizeEventsAndProbe) {
  vorel::testing::TempDir data;
  std::optional<std::string> saved;
  if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  defaults = platform::MemoryDefaults(
      platform::TextMap{{"VorelTestData", "ReaderDebug"}, {"VorelReaderDebug", "YES"}});
  const auto folder = data / "Vorel/ReaderDebug";
  std::filesystem::create_directories(folder);
  const auto read = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };

  showAndWait(
      thread(7, document(message(91, "Zoé", "Hi", "5 Jan", "<p>Well done 👍🏽</p>", true))));
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(folder / "readerdebug.html"); }));
  const std::string& loaded = view->reader().loaded();
  EXPECT_EQ(read(folder / "readerdebug.html"), loaded);
  const std::string log = read(folder / "readerdebug.txt");
  // "é" is two bytes and the thumb with its tone eight, each one character.
  const std::string size = "html " + std::to_string(loaded.size() - 1 - 7) + " chars\n";
  EXPECT_EQ(log.substr(0, size.size()), size) << log;
  EXPECT_NE(log.find("\nevent started\nevent finished\nprobe "), std::string::npos) << log;
  EXPECT_EQ(log.find("load error"), std::string::npos) << log;
  EXPECT_NE(log.find("\nurl " + view->reader().page()->url().toString().toStdString() + "\n"),
            std::string::npos)
      << log;
  if (saved) {
    setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

// What a conversation of three messages looks like: two folded, the newest open with a quote,
// an attachment list and a blocked remote image, from a mailing list.
TEST_F(ReaderWeb, ScreenshotsOfAConversationInLightAndDark) {
  const std::string fileIcon =
      "<svg width=\"20\" height=\"24\" viewBox=\"0 0 20 24\"><path d=\"M2.5 1.5h10l5 5v16h-15z\" "
      "fill=\"none\" stroke=\"currentColor\"/></svg>";
  const std::string files =
      "<div class=\"vorel-files\"><a class=\"vorel-file\" href=\"x-attachment:303/0\">" + fileIcon +
      "<span><b>Q3 figures.xlsx</b><small>48 KB</small></span></a><a class=\"vorel-file\" "
      "href=\"x-attachment:303/1\">" +
      fileIcon +
      "<span><b>Board deck — draft 2.pdf</b><small>1.2 MB</small></span></a><a "
      "class=\"vorel-save-all\" href=\"x-attachment:303/all\">Save all 2</a></div>";
  const std::string newest =
      "<div class=\"vorel-plain\">Hi both,<br><br>Here are the figures with the changes to the "
      "second table. The totals now match the ledger, and I moved the travel costs to their own "
      "line.<br><br>Chart from the dashboard:<br><img "
      "src=\"x-remote:https://charts.example/q3.png\" "
      "width=\"480\"><br><br><span class=\"vorel-quote\">&gt; Could you send the updated numbers "
      "before Thursday?</span><br><span class=\"vorel-quote\">&gt; The board meets at ten.</span>"
      "<br><br>Ada</div>";
  const std::string body =
      message(301, "Grace Hopper", "Could you send the updated numbers before Thursday? The board",
              "12 Mar, 09:14", "<p>Could you send the updated numbers before Thursday?</p>",
              false) +
      message(302, "Alan Turing", "I can check the travel line if that helps.", "12 Mar, 11:02",
              "<p>I can check the travel line if that helps.</p>", false) +
      message(303, "Ada Lovelace", "Here are the figures with the changes to the second table.",
              "13 Mar, 08:40", newest, true, files);
  auto t = thread(7, document(body), 1);
  t.messageCount = 3;
  t.mailingList = true;
  t.imageSender = "ada@analytical.example";
  view->resize(820, 760);
  showAndWait(t);
  ASSERT_TRUE(waitFor([&] { return imagesSettled(); }));
  QTest::qWait(300);
  ASSERT_TRUE(testing::writeScreenshot(*view, "reader-conversation-light"));
  EXPECT_TRUE(view->messageLine()->isVisibleTo(view.get()));
  EXPECT_EQ(view->countLabel()->text(), "3 messages");
  // A message's text: the system font at 14 px on 22 px lines.
  EXPECT_EQ(js("(() => { const s = getComputedStyle(document.querySelector('.vorel-body p'));"
               " return s.fontSize + ' ' + s.lineHeight; })()")
                .toString(),
            "14px 22px");

  // Another appearance loads the document again in its colours.
  reloadAndWait([&] { theme->setSystemMode(app::ThemeMode::dark); });
  ASSERT_TRUE(waitFor([&] { return imagesSettled(); }));
  QTest::qWait(300);
  const QColor ground = qcolor(theme->tokens().reader);
  EXPECT_EQ(js("getComputedStyle(document.body).backgroundColor").toString(),
            QString("rgb(%1, %2, %3)").arg(ground.red()).arg(ground.green()).arg(ground.blue()));
  ASSERT_TRUE(testing::writeScreenshot(*view, "reader-conversation-dark"));
}

// A collapsed message is one row at every reader width: the sender, its marks, the snippet cut by
// an ellipsis, the attachment clip and the whole date on one line, the sender giving way before
// the date (a reader column of 391 pt is the one beside the today panel, at the window's default
// size and at its least).
TEST_F(ReaderWeb, ACollapsedMessageKeepsOneLineWithItsSnippetCutByAnEllipsis) {
  // The VIP mark follows the sender's name, as the core writes it.
  const std::string vip = "</span><span class=\"vorel-vip\">VIP";
  const std::string files = "<div class=\"vorel-files\"></div>";
  const std::string body =
      message(901, "Ada Okafor" + vip, "Hi Robin, the figures are in the sheet attached",
              "23 Dec 2026, 14:57", "<p>Figures.</p>", false, files) +
      message(902, "Robin Vale", "Thanks, I will look at them tonight and answer tomorrow",
              "23 Dec 2026, 15:19", "<p>Thanks.</p>", false) +
      message(903, "Ada Okafor" + vip, "See you on Thursday", "24 Dec 2026, 18:05",
              "<p>See you on Thursday.</p>", true);
  // Each collapsed row: its height, how far its parts reach past its line or its right edge,
  // the snippet's width and whether its text is cut, and whether the date is whole.
  const QString probe =
      "[...document.querySelectorAll('details.vorel-message:not([open])>summary')].map((s) => {"
      " const box = s.getBoundingClientRect();"
      " const parts = [...s.children].filter((e) => getComputedStyle(e).display !== 'none')"
      "   .map((e) => e.getBoundingClientRect());"
      " const snippet = s.querySelector('.vorel-snippet');"
      " const date = s.querySelector('.vorel-date');"
      " return [Math.max(...parts.map((r) => r.top)) - Math.min(...parts.map((r) => r.top)),"
      "   Math.max(...parts.map((r) => r.right)) - box.right, snippet.clientWidth,"
      "   snippet.scrollWidth > snippet.clientWidth,"
      "   date.scrollWidth <= date.clientWidth, getComputedStyle(snippet).textOverflow]; })";
  showAndWait(thread(9, document(body), 0));
  for (const auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    if (mode == app::ThemeMode::dark)
      reloadAndWait([&] { theme->setSystemMode(app::ThemeMode::dark); });
    for (const int width : {820, 391, 360}) {
      SCOPED_TRACE(width);
      view->resize(width, 520);
      QTest::qWait(300);
      const auto rows = js(probe).toList();
      ASSERT_EQ(rows.size(), 2);
      for (const auto& row : rows) {
        const auto r = row.toList();
        EXPECT_LE(r[0].toDouble(), 8) << "one line";
        EXPECT_LE(r[1].toDouble(), 0.5) << "nothing past the right edge";
        // Room for a letter and the ellipsis, never half a glyph.
        EXPECT_GE(r[2].toDouble(), 26);
        EXPECT_EQ(r[5].toString(), "ellipsis");
        EXPECT_TRUE(r[4].toBool()) << "the date whole";
        if (width < 400) {
          EXPECT_TRUE(r[3].toBool()) << "the snippet cut";
        }
      }
      if (width == 391) {
        ASSERT_TRUE(testing::writeScreenshot(*view, mode == app::ThemeMode::dark
                                                        ? "reader-collapsed-rows-narrow-dark"
                                                        : "reader-collapsed-rows-narrow-light"));
      }
    }
  }
}

// A reply card is one line: its icon, who answered, then what the answer was about, kept apart.
TEST_F(ReaderWeb, AReplyCardKeepsTheAnswerApartFromTheMeetingsTitle) {
  const std::string icon =
      "<svg width=\"12\" height=\"12\" viewBox=\"0 0 24 24\" aria-hidden=\"true\" fill=\"none\" "
      "stroke=\"currentColor\" stroke-width=\"1.8\" stroke-linecap=\"round\" "
      "stroke-linejoin=\"round\"><rect x=\"4.5\" y=\"5.5\" width=\"15\" height=\"14\" "
      "rx=\"2\"/><path d=\"M4.5 10h15M9 3.5v4M15 3.5v4\"/></svg>";
  const std::string card = "<section class=\"vorel-invite vorel-invite-reply\">" + icon +
                           "<span><b>Ada Lovelace accepted</b>: \"See you there\"</span><span "
                           "class=\"vorel-invite-about\">Weekly sync · Thu 17 Dec</span></section>";
  view->resize(820, 360);
  showAndWait(thread(8,
                     document(message(801, "Ada Lovelace", "Accepted: Weekly sync", "17 Dec, 09:02",
                                      card + "<p>See you there.</p>", true)),
                     0));
  const auto boxes = js("[...document.querySelectorAll('.vorel-invite-reply > *')].map((e) => {"
                        " const r = e.getBoundingClientRect(); return [r.left, r.right, r.top,"
                        " r.bottom]; })")
                         .toList();
  ASSERT_EQ(boxes.size(), 3);
  const auto box = [&](int i, int edge) { return boxes[i].toList()[edge].toDouble(); };
  for (int i = 1; i < 3; ++i) {
    EXPECT_GE(box(i, 0) - box(i - 1, 1), 6) << "element " << i;
    EXPECT_LT(box(i, 2), box(i - 1, 3)) << "element " << i << " on the same line";
  }
  QTest::qWait(200);
  ASSERT_TRUE(testing::writeScreenshot(*view, "reader-reply-card-light"));
  reloadAndWait([&] { theme->setSystemMode(app::ThemeMode::dark); });
  QTest::qWait(200);
  ASSERT_TRUE(testing::writeScreenshot(*view, "reader-reply-card-dark"));
}

// An invitation card as the core writes it: the answer buttons, and under them the options.
std::string answerCard(int64_t id) {
  const std::string m = std::to_string(id);
  std::string answers;
  for (const char* a : {"accept", "maybe", "decline"})
    answers += "<a class=\"vorel-rsvp-" + std::string(a) + "\" href=\"x-rsvp:" + m + "/" + a +
               "\" data-answer=\"" + a + "\" data-label=\"" + a + "\" data-done=\"" + a +
               "\"><span>" + a + "</span></a>";
  return "<section class=\"vorel-invite\" data-rsvp=\"" + m +
         "\"><div class=\"vorel-invite-head\"><span class=\"vorel-invite-label\">Invitation</span>"
         "<a class=\"vorel-add\" id=\"add" +
         m + "\" href=\"x-rsvp:" + m +
         "/add\">Add to calendar</a></div><div class=\"vorel-invite-title\">Weekly sync " + m +
         "</div><div class=\"vorel-invite-when\">Tuesdays, 15:00–15:30</div>"
         "<div class=\"vorel-invite-actions\"><span class=\"vorel-rsvp\" role=\"group\">" +
         answers +
         "</span></div><div class=\"vorel-rsvp-options\"><a class=\"vorel-rsvp-note\" id=\"note" +
         m + "\" href=\"x-rsvp:" + m +
         "/note\">Add a note</a><a class=\"vorel-rsvp-propose\" href=\"x-rsvp:" + m +
         "/propose\">Propose new time<kbd>P</kbd></a><a class=\"vorel-rsvp-scope\" href=\"x-rsvp:" +
         m + "/scope\"><span>Whole series</span></a></div></section>";
}

client::InvitationInfo answerable(int64_t id) {
  client::InvitationInfo card;
  card.messageId = id;
  card.expanded = true;
  card.organizer = "Grace Hopper";
  card.occurrenceDay = "Tue 5 Jan 2027";
  card.newTime = client::TimeSlot{1'800'021'600, 1'800'023'400};
  return card;
}

// The keyboard's propose command and a card's Add to calendar act on their own card: after 10's
// note was opened and closed, propose goes to 11, the card shown; Add on card 20, which holds
// nothing to answer, adds 20's meeting.
TEST_F(ReaderWeb, ProposeAndAddToCalendarActOnTheirOwnCard) {
  std::string body;
  for (const int64_t id : {10, 11, 20}) {
    std::string m = message(id, "Grace Hopper", "Invitation", "17 Dec, 10:02", "<p>Hi.</p>", true);
    m.insert(m.find("</summary>") + 10, answerCard(id));
    body += m;
  }
  auto t = thread(17, document(body));
  t.invitations = {answerable(10), answerable(11)};
  core->threads[17] = t;
  model().reader().open(17);
  ASSERT_TRUE(waitFor([&] { return model().reader().openThread.get().has_value(); }));
  showAndWait(*model().reader().openThread.get());
  QApplication::setActiveWindow(view.get());

  click("note10");
  ASSERT_TRUE(waitFor([&] { return view->popover() != nullptr; })) << "no note panel";
  EXPECT_EQ(model().invitations().rsvpMessage.get(), 10);
  model().invitations().rsvpPanel.set(std::nullopt);
  time.runUntilIdle();

  model().run(app::Command::propose);
  ASSERT_TRUE(waitFor([&] {
    const auto& panel = model().invitations().rsvpPanel.get();
    return panel && panel->kind == app::RsvpPanel::Kind::propose && view->popover();
  })) << "no proposal panel";
  EXPECT_EQ(model().invitations().rsvpMessage.get(), 11);
  model().invitations().findTime.set(std::nullopt);
  time.runUntilIdle();
  auto* panel = static_cast<RsvpPopover*>(view->popover());
  ASSERT_TRUE(panel->startField());
  QTest::keyClick(panel->startField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !core->proposed.empty(); }));
  EXPECT_EQ(core->proposed.front().first, 11);

  js("document.getElementById('add20').scrollIntoView()");
  click("add20");
  ASSERT_TRUE(waitFor([&] {
    const auto& open = model().invitations().rsvpPanel.get();
    return open && open->kind == app::RsvpPanel::Kind::calendars && view->popover();
  })) << "no calendars";
  EXPECT_EQ(model().invitations().rsvpMessage.get(), 20);
  QTest::keyClick(view->popover(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !core->added.empty(); }));
  EXPECT_EQ(core->added.front(), (std::pair<int64_t, std::optional<int64_t>>{20, 2}));
}

// An open panel follows its link as the page scrolls, and wherever it goes, above the links or
// under them, it covers neither the card's answer buttons nor its links; with its link out of
// the page it is out of sight, and back with it. Shot in light and dark.
TEST_F(ReaderWeb, AnOpenPanelFollowsThePageAndNeverCoversTheAnswers) {
  std::string m = message(31, "Grace Hopper", "Invitation", "17 Dec, 10:02",
                          "<p style=\"height:1400px\">The agenda follows.</p>", true);
  m.insert(m.find("</summary>") + 10, "<div style=\"height:300px\"></div>" + answerCard(31));
  auto t = thread(18, document(m));
  t.invitations = {answerable(31)};
  core->threads[18] = t;
  model().reader().open(18);
  ASSERT_TRUE(waitFor([&] { return model().reader().openThread.get().has_value(); }));
  view->resize(760, 640);
  showAndWait(*model().reader().openThread.get());
  const auto box = [&](const QString& selector) {
    const auto r = js("((r) => [r.left, r.top, r.width, r.height])(document.querySelector('" +
                      selector + "').getBoundingClientRect())")
                       .toList();
    EXPECT_EQ(r.size(), 4) << selector.toStdString();
    if (r.size() != 4) return QRect();
    const QPoint page = view->webView()->mapTo(view.get(), QPoint(0, 0));
    return QRectF(r[0].toDouble(), r[1].toDouble(), r[2].toDouble(), r[3].toDouble())
        .translated(page)
        .toAlignedRect();
  };
  const auto drawn = [&] {
    auto* panel = static_cast<RsvpPopover*>(view->popover());
    const int room = (panel->width() - panel->panelWidth()) / 2;
    return panel->geometry().adjusted(room, room, -room, -room);
  };
  // Scrolls the page to `y` and waits until the panel has followed the link there: out of sight
  // with it, or beside it.
  const auto scrollTo = [&](int y) {
    js(QString("window.scrollTo(0, %1)").arg(y));
    EXPECT_TRUE(waitFor([&] {
      if (!view->popover()->isVisible())
        return box(".vorel-rsvp-options").bottom() <
               view->webView()->mapTo(view.get(), QPoint(0, 0)).y();
      const QRect d = drawn();
      return std::abs(d.top() - box(".vorel-rsvp-options").bottom()) <= 14 ||
             std::abs(d.bottom() - box(".vorel-invite-actions").top()) <= 14;
    })) << "the panel stayed behind at "
        << y;
  };
  for (const auto mode : {app::ThemeMode::light, app::ThemeMode::dark}) {
    SCOPED_TRACE(mode == app::ThemeMode::light ? "light" : "dark");
    if (mode == app::ThemeMode::dark)
      reloadAndWait([&] { theme->setSystemMode(app::ThemeMode::dark); });
    js("window.scrollTo(0, 0)");
    click(".vorel-rsvp-note");
    ASSERT_TRUE(waitFor([&] { return view->popover() != nullptr; })) << "no note panel";
    QTest::qWait(300);
    time.runUntilIdle();
    // At the top the card sits low in the reader: the panel goes above its answers.
    const QRect answers = box(".vorel-invite-actions");
    EXPECT_LE(drawn().bottom(), answers.top()) << "the panel covers the answer buttons";
    EXPECT_GE(drawn().bottom(), answers.top() - 14);
    const QString shade = mode == app::ThemeMode::light ? "light" : "dark";
    ASSERT_TRUE(testing::writeScreenshot(*view, "reader-panel-above-answers-" + shade));
    // Scrolled, the card rises and the panel goes with it, under the links once it fits there.
    for (const int y : {120, 260, 380}) {
      scrollTo(y);
      const QRect a = box(".vorel-invite-actions");
      const QRect l = box(".vorel-rsvp-options");
      EXPECT_LT(a.top(), answers.top()) << y;
      const QRect d = drawn();
      EXPECT_FALSE(d.intersects(a)) << y;
      EXPECT_FALSE(d.intersects(l)) << y;
      const bool under = d.top() >= l.bottom() && d.top() <= l.bottom() + 14;
      const bool over = d.bottom() <= a.top() && d.bottom() >= a.top() - 14;
      EXPECT_TRUE(under || over) << y << ": panel " << d.top() << "–" << d.bottom()
                                 << ", answers from " << a.top() << ", links to " << l.bottom();
      EXPECT_TRUE(view->popover()->isVisible()) << y;
    }
    ASSERT_TRUE(testing::writeScreenshot(*view, "reader-panel-scrolled-" + shade));
    // The link scrolled out of the page: so is the panel, until the link comes back.
    scrollTo(1200);
    EXPECT_FALSE(view->popover()->isVisible());
    scrollTo(200);
    EXPECT_TRUE(view->popover()->isVisible());
    model().invitations().rsvpPanel.set(std::nullopt);
    time.runUntilIdle();
  }
}

// Answered for one date, the card keeps reading "Only" that date: its scope does not snap back
// to the whole series beside the answer.
TEST_F(ReaderWeb, AnAnswerForOneDateKeepsTheCardsScopeOnThatDate) {
  std::string m = message(41, "Grace Hopper", "Invitation", "17 Dec, 10:02", "<p>Hi.</p>", true);
  m.insert(m.find("</summary>") + 10, answerCard(41));
  auto t = thread(19, document(m));
  t.invitations = {answerable(41)};
  core->threads[19] = t;
  model().reader().open(19);
  ASSERT_TRUE(waitFor([&] { return model().reader().openThread.get().has_value(); }));
  showAndWait(*model().reader().openThread.get());
  const QString scope = "document.querySelector('.vorel-rsvp-scope').textContent";
  click(".vorel-rsvp-scope");
  ASSERT_TRUE(waitFor([&] { return view->popover() != nullptr; })) << "no scope panel";
  QTest::keyClick(view->popover(), Qt::Key_Down);
  QTest::keyClick(view->popover(), Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return js(scope).toString() == "Only Tue 5 Jan 2027"; }));
  // Read again, the card holds the date's answer while the series stays unanswered.
  core->threads[19].invitations[0].answer = client::EventResponse::accepted;
  click(".vorel-rsvp-accept");
  ASSERT_TRUE(waitFor(
      [&] { return !core->answered.empty() && !model().invitations().pendingAnswer.get(); }));
  EXPECT_TRUE(core->answered.front().second.occurrenceOnly);
  // Once the answer is in and the card was read again.
  js("0");
  EXPECT_EQ(js(scope).toString(), "Only Tue 5 Jan 2027");
  EXPECT_TRUE(model().invitations().answerChoices.get().occurrenceOnly);
  const QString chosen =
      "Array.from(document.querySelectorAll('.vorel-rsvp .vorel-chosen'))"
      ".map(a => a.dataset.answer).join()";
  ASSERT_TRUE(waitFor([&] { return js(chosen).toString() == "accept"; }));
  // The whole series is not the date: nothing of it is answered.
  click(".vorel-rsvp-scope");
  ASSERT_TRUE(waitFor([&] { return view->popover() != nullptr; })) << "no scope panel";
  QTest::keyClick(view->popover(), Qt::Key_Up);
  QTest::keyClick(view->popover(), Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return js(scope).toString() == "Whole series"; }));
  EXPECT_EQ(js(chosen).toString(), "");
}

}  // namespace
}  // namespace vorel::views
