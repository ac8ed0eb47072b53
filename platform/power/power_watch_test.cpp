// The power watch against stand-ins of UPower and power-profiles-daemon on a private bus: a
// dbus-daemon of the test's own, the stand-ins registered under the real services' names.
#include "platform/power/power_watch.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>

#include <fstream>
#include <vector>

#include "app/views/testing/spin.h"
#include "tests/support/peers.h"
#include "tests/support/temp_dir.h"

namespace vorel::platform {
namespace {

// Qt answers Properties.Get for this object straight from the getter, under the interface name
// given in the class info. The property has no notify signal and Qt announces nothing by itself,
// so after changing battery a test must also call announce(), or a running watch never hears of
// it.
class UPowerStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower")
  Q_PROPERTY(bool OnBattery READ onBattery)

 public:
  bool onBattery() const { return battery; }
  bool battery = false;
};

// Serves only the older of the two profile service names. The watch's read of the newer name
// therefore fails in these tests and is forgotten, while this one alone decides powerSaver.
class ProfilesStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "net.hadess.PowerProfiles")
  Q_PROPERTY(QString ActiveProfile READ activeProfile)

 public:
  QString activeProfile() const { return profile; }
  QString profile = "balanced";
};

// Takes every call and never answers.
class SilentObject : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  // True tells QtDBus the call was taken care of, so it sends no error reply of its own. With
  // false the caller would get an error at once and the timeout would never be exercised.
  bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

using vorel::testing::spinUntil;

class PowerWatchBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto config = dir / "bus.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it. The configuration names no service directories, so the bus cannot start a
    // service on demand and a call to an unowned name fails.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir="
                          << dir.path().string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    // Without forking the daemon stays the child that TearDown can terminate, and its address
    // arrives as a line on standard output.
    daemon.start("dbus-daemon", {"--config-file=" + QString::fromStdString(config.string()),
                                 "--nofork", "--nopidfile", "--print-address=1"});
    // The wait also ends when the daemon exits, so the last check tells a printed address from an
    // early death.
    if (!daemon.waitForStarted(10'000) || !spinUntil([this] {
          return daemon.canReadLine() || daemon.state() != QProcess::Running;
        }) ||
        !daemon.canReadLine()) {
      VOREL_PEER_MISSING("dbus-daemon (a private bus) did not start: " +
                         daemon.errorString().toStdString());
    }
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    // QtDBus hands back an existing connection when a name is reused, so each test takes fresh
    // names.
    ++round;
    watchName = QString("power-watch-%1").arg(round);
    standinName = QString("power-standin-%1").arg(round);
    standin =
        std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, standinName));
    ASSERT_TRUE(standin->isConnected()) << standin->lastError().message().toStdString();
  }
  // The objects holding the connections go first, since a connection closes only when its last
  // reference is dropped; the daemon both of them talk to is stopped last.
  void TearDown() override {
    watch.reset();
    standin.reset();
    QDBusConnection::disconnectFromBus(watchName);
    QDBusConnection::disconnectFromBus(standinName);
    if (daemon.state() == QProcess::Running) {
      daemon.terminate();
      daemon.waitForFinished(5'000);
    }
  }

  // The object is exported before the name is taken: a running watch reads as soon as the name
  // gets an owner and must find the property there.
  void serveUPower() {
    ASSERT_TRUE(standin->registerObject("/org/freedesktop/UPower", &upower,
                                        QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(standin->registerService("org.freedesktop.UPower"));
  }
  void serveProfiles() {
    ASSERT_TRUE(standin->registerObject("/net/hadess/PowerProfiles", &profiles,
                                        QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(standin->registerService("net.hadess.PowerProfiles"));
  }
  // Sent from the connection that owns the service names, because the watch subscribes by sender.
  // The value travels in the changed map, so the watch applies it without another read.
  void announce(const QString& path, const QString& interface, const QString& property,
                const QVariant& value) {
    QDBusMessage signal =
        QDBusMessage::createSignal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    signal << interface << QVariantMap{{property, value}} << QStringList{};
    ASSERT_TRUE(standin->send(signal));
  }
  void startWatch(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    watch =
        std::make_unique<PowerWatch>(QDBusConnection::connectToBus(address, watchName), timeout);
    watch->start([this](bool allowed) { told.push_back(allowed); });
  }
  // Waits for the next answer and returns it.
  bool next() {
    // Only answers arriving after this point count, so call it right after the trigger, before the
    // event loop runs again.
    const size_t before = told.size();
    EXPECT_TRUE(spinUntil([&] { return told.size() > before; })) << "the watch said nothing";
    return told.empty() ? true : told.back();
  }

  // Static because gtest builds a new fixture for each test, which would restart a plain member at
  // zero.
  static inline int round = 0;
  testing::TempDir dir;
  QProcess daemon;
  QString address, watchName, standinName;
  std::unique_ptr<QDBusConnection> standin;
  UPowerStandIn upower;
  ProfilesStandIn profiles;
  std::unique_ptr<PowerWatch> watch;
  std::vector<bool> told;
};

TEST_F(PowerWatchBus, FollowsTheBatteryAndThePowerSaverProfile) {
  ASSERT_NO_FATAL_FAILURE(serveUPower());
  ASSERT_NO_FATAL_FAILURE(serveProfiles());
  startWatch();
  EXPECT_TRUE(next());

  // Each step changes exactly one property from the step before, starting at mains and "balanced",
  // so each produces one announcement and one answer.
  struct Step {
    const char* what;
    bool battery;
    const char* profile;
    bool allowed;
  } steps[] = {
      {"cord pulled", true, "balanced", false},
      {"cord back", false, "balanced", true},
      {"power saver on mains", false, "power-saver", false},
      {"saver and battery", true, "power-saver", false},
      {"battery, saver off", true, "performance", false},
      {"all clear", false, "performance", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (upower.battery != step.battery) {
      upower.battery = step.battery;
      announce("/org/freedesktop/UPower", "org.freedesktop.UPower", "OnBattery", step.battery);
      next();
    }
    if (profiles.profile != step.profile) {
      profiles.profile = step.profile;
      announce("/net/hadess/PowerProfiles", "net.hadess.PowerProfiles", "ActiveProfile",
               QString(step.profile));
      next();
    }
    EXPECT_EQ(told.back(), step.allowed);
    EXPECT_EQ(watch->allowed(), step.allowed);
  }

  // An announcement that moves nothing (another of UPower's properties) is passed on all the same.
  const size_t before = told.size();
  // OnBattery is in neither the changed map nor the invalidated list, so the watch skips both
  // apply and read and goes straight to update.
  QDBusMessage lid = QDBusMessage::createSignal(
      "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties", "PropertiesChanged");
  lid << QString("org.freedesktop.UPower") << QVariantMap{{"LidIsClosed", true}} << QStringList{};
  ASSERT_TRUE(standin->send(lid));
  EXPECT_TRUE(next());
  EXPECT_EQ(told.size(), before + 1);
}

TEST_F(PowerWatchBus, AMachineOnBatteryIsNeverToldAllowedAtStart) {
  upower.battery = true;
  ASSERT_NO_FATAL_FAILURE(serveUPower());
  startWatch();
  EXPECT_FALSE(next());
  // Comparing the whole list catches an early true, which next() would hide by returning only the
  // latest answer.
  EXPECT_EQ(told, std::vector<bool>{false});
}

// All three first reads fail, taking the pending count from 3 to 0, and only the last one triggers
// the single answer.
TEST_F(PowerWatchBus, WithoutTheServicesTheMachineCountsAsOnMains) {
  startWatch();
  EXPECT_TRUE(next());
  EXPECT_EQ(told, std::vector<bool>{true});
  // UPower arriving later is read and followed.
  upower.battery = true;
  ASSERT_NO_FATAL_FAILURE(serveUPower());
  EXPECT_FALSE(next());
  // And its leaving means mains again.
  ASSERT_TRUE(standin->unregisterService("org.freedesktop.UPower"));
  EXPECT_TRUE(next());
}

TEST_F(PowerWatchBus, AServiceThatNeverAnswersIsGivenUpOn) {
  SilentObject silent;
  ASSERT_TRUE(standin->registerVirtualObject("/org/freedesktop/UPower", &silent));
  ASSERT_TRUE(standin->registerService("org.freedesktop.UPower"));
  profiles.profile = "power-saver";
  ASSERT_NO_FATAL_FAILURE(serveProfiles());
  // The first answer is held until UPower's read times out, even though the profile is known
  // earlier; the short bound keeps that wait brief.
  startWatch(std::chrono::milliseconds(300));
  // The silent UPower counts as absent; the saver still holds the work back.
  EXPECT_FALSE(next());
  EXPECT_EQ(told.size(), 1u);
  EXPECT_FALSE(watch->state().onBattery);
  EXPECT_TRUE(watch->state().powerSaver);
}

TEST(PowerWatchPlain, WithNoBusAtAllItSaysAllowed) {
  PowerWatch watch(QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "no-bus"));
  std::vector<bool> told;
  watch.start([&](bool allowed) { told.push_back(allowed); });
  // Checked without spinning the event loop: with no connection, start() calls back before it
  // returns.
  EXPECT_EQ(told, std::vector<bool>{true});
  QDBusConnection::disconnectFromBus("no-bus");
}

}  // namespace
}  // namespace vorel::platform

#include "app/views/testing/spin.h"
#include "power_watch_test.moc"
