// The update check: reads the update feed now and then (and when the user asks) and tells the
// user when it names a newer Vorel than this one. It only reads: it never downloads or runs
// anything, and it follows no redirect, so the feed's own address is the one thing it fetches.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/defaults/defaults.h"
#include "platform/executor/executor.h"
#include "platform/http/http.h"
#include "platform/observe/observe.h"

namespace vorel::views {

// The feed release builds read: an RSS appcast whose items name versions.
inline constexpr const char* kFeedURL = "https://vorel.app/updates/appcast.xml";

// This build's version.
std::string appVersion();
// The version as the About page reads it: the version, then the build in brackets, each "?"
// where it is not known.
std::string versionText(std::string_view version, std::string_view build);
// This build's, for About.
std::string appVersionText();

struct FeedEntry {
  std::string version;
  std::string link;  // a web page about that version; empty when the feed gives none
};

// The newest version an appcast names, or why it names none (in the program's own words).
std::expected<FeedEntry, std::string> newestInFeed(std::string_view xml);

// Whether dotted version `a` is newer than `b`; texts that are no versions are never newer.
bool newerVersion(std::string_view a, std::string_view b);

struct UpdateNotice {
  std::string text;
  std::string link;  // empty when there is nothing to point at
};

struct UpdateCheckOptions {
  std::string version = appVersion();
  std::chrono::milliseconds timeout{20'000};
  // A feed is a few kilobytes; anything far larger is not one.
  size_t maxBytes = 256 * 1024;
  std::function<platform::HttpResponse(const platform::HttpRequest&)> fetch = platform::httpGet;
};

class UpdateChecker {
 public:
  using Options = UpdateCheckOptions;

  // `tell` shows the user a notice; `log` writes a line for the log.
  UpdateChecker(platform::MainThread& main, platform::Defaults& defaults,
                std::function<void(const UpdateNotice&)> tell,
                std::function<void(const std::string&)> log, Options options = {});
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // Defaults keys: a test feed that takes the place of the usual one, the feed setting, and the
  // newest version the user was told of.
  static constexpr const char* kTestFeedKey = "testFeedURL";
  static constexpr const char* kFeedKey = "UpdateFeedURL";
  static constexpr const char* kToldKey = "UpdateToldVersion";

  // The test feed when one is set, else the feed setting, else kFeedURL.
  std::string feedURL() const;

  // A test build passes its own feed, which is kept as the test feed; a release build passes
  // nothing and nothing is written.
  static void remember(platform::Defaults& defaults, std::string_view testBuildFeed);

  // False while a check runs.
  platform::Observed<bool> canCheck{true};

  // Reads the feed away from the main thread. A check the user asked for always answers (a newer
  // version, "up to date", or why it failed); a scheduled one tells only of a newer version the
  // user has not been told of, and only logs failures. In test mode ("VorelTestData") only a
  // test feed is read; without one nothing is asked of the network.
  void check(bool byUser);

  // Checks after `first`, then every hour.
  void schedule(std::chrono::milliseconds first);

 private:
  void finish(const platform::HttpResponse& answer, bool byUser);

  platform::MainThread& main_;
  platform::Defaults& defaults_;
  std::function<void(const UpdateNotice&)> tell_;
  std::function<void(const std::string&)> log_;
  Options options_;
  platform::Task next_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The way back to the main thread for a fetch still running when the checker goes (the
  // program may quit in the middle of one): cut under its lock by the destructor.
  struct Way;
  std::shared_ptr<Way> way_;
};

}  // namespace vorel::views
