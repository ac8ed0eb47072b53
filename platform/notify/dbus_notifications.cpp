#include "platform/notify/dbus_notifications.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QVariantMap>

#include <cstdio>
#include <optional>
#include <utility>

namespace vorel::platform {
namespace {

// The bus errors that mean no server owns the name, and those that mean it did not answer in time.
bool noServer(const QString& error) {
  return error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
         error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}
bool noAnswer(const QString& error) {
  return error == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
         error == QLatin1String("org.freedesktop.DBus.Error.Timeout");
}

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString qs(const std::string& text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QDBusMessage call(const char* method) {
  return QDBusMessage::createMethodCall(kService, kPath, kInterface, QString::fromLatin1(method));
}

// The server's own id in a message's first argument, if that is what it holds.
std::optional<uint32_t> serverId(const QDBusMessage& message) {
  const auto arguments = message.arguments();
  if (arguments.isEmpty() || arguments[0].metaType().id() != QMetaType::UInt) return std::nullopt;
  return arguments[0].toUInt();
}

}  // namespace

std::unique_ptr<DBusNotifications> DBusNotifications::session(Options options) {
  return std::make_unique<DBusNotifications>(QDBusConnection::sessionBus(), std::move(options));
}

DBusNotifications::DBusNotifications(QDBusConnection connection, Options options)
    : bus_(std::move(connection)), options_(std::move(options)) {
  if (!bus_.isConnected()) return;
  // Naming the service makes the bus deliver only what its current owner says: another
  // client cannot click our banners.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(actionInvoked(QDBusMessage)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(notificationClosed(QDBusMessage)));
  watcher_ =
      new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { serverChanged(); });
}

DBusNotifications::~DBusNotifications() {
  if (!bus_.isConnected()) return;
  bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(actionInvoked(QDBusMessage)));
  bus_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(notificationClosed(QDBusMessage)));
}

bool DBusNotifications::capable(const char* capability) const {
  return state_ == Capabilities::known && capabilities_.contains(QString::fromLatin1(capability));
}

void DBusNotifications::post(const Notification& notification) {
  if (!bus_.isConnected()) {
    warn("no bus", "notifications: no session bus, so no banners are shown (" +
                       bus_.lastError().message().toStdString() + ")");
    return;
  }
  if (state_ == Capabilities::known) {
    send(notification);
    return;
  }
  // What a banner may carry depends on the server's answer, so posts wait for it.
  queued_.push_back(notification);
  if (queued_.size() > kMaxQueued) {
    queued_.pop_front();
    warn("queue full",
         "notifications: the notification server has not yet said what it can "
         "show; older banners are dropped");
  }
  if (state_ == Capabilities::unknown) askCapabilities();
}

void DBusNotifications::askCapabilities() {
  state_ = Capabilities::asking;
  auto* watcher = new QDBusPendingCallWatcher(
      bus_.asyncCall(call("GetCapabilities"), int(options_.timeout.count())), this);
  connect(
      watcher, &QDBusPendingCallWatcher::finished, this,
      [this, epoch = epoch_](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (epoch != epoch_) return;
        const QDBusMessage reply = w->reply();
        std::deque<Notification> waiting;
        waiting.swap(queued_);
        if (reply.type() == QDBusMessage::ErrorMessage) {
          // Ask again with the next post: a server may have started meanwhile.
          state_ = Capabilities::unknown;
          const auto error = reply.errorName();
          if (noServer(error)) {
            warn("no server",
                 "notifications: no notification server on the session bus (org.freedesktop."
                 "Notifications), so no banners are shown");
          } else if (noAnswer(error)) {
            warn("capabilities timeout",
                 "notifications: the notification server did not say what it "
                 "can show within " +
                     std::to_string(options_.timeout.count()) + " ms; banners are dropped");
          } else {
            warn("capabilities error",
                 "notifications: the notification server failed to say what it "
                 "can show: " +
                     reply.errorMessage().toStdString());
          }
          return;
        }
        state_ = Capabilities::known;
        capabilities_.clear();
        const auto arguments = reply.arguments();
        if (!arguments.isEmpty() && arguments[0].metaType().id() == QMetaType::QStringList) {
          capabilities_ = arguments[0].toStringList();
        } else {
          // A server that cannot say gets the plainest banners.
          warn("capabilities garbage",
               "notifications: the notification server's capabilities are not a list of names (" +
                   reply.signature().toStdString() + "); banners go as plain text without actions");
        }
        for (const auto& notification : waiting) send(notification);
      });
}

void DBusNotifications::send(const Notification& notification) {
  if (inFlight_ >= kMaxInFlight) {
    warn("behind", "notifications: the notification server is " + std::to_string(inFlight_) +
                       " banners behind; newer banners are dropped until it catches up");
    return;
  }
  const bool markup = capable("body-markup");
  QStringList actions;
  if (capable("actions")) {
    for (const auto& action : notification.actions) actions << qs(action.id) << qs(action.title);
  }
  QVariantMap hints;
  if (!notification.category.empty()) hints.insert("category", qs(notification.category));
  // A server without sounds passes the hint by.
  if (!notification.sound.empty()) hints.insert("sound-name", qs(notification.sound));

  uint32_t replaces = 0;
  if (const auto shown = serverIdOf_.find(notification.id); shown != serverIdOf_.end()) {
    replaces = shown->second;
  }
  QDBusMessage message = call("Notify");
  // The title is never markup; the body is only where the server reads it.
  message << qs(options_.appName) << replaces << QString() << qs(notification.title)
          << (markup ? qs(notification.body).toHtmlEscaped() : qs(notification.body)) << actions
          << hints << int32_t(-1);
  const uint64_t generation = ++generation_;
  pending_[notification.id] = generation;
  ++inFlight_;
  auto* watcher =
      new QDBusPendingCallWatcher(bus_.asyncCall(message, int(options_.timeout.count())), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, id = notification.id, generation, epoch = epoch_](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            --inFlight_;
            if (epoch == epoch_) sent(id, generation, w);
          });
}

void DBusNotifications::sent(const std::string& id, uint64_t generation,
                             QDBusPendingCallWatcher* call) {
  const bool newest = [&] {
    const auto it = pending_.find(id);
    if (it == pending_.end() || it->second != generation) return false;
    pending_.erase(it);
    return true;
  }();
  const QDBusMessage reply = call->reply();
  if (reply.type() == QDBusMessage::ErrorMessage) {
    const auto error = reply.errorName();
    if (noServer(error)) {
      warn("no server",
           "notifications: no notification server on the session bus (org.freedesktop."
           "Notifications), so no banners are shown");
    } else if (noAnswer(error)) {
      warn("notify timeout",
           "notifications: the notification server did not take a banner within " +
               std::to_string(options_.timeout.count()) + " ms");
    } else {
      warn("notify error", "notifications: the notification server refused a banner: " +
                               reply.errorMessage().toStdString());
    }
    return;
  }
  const auto shown = serverId(reply);
  // 0 is no banner at all in the server's numbering.
  if (!shown || *shown == 0 || reply.arguments().size() != 1) {
    warn("notify garbage",
         "notifications: the notification server answered a banner with something other than "
         "its id (" +
             reply.signature().toStdString() + ")");
    return;
  }
  if (!newest) {
    // Closed or posted again meanwhile: this banner is already out of date.
    const auto current = serverIdOf_.find(id);
    if (current == serverIdOf_.end() || current->second != *shown) closeOnServer(*shown);
    return;
  }
  lastWarning_.clear();
  if (const auto old = serverIdOf_.find(id); old != serverIdOf_.end() && old->second != *shown) {
    forget(old->second);
  }
  // A server that hands out one id twice moves it to the newer banner.
  if (const auto taken = idOf_.find(*shown); taken != idOf_.end()) forget(*shown);
  idOf_[*shown] = id;
  serverIdOf_[id] = *shown;
  order_.push_back(*shown);
  while (idOf_.size() > kMaxShown && !order_.empty()) {
    const uint32_t oldest = order_.front();
    order_.pop_front();
    if (idOf_.count(oldest)) forget(oldest);
  }
}

void DBusNotifications::close(const std::string& id) {
  // An answer still to come finds itself out of date and closes its banner then.
  pending_.erase(id);
  const auto shown = serverIdOf_.find(id);
  if (shown == serverIdOf_.end()) return;
  const uint32_t serverId = shown->second;
  forget(serverId);
  closeOnServer(serverId);
}

void DBusNotifications::closeOnServer(uint32_t serverId) {
  QDBusMessage message = call("CloseNotification");
  message << serverId;
  // Nothing waits for the answer; the watcher only bounds how long the call is kept.
  auto* watcher =
      new QDBusPendingCallWatcher(bus_.asyncCall(message, int(options_.timeout.count())), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
}

void DBusNotifications::forget(uint32_t serverId) {
  const auto it = idOf_.find(serverId);
  if (it == idOf_.end()) return;
  const auto other = serverIdOf_.find(it->second);
  if (other != serverIdOf_.end() && other->second == serverId) serverIdOf_.erase(other);
  idOf_.erase(it);
  // order_ keeps the number until it comes to the front; bound it like the maps.
  if (order_.size() > 2 * kMaxShown) {
    std::deque<uint32_t> live;
    for (const uint32_t id : order_) {
      if (idOf_.count(id)) live.push_back(id);
    }
    order_.swap(live);
  }
}

void DBusNotifications::actionInvoked(const QDBusMessage& message) {
  const auto arguments = message.arguments();
  const auto shown = serverId(message);
  if (!shown || arguments.size() != 2 || arguments[1].metaType().id() != QMetaType::QString) return;
  const auto it = idOf_.find(*shown);
  // Every client on the bus hears every click: only our own banners count.
  if (it == idOf_.end() || !onResponse) return;
  // A copy: the response may close or post banners, changing the maps.
  const NotificationResponse response{it->second, arguments[1].toString().toStdString()};
  onResponse(response);
}

void DBusNotifications::notificationClosed(const QDBusMessage& message) {
  if (const auto shown = serverId(message)) forget(*shown);
}

void DBusNotifications::serverChanged() {
  // Another server numbers banners afresh, and the old one's banners are gone with it.
  ++epoch_;
  state_ = Capabilities::unknown;
  capabilities_.clear();
  idOf_.clear();
  serverIdOf_.clear();
  order_.clear();
  pending_.clear();
  if (!queued_.empty()) askCapabilities();
}

void DBusNotifications::warn(const std::string& kind, const std::string& line) {
  if (kind == lastWarning_) return;
  lastWarning_ = kind;
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "vorel: %s\n", line.c_str());
  }
}

}  // namespace vorel::platform
