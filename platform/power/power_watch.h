// Whether the machine can spare power for background work (AI sorting and summaries): not while it
// runs on battery (UPower's OnBattery) and not in the power-saver profile (power-profiles-daemon's
// ActiveProfile), both read over the D-Bus system bus and followed as they change. Linux offers no
// thermal state that would apply here, so heat does not count. A bus without these services means
// mains power and no saver; a service that does not answer is given up on after a bound, so
// nothing waits on it.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <map>

namespace vorel::platform {

// A service the watch reads one property of.
struct PowerService {
  const char* service;
  const char* path;
  const char* interface;
  const char* property;
};

struct PowerState {
  bool onBattery = false;
  bool powerSaver = false;
};

// The policy: background work only on mains power outside the power-saver profile.
bool backgroundWorkAllowed(const PowerState& state);

class PowerWatch : public QObject {
  Q_OBJECT

 public:
  using Tell = std::function<void(bool allowed)>;

  explicit PowerWatch(QDBusConnection bus = QDBusConnection::systemBus(),
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                      QObject* parent = nullptr);
  ~PowerWatch() override;

  // Starts following the bus. `tell` gets the answer once the first reads are in (or given up
  // on), then on every change the services announce, also when the answer stays the same.
  void start(Tell tell);

  PowerState state() const { return state_; }
  bool allowed() const { return backgroundWorkAllowed(state_); }
  // How many times `tell` was called.
  int told() const { return told_; }

 private Q_SLOTS:
  void propertiesChanged(const QString& interface, const QVariantMap& changed,
                         const QStringList& invalidated);

 private:
  void read(const PowerService& source);
  void apply(const QString& interface, const QString& property, const QVariant& value);
  void forget(const QString& service);
  void update();

  QDBusConnection bus_;
  int timeoutMs_;
  Tell tell_;
  PowerState state_;
  // The answer of each profile service; either one in "power-saver" means the saver is on.
  std::map<QString, bool> saver_;
  int pending_ = 0;
  bool started_ = false;
  int told_ = 0;
};

}  // namespace vorel::platform
