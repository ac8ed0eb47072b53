// Two launches of the program itself on one data folder: the second hands its link to the first
// and leaves, and never opens the folder beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <filesystem>
#include <functional>

#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

namespace fs = std::filesystem;

// Asks before it looks at the time, so a condition that already holds passes even with a limit of
// 0, and one that comes true during the last sleep still counts. The sleep runs no event loop: a
// condition on a QProcess has to wait on the process itself.
bool within(int ms, const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QThread::msleep(50);
  }
  return true;
}

TEST(SingleInstance, ASecondLaunchHandsItsLinkToTheRunningProgramAndLeaves) {
  vorel::testing::TempDir temp;
  const fs::path runtime = temp / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  // Both launches get this same environment, which is what makes them share a data folder and a
  // runtime folder.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", QString::fromStdString((temp / "data").string()));
  env.insert("XDG_CONFIG_HOME", QString::fromStdString((temp / "config").string()));
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  // What the program leaves behind at exit is not this test's business.
  env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");

  QProcess first;
  first.setProcessEnvironment(env);
  first.setProcessChannelMode(QProcess::MergedChannels);
  first.start(VOREL_PROGRAM, {"-VorelTestData", "YES"});
  ASSERT_TRUE(first.waitForStarted());
  const auto listening = [&] {
    // Iterating over a folder that does not exist would throw, and the program may not have made
    // it yet.
    if (!fs::exists(runtime / "vorel")) return false;
    for (const auto& entry : fs::directory_iterator(runtime / "vorel"))
      if (entry.path().filename().string().starts_with("instance-")) return true;
    return false;
  };
  ASSERT_TRUE(within(120'000, [&] { return listening() || first.state() != QProcess::Running; }));
  ASSERT_EQ(first.state(), QProcess::Running) << first.readAll().toStdString();

  QProcess second;
  second.setProcessEnvironment(env);
  second.setProcessChannelMode(QProcess::MergedChannels);
  second.start(VOREL_PROGRAM, {"-VorelTestData", "YES", "webcal://feeds.example/team.ics"});
  const bool left = second.waitForFinished(60'000);
  // Ends a launch that hangs, so that the checks below can report it.
  if (!left) second.kill();
  EXPECT_TRUE(left) << "the second launch kept running";
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();

  QByteArray said;
  EXPECT_TRUE(within(60'000, [&] {
    // Lets the process object take in output, as no event loop runs here. The pieces are gathered
    // in said, since the sentence may arrive split over several reads.
    first.waitForReadyRead(10);
    said += first.readAll();
    return said.contains("Took 1 link from a later launch.");
  })) << said.toStdString();
  EXPECT_EQ(first.state(), QProcess::Running);
  first.terminate();
  if (!first.waitForFinished(30'000)) first.kill();
  // Reaps the process after a kill too, before the temporary folder goes out of scope.
  first.waitForFinished();
}

}  // namespace
}  // namespace vorel::views
