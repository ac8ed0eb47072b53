#include "platform/instance/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vorel::platform::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the owner was handed, one launch per entry.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> launches;

  std::function<void(std::vector<std::string>)> taker() {
    return [this](std::vector<std::string> arguments) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(arguments));
      changed.notify_all();
    };
  }
  std::vector<std::vector<std::string>> taken() {
    std::lock_guard lock(mutex);
    return launches;
  }
};

std::unique_ptr<Owner> owner(std::expected<Claim, std::string> claimed) {
  EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
  if (!claimed || !std::holds_alternative<std::unique_ptr<Owner>>(*claimed)) return nullptr;
  return std::move(std::get<std::unique_ptr<Owner>>(*claimed));
}

bool handed_over(const std::expected<Claim, std::string>& claimed) {
  return claimed && std::holds_alternative<HandedOver>(*claimed);
}

TEST(Instance, ALaterLaunchHandsItsLinksToTheOwnerAndLeavesTheFolderToIt) {
  testing::TempDir temp;
  const fs::path data = temp / "share" / "Vorel";
  const fs::path sockets = temp / "run";
  fs::create_directories(sockets);
  ::chmod(sockets.c_str(), 0700);
  fs::create_directories(data);
  fs::create_directory_symlink(data, temp / "alias");

  auto first = owner(claim(data, sockets, {}));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->listening()) << first->why_not_listening();
  struct stat info {};
  ASSERT_EQ(::stat(socket_path(sockets, data).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Inbox inbox;
  first->serve(inbox.taker());

  // The folder by another spelling is the same folder.
  const std::vector<std::string> links = {"webcal://feeds.example/team.ics", "-VorelMode",
                                          "calendar", "a link with spaces, and ünïcode"};
  EXPECT_TRUE(handed_over(claim(temp / "alias", sockets, links)));
  EXPECT_TRUE(handed_over(claim(data, sockets, {})));
  EXPECT_EQ(inbox.taken(), (std::vector<std::vector<std::string>>{links, {}}));

  // Once the owner is gone, the next launch owns the folder.
  first.reset();
  EXPECT_FALSE(fs::exists(socket_path(sockets, data)));
  auto next = owner(claim(data, sockets, {"webcal://feeds.example/next.ics"}));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->listening());
}

// Whenever the hand-over cannot happen the launch fails, and the folder stays the owner's alone.
TEST(Instance, ALaunchThatCannotHandOverFailsAndNeverSharesTheFolder) {
  testing::TempDir temp;
  const fs::path data = temp / "Vorel";
  const fs::path sockets = temp / "run";
  fs::create_directories(sockets);

  struct Case {
    std::string name;
    fs::path socket_folder;
    bool serving;
  };
  const std::vector<Case> cases = {
      {"no socket folder: the lock alone", fs::path(), true},
      {"an owner that does not take launches", sockets, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = owner(claim(data, c.socket_folder, {}));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->listening(), !c.socket_folder.empty());
    Inbox inbox;
    if (c.serving) first->serve(inbox.taker());
    const auto second = claim(data, c.socket_folder, {"webcal://feeds.example/x.ics"}, 300ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Vorel is already running on " + data.string() +
                                  " and did not answer. Quit it, then open Vorel again.");
    EXPECT_TRUE(inbox.taken().empty());
  }
}

// A file where the data folder, or a folder above it, should be: the claim names that file and
// says what to do, instead of the system's "Not a directory".
TEST(Instance, AFileInTheWayOfTheDataFolderIsSaidForAPerson) {
  testing::TempDir temp;
  std::ofstream(temp / "Vorel") << "not a folder";
  std::ofstream(temp / "share") << "not a folder either";
  struct Case {
    fs::path data_folder;
    fs::path file;
  };
  const Case cases[] = {
      {temp / "Vorel", temp / "Vorel"},
      {temp / "share" / "Vorel", temp / "share"},
      {temp / "share" / "deeper" / "Vorel", temp / "share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_folder.string());
    const auto claimed = claim(c.data_folder, fs::path(), {});
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), c.file.string() +
                                   " is a file, not a folder. Move or rename that file, then open "
                                   "Vorel again.");
  }
}

}  // namespace
}  // namespace vorel::platform::instance
