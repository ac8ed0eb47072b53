// The program's side of the desktop's banners: a banner for new mail and for replies that have
// not come, and what the user's click or button on one does. It knows nothing of the app model;
// it reports through hooks that the program fills in (attach() fills them from an AppModel).
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge-client/records.h"
#include "platform/notify/notifications.h"

namespace vorel::app {

class AppModel;

class Notifier {
 public:
  // Banner texts come from senders and subjects, that is from outside: they are cut to these
  // many characters, with an ellipsis.
  static constexpr size_t kMaxTitle = 80;
  static constexpr size_t kMaxBody = 200;

  explicit Notifier(platform::Notifications& center);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // A banner for a conversation: the title is the sender (or "No reply yet"), the body its
  // subject. A newer banner for the same conversation replaces one still shown, which keeps a
  // busy conversation to one banner.
  void post(int64_t threadID, const std::string& from, const std::string& subject);

  // Open this conversation (a click on its banner).
  std::function<void(int64_t threadID)> onOpen;
  // Calendar reminders (their open and join hooks, and scheduling) come with the reminder work;
  // their responses are dropped until then.

  // Fills the hooks from the model: a click opens the conversation (after `bringForward`, which
  // shows the window).
  void attach(AppModel& model, std::function<void()> bringForward = {});

  // The banner id of a conversation, and the conversation of a banner id ("thread-42").
  static std::string bannerID(int64_t threadID);
  static std::optional<int64_t> threadOf(std::string_view bannerID);
  // Outside text made fit for one line of a banner: valid UTF-8, no control or direction
  // characters, runs of white space as one space, at most `limit` characters.
  static std::string bannerText(std::string_view text, size_t limit);

 private:
  void respond(const platform::NotificationResponse& response);

  platform::Notifications& center_;
};

}  // namespace vorel::app
