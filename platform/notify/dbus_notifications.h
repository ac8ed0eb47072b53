// Banners through the desktop's notification server, org.freedesktop.Notifications on the
// session bus. Every call is asynchronous with a deadline, so a server that is missing, slow or
// wrong never holds up the main thread; what goes wrong is logged, one line per kind of trouble.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/notify/notifications.h"

class QDBusMessage;
class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

namespace vorel::platform {

class DBusNotifications final : public QObject, public Notifications {
  Q_OBJECT

 public:
  struct Options {
    // How long a call may go unanswered before it counts as failed.
    std::chrono::milliseconds timeout{5000};
    // Where trouble is told; standard error when empty.
    std::function<void(const std::string& line)> log;
    // The application name the server shows.
    std::string appName = "Vorel";
  };

  // On the user's session bus; without one, every post is dropped after one log line.
  static std::unique_ptr<DBusNotifications> session(Options options);
  DBusNotifications(QDBusConnection connection, Options options);
  ~DBusNotifications() override;

  void post(const Notification& notification) override;
  void close(const std::string& id) override;

  // Whether the server's answer to GetCapabilities listed this capability; false until it has
  // answered.
  bool capable(const char* capability) const;
  // Whether the server has said it shows the banner with this id (and not that it closed it).
  bool shows(const std::string& id) const { return serverIdOf_.count(id) != 0; }

  // The most banners remembered (past it the oldest is forgotten, as a server that never says
  // a banner closed would otherwise grow the map), and the most posts held while the server's
  // capabilities are asked for (past it the oldest is dropped).
  static constexpr size_t kMaxShown = 256;
  static constexpr size_t kMaxQueued = 32;
  // The most banners on their way to the server at once; a server that falls behind further
  // misses banners rather than have them pile up.
  static constexpr size_t kMaxInFlight = 32;

 private Q_SLOTS:
  void actionInvoked(const QDBusMessage& message);
  void notificationClosed(const QDBusMessage& message);

 private:
  void askCapabilities();
  void send(const Notification& notification);
  void sent(const std::string& id, uint64_t generation, QDBusPendingCallWatcher* call);
  void forget(uint32_t serverId);
  void closeOnServer(uint32_t serverId);
  void serverChanged();
  // Logs a line unless the last line was of the same kind; a success clears the kind.
  void warn(const std::string& kind, const std::string& line);

  QDBusConnection bus_;
  Options options_;
  QDBusServiceWatcher* watcher_ = nullptr;

  enum class Capabilities { unknown, asking, known };
  Capabilities state_ = Capabilities::unknown;
  QStringList capabilities_;
  std::deque<Notification> queued_;

  // The server's ids of banners shown, both ways, in the order they were posted.
  std::map<uint32_t, std::string> idOf_;
  std::map<std::string, uint32_t> serverIdOf_;
  std::deque<uint32_t> order_;
  // The newest post of each id whose answer has not come; an older answer closes its banner.
  std::map<std::string, uint64_t> pending_;
  uint64_t generation_ = 0;
  size_t inFlight_ = 0;
  // Changes when the server goes or another takes its name, so late answers from the old one
  // are dropped.
  uint64_t epoch_ = 0;
  std::string lastWarning_;
};

}  // namespace vorel::platform
