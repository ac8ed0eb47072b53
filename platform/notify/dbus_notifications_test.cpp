// Banners over D-Bus against tests/peers/servers/notifications-standin, a stand-in notification
// server on a private bus: what a banner carries for servers of different capabilities, clicks and
// buttons coming back, and servers that are missing, stall or answer nonsense. The last suite
// runs the app model's new-mail event through the notifier to the server and back.
#include "platform/notify/dbus_notifications.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/notifier.h"
#include "app/state/testing/app_fixture.h"
#include "app/views/testing/spin.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/private_bus.h"
#include "tests/support/peers/standin.h"
#include "tests/support/temp_dir.h"

namespace vorel::platform {
namespace {

using nlohmann::json;
using vorel::testing::StandIn;
using vorel::testing::write_file;

using vorel::testing::spinUntil;

// A private message bus with no services to start, and the stand-in server on it when asked.
class PrivateDesktop {
 public:
  PrivateDesktop() = default;
  PrivateDesktop(const PrivateDesktop&) = delete;
  ~PrivateDesktop() {
    control_.reset();
    server_.reset();
  }

  // Empty when the bus runs, else why not.
  std::string startBus() { return bus_.start(); }

  // The stand-in with this configuration (capabilities, modes); empty when it owns the name.
  std::string startServer(json config) {
    server_ = std::make_unique<StandIn>();
    config["bus"] = bus_.address();
    write_file(server_->dir / "config.json", config.dump());
    return server_->start("notifications-standin");
  }

  QDBusConnection connect() { return bus_.connect(); }

  // Every call the server has had so far.
  json calls() {
    return json::parse(control("Calls", {}).arguments().value(0).toString().toStdString());
  }
  json notifyCalls() {
    json out = json::array();
    for (const auto& c : calls()) {
      if (c["method"] == "Notify") out.push_back(c["args"]);
    }
    return out;
  }
  // The server says the user clicked (`action` "default") or pressed a button, or closed one.
  void invoke(uint32_t id, const QString& action) { control("Invoke", {id, action}); }
  void closed(uint32_t id) { control("Close", {id, 2u}); }

 private:
  QDBusMessage control(const char* method, const QVariantList& arguments) {
    if (!control_) control_ = std::make_unique<QDBusConnection>(connect());
    auto message = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                  "/org/freedesktop/Notifications",
                                                  "org.vorel.StandIn", method);
    message.setArguments(arguments);
    return control_->call(message, QDBus::Block, 10'000);
  }

  vorel::testing::PrivateBus bus_;
  std::unique_ptr<StandIn> server_;
  std::unique_ptr<QDBusConnection> control_;
};

class NotifyDBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = desktop.startBus(); !why.empty()) VOREL_PEER_MISSING(why);
  }
  void startServer(json config) {
    if (auto why = desktop.startServer(std::move(config)); !why.empty()) VOREL_PEER_MISSING(why);
  }
  DBusNotifications& center(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    DBusNotifications::Options options;
    options.timeout = timeout;
    options.log = [this](const std::string& line) { logged.push_back(line); };
    notifications = std::make_unique<DBusNotifications>(desktop.connect(), options);
    notifications->onResponse = [this](const NotificationResponse& r) {
      responses.push_back(r.id + " " + r.action);
    };
    return *notifications;
  }
  static Notification banner(std::string id, std::string title = "Ann & Bob <ab@example.com>",
                             std::string body = "<b>Lunch</b> & \"more\"") {
    return Notification{std::move(id),   std::move(title),
                        std::move(body), {{"default", "Open"}, {"archive", "Archive"}},
                        "email.arrived", "message-new-email"};
  }
  bool loggedWith(const std::string& words) const {
    for (const auto& line : logged) {
      if (line.find(words) != std::string::npos) return true;
    }
    return false;
  }

  PrivateDesktop desktop;
  std::unique_ptr<DBusNotifications> notifications;
  std::vector<std::string> logged;
  std::vector<std::string> responses;
};

TEST_F(NotifyDBus, BannersCarryWhatTheServerCanShow) {
  struct Case {
    const char* name;
    json capabilities;
    const char* caps;
    json actions;
    std::string body;
  };
  const Case cases[] = {
      {"actions and markup",
       {"actions", "body", "body-markup"},
       "normal",
       {"default", "Open", "archive", "Archive"},
       "&lt;b&gt;Lunch&lt;/b&gt; &amp; &quot;more&quot;"},
      {"plain, no actions", {"body"}, "normal", json::array(), "<b>Lunch</b> & \"more\""},
      {"capabilities that are not a list",
       {"actions"},
       "garbage",
       json::array(),
       "<b>Lunch</b> & \"more\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startServer({{"capabilities", c.capabilities}, {"caps", c.caps}}));
    if (IsSkipped()) return;
    auto& notify = center();
    notify.post(banner("thread-7"));
    ASSERT_TRUE(spinUntil([&] { return notify.shows("thread-7"); }));
    const auto calls = desktop.notifyCalls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& args = calls[0];
    EXPECT_EQ(args[0], "Vorel");
    EXPECT_EQ(args[1], 0);
    // The title is never markup, so it goes as it is.
    EXPECT_EQ(args[3], "Ann & Bob <ab@example.com>");
    EXPECT_EQ(args[4], c.body);
    EXPECT_EQ(args[5], c.actions);
    EXPECT_EQ(args[6]["category"], "email.arrived");
    EXPECT_EQ(args[6]["sound-name"], "message-new-email");
    EXPECT_EQ(loggedWith("not a list of names"), std::string(c.caps) == "garbage");
    notifications.reset();
  }
}

TEST_F(NotifyDBus, OnlyOurOwnBannersAnswer) {
  for (const char* mode : {"normal", "huge"}) {
    SCOPED_TRACE(mode);
    ASSERT_NO_FATAL_FAILURE(startServer({{"capabilities", {"actions", "body"}}, {"notify", mode}}));
    if (IsSkipped()) return;
    responses.clear();
    auto& notify = center();
    notify.post(banner("thread-1"));
    notify.post(banner("thread-2"));
    ASSERT_TRUE(spinUntil([&] { return notify.shows("thread-1") && notify.shows("thread-2"); }));
    const uint32_t first = std::string(mode) == "huge" ? 4294967295u : 1u;
    const uint32_t second = std::string(mode) == "huge" ? 4294967294u : 2u;

    // Another client on the bus says the user clicked: not the server, so nothing happens.
    auto other = desktop.connect();
    auto forged = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", "ActionInvoked");
    forged << first << QString("archive");
    ASSERT_TRUE(other.send(forged));
    desktop.invoke(first + 1000, "default");  // some other program's banner
    desktop.invoke(first, "default");
    desktop.closed(second);
    desktop.invoke(second, "archive");  // gone: its number may be anyone's now
    desktop.invoke(first, "archive");
    ASSERT_TRUE(spinUntil([&] { return responses.size() >= 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(responses, (std::vector<std::string>{"thread-1 default", "thread-1 archive"}));

    // Posting the same id again replaces the banner shown; closing takes it away.
    notify.post(banner("thread-1", "Ann", "Again"));
    ASSERT_TRUE(spinUntil([&] { return desktop.notifyCalls().size() == 3; }));
    EXPECT_EQ(desktop.notifyCalls()[2][1], first);
    notify.close("thread-1");
    EXPECT_FALSE(notify.shows("thread-1"));
    ASSERT_TRUE(spinUntil([&] {
      for (const auto& c : desktop.calls()) {
        if (c["method"] == "CloseNotification" && c["args"][0] == first) return true;
      }
      return false;
    }));
    notifications.reset();
  }
}

TEST_F(NotifyDBus, NoServerOnTheBus) {
  auto& notify = center();
  notify.post(banner("thread-1"));
  notify.post(banner("thread-2"));
  ASSERT_TRUE(spinUntil([&] { return !logged.empty(); }));
  notify.post(banner("thread-3"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(loggedWith("no notification server on the session bus")) << logged.front();
  // One line for the trouble, not one per banner.
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(NotifyDBus, NoBusAtAll) {
  DBusNotifications::Options options;
  options.log = [this](const std::string& line) { logged.push_back(line); };
  DBusNotifications notify(
      QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/vorel-bus"),
                                    QStringLiteral("vorel-nowhere")),
      options);
  notify.post(banner("thread-1"));
  notify.close("thread-1");
  EXPECT_TRUE(loggedWith("no session bus"));
  QDBusConnection::disconnectFromBus(QStringLiteral("vorel-nowhere"));
}

TEST_F(NotifyDBus, ImpoliteServers) {
  struct Case {
    const char* name;
    json config;
    const char* logs;
  };
  const Case cases[] = {
      {"stalls on Notify", {{"notify", "stall"}}, "did not take a banner within 300 ms"},
      {"stalls on GetCapabilities",
       {{"caps", "stall"}},
       "did not say what it can show within 300 ms"},
      {"answers a string", {{"notify", "garbage"}}, "something other than its id (s)"},
      {"answers 0", {{"notify", "zero"}}, "something other than its id (u)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json config = c.config;
    config["capabilities"] = {"actions", "body"};
    ASSERT_NO_FATAL_FAILURE(startServer(config));
    if (IsSkipped()) return;
    logged.clear();
    responses.clear();
    auto& notify = center(std::chrono::milliseconds(300));
    notify.post(banner("thread-1"));
    // post returned at once; the main thread goes on while the server holds the call.
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    ASSERT_TRUE(spinUntil([&] { return ran; }));
    ASSERT_TRUE(spinUntil([&] { return loggedWith(c.logs); }));
    EXPECT_EQ(logged.size(), 1u) << logged.back();
    EXPECT_FALSE(notify.shows("thread-1"));
    // Whatever the server answered, no number of its maps to our banner.
    desktop.invoke(0, "default");
    desktop.invoke(1, "default");
    QCoreApplication::processEvents();
    EXPECT_TRUE(responses.empty());
    notifications.reset();
  }
}

TEST_F(NotifyDBus, StalledServerMissesBannersPastABound) {
  ASSERT_NO_FATAL_FAILURE(startServer({{"capabilities", {"body"}}, {"notify", "stall"}}));
  if (IsSkipped()) return;
  auto& notify = center(std::chrono::milliseconds(300));
  // The first banner waits for the server's capabilities, the rest go at once.
  notify.post(banner("thread-0"));
  ASSERT_TRUE(spinUntil([&] { return desktop.notifyCalls().size() == 1; }));
  const size_t posts = DBusNotifications::kMaxInFlight + 8;
  for (size_t i = 1; i < posts; ++i) notify.post(banner("thread-" + std::to_string(i)));
  ASSERT_TRUE(spinUntil([&] { return loggedWith("did not take a banner"); }));
  EXPECT_TRUE(loggedWith("banners behind; newer banners are dropped"));
  EXPECT_EQ(desktop.notifyCalls().size(), DBusNotifications::kMaxInFlight);
  // Once the calls have timed out, banners go again.
  notify.post(banner("thread-again"));
  ASSERT_TRUE(spinUntil(
      [&] { return desktop.notifyCalls().size() == DBusNotifications::kMaxInFlight + 1; }));
}

TEST_F(NotifyDBus, AnotherServerStartsAfresh) {
  ASSERT_NO_FATAL_FAILURE(startServer({{"capabilities", {"body"}}}));
  if (IsSkipped()) return;
  auto& notify = center();
  notify.post(banner("thread-1"));
  ASSERT_TRUE(spinUntil([&] { return notify.shows("thread-1"); }));
  EXPECT_EQ(desktop.notifyCalls()[0][5], json::array());

  // The desktop's server is replaced by one that shows actions: its capabilities are asked
  // again, and the old server's numbers mean nothing to it.
  ASSERT_NO_FATAL_FAILURE(startServer({{"capabilities", {"actions", "body"}}}));
  ASSERT_TRUE(spinUntil([&] { return !notify.shows("thread-1"); }));
  notify.post(banner("thread-1"));
  ASSERT_TRUE(spinUntil([&] { return notify.shows("thread-1"); }));
  const auto calls = desktop.notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1], 0);
  EXPECT_EQ(calls[0][5], json({"default", "Open", "archive", "Archive"}));
  desktop.invoke(1, "archive");
  ASSERT_TRUE(spinUntil([&] { return !responses.empty(); }));
  EXPECT_EQ(responses, std::vector<std::string>{"thread-1 archive"});
  EXPECT_TRUE(logged.empty()) << logged.front();
}

// The app model's new-mail event, through the notifier and the bus to the server, and the
// user's answers back to the model.
struct BannerMailCore : app::testing::QuietCore {
  std::vector<std::pair<client::ThreadAction, std::vector<int64_t>>> performed;
  std::vector<int64_t> opened;
  std::vector<int64_t> perform(client::ThreadAction action, std::vector<int64_t> ids,
                               client::ListContext) override {
    performed.emplace_back(std::move(action), std::move(ids));
    return {7};
  }
  void openThread(int64_t threadId, std::string, int32_t,
                  std::function<void(client::Outcome<client::ThreadView>)> done) override {
    opened.push_back(threadId);
    client::ThreadView view;
    view.threadId = threadId;
    done(view);
  }
};

class NotifyMailBanners : public app::testing::AppFixture {
 protected:
  // Starts the bus, the server with these capabilities, and the model with the notifier.
  void begin(json capabilities) {
    if (auto why = desktop.startBus(); !why.empty()) VOREL_PEER_MISSING(why);
    if (auto why = desktop.startServer({{"capabilities", std::move(capabilities)}}); !why.empty()) {
      VOREL_PEER_MISSING(why);
    }
    DBusNotifications::Options options;
    options.log = [](const std::string& line) { ADD_FAILURE() << line; };
    center = std::make_unique<DBusNotifications>(desktop.connect(), options);
    notifier = std::make_unique<app::Notifier>(*center);
    core = &start(std::make_shared<BannerMailCore>());
    notifier->attach(model());
  }
  app::AppEnvironment environment() override {
    auto env = AppFixture::environment();
    env.notify = [this](int64_t thread, const std::string& title, const std::string& body) {
      notifier->post(thread, title, body);
    };
    return env;
  }
  void TearDown() override {
    model_.reset();
    notifier.reset();
    center.reset();
  }
  void newMail(int64_t thread, std::string from, std::string subject) {
    core->listener->onEvent(client::CoreEvent{
        client::CoreEvent::NewMail{1, thread, std::move(from), std::move(subject), false}});
    time.runUntilIdle();
  }
  // Runs Qt's loop and the model's until `done`.
  bool settle(const std::function<bool()>& done) {
    return spinUntil([&] {
      time.runUntilIdle();
      return done();
    });
  }

  PrivateDesktop desktop;
  std::unique_ptr<DBusNotifications> center;
  std::unique_ptr<app::Notifier> notifier;
  BannerMailCore* core = nullptr;
};

TEST_F(NotifyMailBanners, NewMailBannerOpensItsConversation) {
  ASSERT_NO_FATAL_FAILURE(begin({"actions", "body"}));
  if (IsSkipped()) return;
  newMail(42, "Ann Example", "Lunch on Thursday?");
  ASSERT_TRUE(settle([&] { return center->shows("thread-42"); }));
  auto calls = desktop.notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][3], "Ann Example");
  EXPECT_EQ(calls[0][4], "Lunch on Thursday?");
  // A mail banner has no buttons, only its click.
  EXPECT_EQ(calls[0][5], json({"default", "Open"}));

  desktop.invoke(1, "default");
  ASSERT_TRUE(settle([&] { return model().list().selectedThreadID.get() == 42; }));
  EXPECT_EQ(core->opened, std::vector<int64_t>{42});

  // Whatever a server answers for a mail banner opens it; nothing is acted on.
  newMail(43, "Bo", "Invoice");
  ASSERT_TRUE(settle([&] { return center->shows("thread-43"); }));
  desktop.invoke(2, "archive");
  ASSERT_TRUE(settle([&] { return model().list().selectedThreadID.get() == 43; }));
  EXPECT_FALSE(std::ranges::any_of(core->performed, [](const auto& p) {
    return std::holds_alternative<client::ThreadAction::Archive>(p.first.value);
  }));
}

TEST_F(NotifyMailBanners, ServerWithoutActionsGetsNone) {
  ASSERT_NO_FATAL_FAILURE(begin({"body", "body-markup"}));
  if (IsSkipped()) return;
  newMail(5, "Eve <eve@example.com>", "<i>1 < 2</i>");
  ASSERT_TRUE(settle([&] { return center->shows("thread-5"); }));
  const auto calls = desktop.notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][3], "Eve <eve@example.com>");
  EXPECT_EQ(calls[0][4], "&lt;i&gt;1 &lt; 2&lt;/i&gt;");
  EXPECT_EQ(calls[0][5], json::array());
}

}  // namespace
}  // namespace vorel::platform
