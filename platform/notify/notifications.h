// The desktop's notification banners, as their callers see them: post a banner under an id of
// the caller's own, take it away, and hear what the user did with it. The desktop's own numbers
// never leave the implementation. Everything here runs on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorel::platform {

// A button on a banner. The id "default" is the click on the banner itself and gets no button.
struct NotificationAction {
  std::string id;
  std::string title;
};

struct Notification {
  // The caller's id; posting an id whose banner is still shown replaces that banner.
  std::string id;
  std::string title;
  // Plain text: an implementation whose desktop reads markup escapes it.
  std::string body;
  // Offered only where the desktop shows actions; elsewhere the banner has none and a click
  // reports nothing.
  std::vector<NotificationAction> actions;
  // The kind of event, in the desktop's words ("email.arrived"); may be empty.
  std::string category;
  // The sound theme's name of the sound it plays ("message-new-email"); empty: silent.
  std::string sound;
};

// The user clicked a banner ("default") or one of its buttons.
struct NotificationResponse {
  std::string id;
  std::string action;
};

class Notifications {
 public:
  virtual ~Notifications() = default;

  // Shows a banner at once; returns without waiting for the desktop.
  virtual void post(const Notification& notification) = 0;
  // Takes the banner with this id away, if it is still shown.
  virtual void close(const std::string& id) = 0;

  // Called on the main thread for responses to banners this object posted; responses to any
  // other banner never arrive here.
  std::function<void(const NotificationResponse&)> onResponse;
};

}  // namespace vorel::platform
