#include "platform/power/power_watch.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <iterator>

namespace vorel::platform {

namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// UPower, and power-profiles-daemon under its current name and the older one it still answers
// to (Debian 12 ships only the older).
constexpr PowerService kSources[] = {
    {"org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.UPower", "OnBattery"},
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles",
     "org.freedesktop.UPower.PowerProfiles", "ActiveProfile"},
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles",
     "ActiveProfile"},
};

}  // namespace

bool backgroundWorkAllowed(const PowerState& state) {
  return !state.onBattery && !state.powerSaver;
}

PowerWatch::PowerWatch(QDBusConnection bus, std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), timeoutMs_(static_cast<int>(timeout.count())) {}

PowerWatch::~PowerWatch() = default;

void PowerWatch::start(Tell tell) {
  tell_ = std::move(tell);
  if (started_) return;
  started_ = true;
  if (!bus_.isConnected()) {
    // No system bus at all: nothing to follow, and nothing says the machine is short of power.
    update();
    return;
  }
  for (const PowerService& source : kSources) {
    bus_.connect(source.service, source.path, kProperties, "PropertiesChanged", this,
                 SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    auto* watcher = new QDBusServiceWatcher(source.service, bus_,
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this, &source](const QString&, const QString&, const QString& owner) {
              if (owner.isEmpty()) {
                forget(source.interface);
                update();
              } else {
                read(source);
              }
            });
  }
  // The first answer waits for every first read, so a machine on battery is never told
  // "allowed" for the moment in between.
  pending_ = static_cast<int>(std::size(kSources));
  for (const PowerService& source : kSources) read(source);
}

void PowerWatch::read(const PowerService& source) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(source.service, source.path, kProperties, "Get");
  call << QString(source.interface) << QString(source.property);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, timeoutMs_), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, &source](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            QDBusPendingReply<QDBusVariant> reply = *done;
            // No such service, no answer in time or a wrong answer: as if the service were not
            // there.
            if (reply.isValid()) {
              apply(source.interface, source.property, reply.value().variant());
            } else {
              forget(source.interface);
            }
            if (pending_ > 0) {
              if (--pending_ == 0) update();
              return;
            }
            update();
          });
}

void PowerWatch::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                   const QStringList& invalidated) {
  for (const PowerService& source : kSources) {
    if (interface != source.interface) continue;
    if (auto value = changed.find(source.property); value != changed.end()) {
      apply(interface, source.property, *value);
    } else if (invalidated.contains(source.property)) {
      read(source);
      return;
    }
    // Every announcement is passed on, also one that does not move the answer.
    if (pending_ == 0) update();
    return;
  }
}

void PowerWatch::apply(const QString& interface, const QString& property, const QVariant& value) {
  if (property == "OnBattery") {
    state_.onBattery = value.typeId() == QMetaType::Bool && value.toBool();
    return;
  }
  saver_[interface] = value.typeId() == QMetaType::QString && value.toString() == "power-saver";
  state_.powerSaver = false;
  for (const auto& [name, saver] : saver_) state_.powerSaver = state_.powerSaver || saver;
}

void PowerWatch::forget(const QString& interface) {
  if (interface == "org.freedesktop.UPower") {
    state_.onBattery = false;
    return;
  }
  saver_.erase(interface);
  state_.powerSaver = false;
  for (const auto& [name, saver] : saver_) state_.powerSaver = state_.powerSaver || saver;
}

void PowerWatch::update() {
  if (!tell_) return;
  ++told_;
  tell_(allowed());
}

}  // namespace vorel::platform
