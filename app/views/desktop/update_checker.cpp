/*
 * Fetches the update feed off the main thread, picks the highest version it names and reports it
 * if it is newer than the running one. check() sends the fetch to the background and posts the
 * answer back to finish(), which logs, tells the user and remembers what was told; schedule()
 * repeats this hourly. canCheck allows one check at a time. Two shared objects outlive the checker
 * for jobs still under way: way_ guards the road to the main thread, and alive_ tells callbacks
 * there whether the checker still exists.
 */
#include "app/views/desktop/update_checker.h"

#include <QString>
#include <QXmlStreamReader>

#include "app/state/shell/data_folder.h"

#include <optional>
#include <utility>
#include <vector>

namespace vorel::views {

namespace {

constexpr std::chrono::hours kEveryHour{1};

// A version's numbers; none for a text that is not plain dotted numbers (a pre-release such as
// "1.2-beta" is not offered).
std::optional<std::vector<unsigned long>> numbers(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  // Starts with one open part that digits fill. The digit flag demands at least one digit before
  // each dot and at the end, so ".1", "1..2" and "1." are all refused.
  std::vector<unsigned long> parts{0};
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      parts.back() = parts.back() * 10 + static_cast<unsigned long>(c - '0');
      digit = true;
    } else if (c == '.' && digit) {
      parts.push_back(0);
      digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
  return parts;
}

// Keeps any other scheme, such as file:, out of a notice; the version is still offered, with an
// empty link.
bool webLink(const QString& link) {
  return link.startsWith("https://", Qt::CaseInsensitive) ||
         link.startsWith("http://", Qt::CaseInsensitive);
}

}  // namespace

std::string appVersion() { return VOREL_VERSION; }

std::string versionText(std::string_view version, std::string_view build) {
  const auto known = [](std::string_view text) { return text.empty() ? "?" : std::string(text); };
  return known(version) + " (" + known(build) + ")";
}

std::string appVersionText() { return versionText(VOREL_VERSION, VOREL_BUILD); }

// Held jointly by the checker and its background jobs, so the mutex still exists when a job
// finishes after the checker is gone. A null main means exactly that.
struct UpdateChecker::Way {
  explicit Way(platform::MainThread* to) : main(to) {}
  std::mutex mutex;
  platform::MainThread* main;
};

bool newerVersion(std::string_view a, std::string_view b) {
  const auto left = numbers(a);
  const auto right = numbers(b);
  // Vectors compare part by part as numbers: {0, 10} beats {0, 9}, and {1, 2, 0, 1} beats {1, 2}.
  // Since numbers() drops trailing zeros, "1.2.0" and "1.2" are equal and neither is newer.
  return left && right && *left > *right;
}

std::expected<FeedEntry, std::string> newestInFeed(std::string_view xml) {
  QXmlStreamReader reader(QByteArray(xml.data(), static_cast<qsizetype>(xml.size())));
  std::optional<FeedEntry> newest;
  bool inItem = false;
  QString version, build, link;
  // The short version names the item, with the build number as the fallback. An item without a
  // plain dotted number is passed over, and on a tie the earlier item stays.
  auto endItem = [&] {
    const QString named = version.isEmpty() ? build : version;
    const std::string text = named.trimmed().toStdString();
    if (numbers(text) && (!newest || newerVersion(text, newest->version))) {
      newest = FeedEntry{text, webLink(link) ? link.toStdString() : std::string()};
    }
  };
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement()) {
      // Names are matched with their prefix as written, so a feed has to use "sparkle:" itself and
      // not another prefix for the same namespace.
      const QString name = reader.qualifiedName().toString();
      if (name == "item") {
        inItem = true;
        version.clear();
        build.clear();
        link.clear();
      } else if (inItem && name == "sparkle:shortVersionString") {
        // Reads on past the closing tag, so the loop never sees that tag. A child element inside
        // raises a reader error, which fails the whole feed.
        version = reader.readElementText();
      } else if (inItem && name == "sparkle:version") {
        build = reader.readElementText();
      } else if (inItem && (name == "link" || name == "sparkle:releaseNotesLink")) {
        // The first link that is not empty wins, whichever of the two elements it came from.
        if (link.isEmpty()) link = reader.readElementText().trimmed();
      } else if (inItem && name == "enclosure") {
        const auto attributes = reader.attributes();
        // Attributes only fill gaps, while the elements above assign outright, so an element wins
        // whether it stands before or after the enclosure.
        if (version.isEmpty()) version = attributes.value("sparkle:shortVersionString").toString();
        if (build.isEmpty()) build = attributes.value("sparkle:version").toString();
      }
    } else if (reader.isEndElement() && reader.qualifiedName() == QStringLiteral("item")) {
      endItem();
      inItem = false;
    }
  }
  // atEnd() is also true after an error, so this is where a broken or cut-off feed shows. It is
  // refused even if complete items were read before the break.
  if (reader.hasError()) {
    return std::unexpected("the update feed is not readable XML (line " +
                           std::to_string(reader.lineNumber()) + ": " +
                           reader.errorString().toStdString() + ").");
  }
  if (!newest) return std::unexpected(std::string("the update feed names no version."));
  return *newest;
}

UpdateChecker::UpdateChecker(platform::MainThread& main, platform::Defaults& defaults,
                             std::function<void(const UpdateNotice&)> tell,
                             std::function<void(const std::string&)> log, Options options)
    : main_(main),
      defaults_(defaults),
      tell_(std::move(tell)),
      log_(std::move(log)),
      options_(std::move(options)),
      way_(std::make_shared<Way>(&main)) {}

UpdateChecker::~UpdateChecker() {
  *alive_ = false;
  next_.cancel();
  // A job holds this lock while it posts, so the destructor waits for a post in progress; jobs
  // that come later find main null and drop their answer.
  std::lock_guard lock(way_->mutex);
  way_->main = nullptr;
}

std::string UpdateChecker::feedURL() const {
  if (auto test = defaults_.text(kTestFeedKey); test && !test->empty()) return *test;
  if (auto feed = defaults_.text(kFeedKey); feed && !feed->empty()) return *feed;
  return kFeedURL;
}

void UpdateChecker::remember(platform::Defaults& defaults, std::string_view testBuildFeed) {
  if (testBuildFeed.empty()) return;
  defaults.set(kTestFeedKey, std::string(testBuildFeed));
}

void UpdateChecker::schedule(std::chrono::milliseconds first) {
  // Replaces any pending run, so calling schedule() again moves the next check instead of adding a
  // second hourly chain.
  next_.cancel();
  next_ = main_.after(first, [this, alive = alive_] {
    if (!*alive) return;
    check(false);
    schedule(kEveryHour);
  });
}

void UpdateChecker::check(bool byUser) {
  // A request made during a check is dropped, not queued. The tray disables its menu item for that
  // time.
  if (!canCheck.get()) return;
  // A test run stays off the network: it reads only a feed it was given.
  const auto testFeed = defaults_.text(kTestFeedKey);
  if (app::testFolder(defaults_) && (!testFeed || testFeed->empty())) {
    if (byUser) tell_({"Vorel doesn't check for updates in test mode.", {}});
    return;
  }
  // Set only once a fetch is certain, after the early returns, because finish() is what sets it
  // back.
  canCheck.set(false);
  platform::HttpRequest request;
  request.url = feedURL();
  request.headers = {"Accept: application/rss+xml, application/xml;q=0.9, */*;q=0.1"};
  request.maxBytes = options_.maxBytes;
  request.timeout = options_.timeout;
  // A redirect could point anywhere; the check reads the feed's own address and nothing else.
  request.maxRedirects = 0;
  // The job owns copies of all it uses. It carries this along but does not touch it; only the
  // posted callback does, on the main thread and after looking at alive.
  main_.background([this, alive = alive_, way = way_, request = std::move(request),
                    fetch = options_.fetch, byUser] {
    // Runs before the lock is taken; otherwise the destructor could wait for a slow server until
    // the timeout.
    auto answer = fetch(request);
    std::lock_guard lock(way->mutex);
    if (!way->main) return;
    way->main->post([this, alive, answer = std::move(answer), byUser] {
      if (*alive) finish(answer, byUser);
    });
  });
}

void UpdateChecker::finish(const platform::HttpResponse& answer, bool byUser) {
  canCheck.set(true);
  std::string failure;
  // The first cause that matches words the failure, so a redirect gets its own explanation ahead
  // of the general status line.
  if (answer.status >= 300 && answer.status < 400) {
    failure = "the update feed sent the check elsewhere (status " + std::to_string(answer.status) +
              "); only the feed's own address is read.";
  } else if (answer.tooLarge) {
    failure = "the update feed is larger than " + std::to_string(options_.maxBytes / 1024) +
              " KB, which no feed is.";
  } else if (!answer.error.empty()) {
    failure = answer.error;
  } else if (!answer.ok()) {
    failure = "the update feed answered with status " + std::to_string(answer.status) + ".";
  }
  std::optional<FeedEntry> newest;
  if (failure.empty()) {
    auto read = newestInFeed(answer.body);
    if (read) {
      newest = std::move(*read);
    } else {
      failure = read.error();
    }
  }
  if (!failure.empty()) {
    log_("Update check failed: " + failure);
    if (byUser) tell_({"Couldn't check for updates: " + failure, {}});
    return;
  }
  // newest is filled here, since each path that leaves it empty has set failure and returned.
  if (!newerVersion(newest->version, options_.version)) {
    if (byUser) tell_({"Vorel " + options_.version + " is the newest version.", {}});
    return;
  }
  // A scheduled check tells of each new version once.
  const auto told = defaults_.text(kToldKey);
  // With "0.2.0" already told, a scheduled check that finds 0.2.0 stays silent and one that finds
  // 0.3.0 speaks. The user's own check skips this test but still stores the version, which quiets
  // later scheduled ones.
  if (!byUser && told && !newerVersion(newest->version, *told)) return;
  defaults_.set(kToldKey, newest->version);
  log_("Update check: Vorel " + newest->version + " is available.");
  tell_({"Vorel " + newest->version + " is available; you have " + options_.version + ".",
         newest->link});
}

}  // namespace vorel::views
