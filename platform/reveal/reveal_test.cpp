// Revealing files against tests/peers/servers/filemanager-standin on a private bus: the file
// manager shows the items, or, when it fails, stalls or is missing, their folders open instead.
#include "platform/reveal/reveal.h"

#include <gtest/gtest.h>

#include <QDBusMessage>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/views/testing/spin.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/private_bus.h"
#include "tests/support/peers/standin.h"

namespace vorel::platform {
namespace {

using nlohmann::json;
using vorel::testing::PrivateBus;
using vorel::testing::spinUntil;
using vorel::testing::StandIn;

class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = bus.start(); !why.empty()) VOREL_PEER_MISSING(why);
  }
  void startFileManager(const std::string& mode) {
    manager = std::make_unique<StandIn>();
    vorel::testing::write_file(manager->dir / "config.json",
                               json{{"bus", bus.address()}, {"mode", mode}}.dump());
    if (auto why = manager->start("filemanager-standin"); !why.empty()) VOREL_PEER_MISSING(why);
  }
  FileReveal reveal(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!client) client = std::make_unique<QDBusConnection>(bus.connect());
    return FileReveal(*client,
                      {timeout, [this](const std::string& folder, std::function<void()> failed) {
                         opened.push_back(folder);
                         if (folderFails) failed();
                       }});
  }
  // The ShowItems calls the file manager has had.
  json shown() {
    auto message = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                  "/org/freedesktop/FileManager1",
                                                  "org.vorel.StandIn", "Calls");
    if (!control) control = std::make_unique<QDBusConnection>(bus.connect());
    const auto answer = control->call(message, QDBus::Block, 10'000);
    return json::parse(answer.arguments().value(0).toString().toStdString());
  }

  PrivateBus bus;
  std::unique_ptr<QDBusConnection> client, control;
  std::unique_ptr<StandIn> manager;
  std::vector<std::string> opened;
  bool folderFails = false;  // no program opens a folder either
};

TEST_F(Reveal, TheFileManagerShowsTheFilesSelected) {
  startFileManager("normal");
  // Saved attachments, one with a space and an accent in its name; the data folder, an item of
  // its parent.
  reveal().reveal({"/home/ann/Invoices/March bill.pdf", "/home/ann/Invoices/r\u00e9sum\u00e9.txt"});
  reveal().reveal({"/home/ann/.local/share/Vorel"});
  ASSERT_TRUE(spinUntil([&] { return shown().size() == 2; }));
  const auto calls = shown();
  EXPECT_EQ(calls[0], (json{{"method", "ShowItems"},
                            {"args",
                             {{"file:///home/ann/Invoices/March%20bill.pdf",
                               "file:///home/ann/Invoices/r%C3%A9sum%C3%A9.txt"},
                              ""}}}));
  EXPECT_EQ(calls[1]["args"][0], (json{"file:///home/ann/.local/share/Vorel"}));
  // Nothing opened beside the file manager's window, and nothing asked for no files.
  reveal().reveal({});
  EXPECT_FALSE(spinUntil([&] { return !opened.empty() || shown().size() > 2; }, 500));
}

TEST_F(Reveal, WithoutAFileManagerThatAnswersTheFoldersOpen) {
  struct Case {
    const char* name;
    const char* mode;  // nullptr: no file manager on the bus
  };
  const Case cases[] = {{"it fails", "error"}, {"it never answers", "stall"}, {"none", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager.reset();
    if (c.mode) startFileManager(c.mode);
    opened.clear();
    reveal(std::chrono::milliseconds(300))
        .reveal({"/home/ann/Invoices/a.pdf", "/home/ann/Invoices/b.pdf", "/home/ann/Other/c.pdf"});
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened, (std::vector<std::string>{"/home/ann/Invoices", "/home/ann/Other"}));
  }
}

// With no file manager and no program for folders, the caller hears of it once, to say where the
// files are; a file manager that shows them says nothing of the kind.
TEST_F(Reveal, NothingToShowTheFilesIsSaidOnce) {
  folderFails = true;
  int failures = 0;
  reveal(std::chrono::milliseconds(300))
      .reveal({"/home/ann/Invoices/a.pdf", "/home/ann/Other/c.pdf"}, [&failures] { ++failures; });
  ASSERT_TRUE(spinUntil([&] { return opened.size() == 2; }));
  EXPECT_FALSE(spinUntil([&] { return failures > 1; }, 300));
  EXPECT_EQ(failures, 1);

  startFileManager("normal");
  failures = 0;
  reveal().reveal({"/home/ann/Invoices/a.pdf"}, [&failures] { ++failures; });
  ASSERT_TRUE(spinUntil([&] { return shown().size() == 1; }));
  EXPECT_FALSE(spinUntil([&] { return failures > 0; }, 300));
}

TEST(RevealParents, AFolderOpensItsParent) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"/home/ann/.local/share/Vorel"}, {"/home/ann/.local/share"}},
      {{"/home/ann/.local/share/Vorel/"}, {"/home/ann/.local/share"}},
      {{"/top.txt"}, {"/"}},
      {{"/a/x", "/b/y", "/a/z"}, {"/a", "/b"}},
  };
  for (const auto& [paths, folders] : cases) EXPECT_EQ(FileReveal::parents(paths), folders);
}

}  // namespace
}  // namespace vorel::platform
