// Measures CalDAV sync against Radicale on loopback (tests/peers/servers/radicale): the first sync
// of the benchmark calendar (the first 1,000 items of the synthetic calendars,
// core/content/calendar/synth, each UID stored as its own object by one PUT) into an empty store,
// and a sync with nothing changed from the cursor and the known items the first one left; when
// vdirsyncer is installed, side by side with its run of the same two syncs (into an empty folder,
// then again) against the same server in the same run. Each figure is the median of --runs; the
// machine's load is printed before each side. Vorel's figure is the sync as far as the parsed
// events in memory: storing them and rebuilding their occurrences come with the calendar's own
// sync.
//
//   bench_caldav [--events N] [--runs N] [--vdirsyncer PATH|none]
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/corpus.h"
#include "bench/support/peer.h"
#include "bench/support/usage.h"
#include "core/base/runtime/clock.h"
#include "core/content/calendar/synth/synth.h"
#include "core/protocols/calendar/sources/caldav/caldav.h"
#include "core/protocols/net/http.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;
namespace sources = vorel::calendar::sources;
namespace caldav = vorel::calendar::sources::caldav;
using vorel::bench::arg;
using vorel::bench::Clock;
using vorel::bench::die;
using vorel::bench::repo_root;
using vorel::bench::seconds_since;

namespace {

// The synthetic calendars' first `events` items as iCalendar, around a fixed date so that every
// run serves the same; written under build/bench-data/ to be looked at.
fs::path calendar_file(const fs::path& root, int events) {
  const fs::path out =
      root / "build" / "bench-data" / ("sample-calendar-" + std::to_string(events));
  if (fs::exists(out / "events.ics")) return out / "events.ics";
  // Written beside its place and renamed into it once whole.
  const fs::path partial = out.string() + ".partial";
  std::error_code ec;
  fs::remove_all(partial, ec);
  fs::create_directories(partial);
  std::cerr << "generating " << events << " events into " << out << "\n";
  constexpr int64_t kNow = 1'748'779'200;  // 2025-06-01 12:00 UTC
  const std::string text = vorel::calendar::synth::ical_text(
      vorel::calendar::model::Instant{kNow, 0}, static_cast<uint64_t>(std::max(events, 1)));
  std::ofstream(partial / "events.ics", std::ios::binary) << text;
  fs::remove_all(out, ec);
  fs::rename(partial, out);
  return out / "events.ics";
}

// The calendar split into one object per UID: the calendar's head (its properties and zones),
// that UID's events in order, the end.
std::vector<std::string> objects_of(const std::string& text) {
  const auto first = text.find("BEGIN:VEVENT\r\n");
  if (first == std::string::npos) die("no events in the calendar");
  const std::string head = text.substr(0, first);
  std::vector<std::string> order;
  std::map<std::string, std::string> events;
  for (std::size_t at = first; (at = text.find("BEGIN:VEVENT\r\n", at)) != std::string::npos;) {
    const auto end = text.find("END:VEVENT\r\n", at);
    if (end == std::string::npos) die("an event without its end");
    const std::string block = text.substr(at, end + 12 - at);
    const auto uid = block.find("\r\nUID:");
    if (uid == std::string::npos) die("an event without a UID");
    const std::string id = block.substr(uid + 6, block.find("\r\n", uid + 6) - uid - 6);
    if (!events.contains(id)) order.push_back(id);
    events[id] += block;
    at = end + 12;
  }
  std::vector<std::string> out;
  for (const auto& id : order) out.push_back(head + events[id] + "END:VCALENDAR\r\n");
  return out;
}

long put(const std::string& url, const std::string& body) {
  vorel::net::Request r;
  r.method = "PUT";
  r.url = url;
  r.headers = {"Content-Type: text/calendar; charset=utf-8", "Authorization: Basic YW5uOnB3"};
  r.body = body;
  auto answer = vorel::net::perform(r);
  return answer && answer->code == CURLE_OK ? answer->status : 0;
}

// vdirsyncer syncing the collection into an empty folder, then again with nothing changed: the
// median (first, unchanged) times of `runs`, or none when it is not installed or fails.
std::optional<std::pair<double, double>> vdirsyncer(const std::string& program,
                                                    const std::string& collection, int runs) {
  if (program == "none" || !fs::exists(program)) {
    std::printf("vdirsyncer is not installed: no comparison\n");
    return std::nullopt;
  }
  std::printf("vdirsyncer (%s)\n", vorel::bench::load_average().c_str());
  char name[] = "/tmp/bench-vdirsyncer-XXXXXX";
  if (!mkdtemp(name)) return std::nullopt;
  const fs::path dir = name;
  const std::string config = (dir / "config").string();
  std::ofstream(config) << "[general]\nstatus_path = \"" << (dir / "status").string()
                        << "/\"\n\n[pair bench]\na = \"remote\"\nb = \"local\"\n"
                        << "collections = null\nconflict_resolution = \"a wins\"\n\n"
                        << "[storage remote]\ntype = \"caldav\"\nurl = \"" << collection
                        << "\"\nusername = \"ann\"\npassword = \"pw\"\n\n"
                        << "[storage local]\ntype = \"filesystem\"\npath = \""
                        << (dir / "local").string() << "/\"\nfileext = \".ics\"\n";
  const std::string run = "'" + program + "' -c '" + config + "' ";
  std::vector<double> first, unchanged;
  bool ok = true;
  for (int i = 0; i < runs && ok; ++i) {
    fs::remove_all(dir / "local");
    fs::remove_all(dir / "status");
    fs::create_directories(dir / "local");
    ok = std::system((run + "discover </dev/null >/dev/null 2>&1").c_str()) == 0;
    auto t0 = Clock::now();
    ok = ok && std::system((run + "sync >/dev/null 2>&1").c_str()) == 0;
    first.push_back(seconds_since(t0));
    t0 = Clock::now();
    ok = ok && std::system((run + "sync >/dev/null 2>&1").c_str()) == 0;
    unchanged.push_back(seconds_since(t0));
  }
  fs::remove_all(dir);
  if (!ok) {
    std::cerr << "vdirsyncer failed: no comparison\n";
    return std::nullopt;
  }
  return std::pair{vorel::bench::median(first), vorel::bench::median(unchanged)};
}

sources::Known known_after(const sources::SyncBatch& batch) {
  sources::Known known;
  for (const auto& c : batch.changes)
    if (const auto* u = std::get_if<sources::Upsert>(&c)) known[u->remote_id] = u->etag;
  return known;
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_caldav [--events N] [--runs N] [--vdirsyncer PATH|none]\n"
    "  --events N   events in the benchmark calendar (1000)\n"
    "  --runs N     runs of each sync; medians are printed (5)\n"
    "  --vdirsyncer PATH|none  vdirsyncer to compare with (/usr/bin/vdirsyncer)\n";

int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  const int events = std::stoi(arg(argc, argv, "--events", "1000"));
  const int runs = std::max(1, std::stoi(arg(argc, argv, "--runs", "5")));

  const fs::path root = repo_root();
  std::ifstream in(calendar_file(root, events), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> objects = objects_of(text);

  const fs::path kept =
      root / "build" / "bench-data" / ("caldav-radicale-" + std::to_string(events));
  // Radicale on a copy of the kept collection when there is one.
  vorel::bench::Peer radicale;
  radicale.prepare("caldav");
  if (fs::exists(kept)) fs::copy(kept, radicale.dir / "collections", fs::copy_options::recursive);
  radicale.start(root, "radicale");
  const std::string base = "http://127.0.0.1:" + std::to_string(radicale.port);
  if (!fs::exists(kept)) {
    vorel::net::Request mk;
    mk.method = "MKCALENDAR";
    mk.url = base + "/ann/bench/";
    mk.headers = {"Authorization: Basic YW5uOnB3"};
    auto made = vorel::net::perform(mk);
    if (!made || made->status != 201) die("MKCALENDAR failed");
  }
  // Radicale takes long to take a thousand PUTs, so the loaded collection is kept for next time.
  if (fs::exists(kept)) {
    std::cerr << "using the collection kept in " << kept << "\n";
  } else {
    const auto load = Clock::now();
    for (std::size_t i = 0; i < objects.size(); ++i)
      if (put(base + "/ann/bench/object-" + std::to_string(i) + ".ics", objects[i]) != 201)
        die("PUT of object " + std::to_string(i) + " failed");
    std::cerr << "loaded " << objects.size() << " objects in " << seconds_since(load) << " s\n";
    std::error_code ec;
    fs::remove_all(kept.string() + ".tmp", ec);  // left by a run cut short
    fs::copy(radicale.dir / "collections", kept.string() + ".tmp", fs::copy_options::recursive);
    fs::rename(kept.string() + ".tmp", kept);
  }

  auto keychain = vorel::platform::secrets::memory_store();
  if (!vorel::secrets::set_password(*keychain, "bench", "pw")) die("no keychain");
  vorel::model::Account account;
  account.address = "ann@example.com";
  account.username = "ann";
  account.imap_host = "imap.example.com";
  account.secret_ref = "bench";
  asio::thread_pool pool(2);
  auto dav =
      caldav::CalDav::make(account, base + "/", *keychain, pool, vorel::runtime::system_clock());
  if (!dav) die(dav.error().text());
  vorel::calendar::model::Calendar calendar;
  calendar.source = vorel::calendar::model::CalendarSource::CalDav;
  calendar.remote_id = base + "/ann/bench/";

  std::printf("Vorel (%s)\n", vorel::bench::load_average().c_str());
  std::vector<double> firsts, unchangeds;
  std::size_t fetched = 0, changed = 0;
  for (int run = 0; run < runs; ++run) {
    calendar.cursor.reset();
    auto t0 = Clock::now();
    auto batch = vorel::testing::run_sync(dav->sync(calendar, {}));
    firsts.push_back(seconds_since(t0));
    if (!batch) die(batch.error().text());
    fetched = batch->changes.size();

    calendar.cursor = batch->cursor;
    const sources::Known known = known_after(*batch);
    t0 = Clock::now();
    auto again = vorel::testing::run_sync(dav->sync(calendar, known));
    unchangeds.push_back(seconds_since(t0));
    if (!again) die(again.error().text());
    changed = again->changes.size();
  }

  // Radicale's own share of the unchanged sync: the one report it answers, asked directly with
  // the password and the cursor's token.
  const double first = vorel::bench::median(firsts), unchanged = vorel::bench::median(unchangeds);
  std::vector<double> servers;
  {
    const auto token = caldav::Cursor::read(calendar.cursor).token.value_or("");
    vorel::net::Request report;
    report.method = "REPORT";
    report.url = base + "/ann/bench/";
    report.headers = {"Authorization: Basic YW5uOnB3", "Depth: 0",
                      "Content-Type: application/xml; charset=utf-8"};
    const std::string body =
        "<d:sync-collection xmlns:d=\"DAV:\"><d:sync-token>" + token +
        "</d:sync-token><d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop>"
        "</d:sync-collection>";
    report.body = body;
    for (int run = 0; run < runs; ++run) {
      const auto t0 = Clock::now();
      auto answer = vorel::net::perform(report);
      servers.push_back(seconds_since(t0));
      if (!answer || answer->status != 207) die("the direct REPORT failed");
    }
  }

  const double server = vorel::bench::median(servers);
  const auto theirs =
      vdirsyncer(arg(argc, argv, "--vdirsyncer", "/usr/bin/vdirsyncer"), calendar.remote_id, runs);

  std::printf("CalDAV sync from Radicale on loopback: %zu objects (%d events), medians of %d\n",
              objects.size(), events, runs);
  std::printf("%-28s %10s %12s %8s %8s\n", "", "Vorel", "vdirsyncer", "ratio", "target");
  auto line = [&](const char* what, double ours, std::optional<double> other, const char* target) {
    if (other)
      std::printf("%-28s %9.3fs %11.3fs %7.3fx %7s\n", what, ours, *other, ours / *other, target);
    else
      std::printf("%-28s %9.3fs %12s %8s %7s\n", what, ours, "-", "-", target);
  };
  line("first sync", first, theirs ? std::optional(theirs->first) : std::nullopt, "<=0.5x");
  line("sync with nothing changed", unchanged,
       theirs ? std::optional(theirs->second) : std::nullopt, "<=0.1x");
  std::printf("%-28s %9.3fs\n", "  Radicale's one REPORT", server);
  std::printf("first sync upserts: %zu; unchanged sync changes: %zu\n", fetched, changed);
  return fetched == objects.size() && changed == 0 ? 0 : 1;
}
