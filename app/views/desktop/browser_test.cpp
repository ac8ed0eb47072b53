// The browser launcher through a stand-in for xdg-open: a launcher that cannot start, and one
// that ends in failure.
#include "app/views/desktop/browser.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace vorel::views {
namespace {

std::string launcher(const QTemporaryDir& dir, int code) {
  const QString path = dir.filePath(QString("open-%1").arg(code));
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QString("#!/bin/sh\nexit %1\n").arg(code).toUtf8());
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path.toStdString();
}

TEST(OpenInBrowser, SaysWhenNoBrowserCameUp) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  int failures = 0;
  const auto failed = [&failures] { ++failures; };
  EXPECT_FALSE(openInBrowser("https://x.test/", failed, dir.filePath("missing").toStdString()));
  EXPECT_EQ(failures, 0);

  EXPECT_TRUE(openInBrowser("https://x.test/", failed, launcher(dir, 3)));
  EXPECT_TRUE(QTest::qWaitFor([&failures] { return failures == 1; }, 10'000));
}

}  // namespace
}  // namespace vorel::views
