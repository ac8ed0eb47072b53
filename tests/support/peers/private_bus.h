// A private session message bus (dbus-daemon) with no services to start, for tests that run a
// stand-in desktop service on it. The daemon dies with the test process, and with this object.
#pragma once

#include <QDBusConnection>
#include <QString>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace vorel::testing {

class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    for (const auto& name : connections_) QDBusConnection::disconnectFromBus(name);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Empty when the bus runs, else why not (for VOREL_PEER_MISSING).
  std::string start() {
    const auto socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    write_file(dir_ / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>" +
                   address_ +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy></busconfig>\n");
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      execl("/usr/bin/dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400 && !std::filesystem::exists(socket); ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "dbus-daemon (package dbus) did not start a private bus";
      }
      usleep(50'000);
    }
    if (!std::filesystem::exists(socket)) return "dbus-daemon made no socket within 20 s";
    return {};
  }

  const std::string& address() const { return address_; }

  // A new connection of this process to the bus.
  QDBusConnection connect() {
    const QString name = QStringLiteral("vorel-private-bus-%1").arg(++count_);
    connections_.push_back(name);
    return QDBusConnection::connectToBus(QString::fromStdString(address_), name);
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::vector<QString> connections_;
  int count_ = 0;
};

}  // namespace vorel::testing
