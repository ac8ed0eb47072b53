// Measures an IMAP account's first sync with bodies: the corpus served by a loopback Dovecot
// (tests/peers/dovecot, its Maildir files dropped straight into alice's folders and indexed before
// the clock starts), synced into an empty data folder. Prints messages/s, the header and body
// phases, and the process's peak memory during the sync; the time the idle indexer then takes
// for the body text the download left to it; then, over the same session, the time
// the same body fetches take without storing anything (as the sync sends them, and with each
// mailbox selected once), which splits the body phase into the network's share and the store's.
//
// With --compare mbsync, isync's mbsync then downloads the same mail from the same server into
// fresh Maildirs, once flushing each message as it does by default and once with "FSync no",
// and the rates are set side by side.
//
//   bench_imap_sync [--count N] [--corpus DIR] [--security plain|tls] [--breakdown yes|no]
//                   [--compare mbsync]
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/corpus.h"
#include "core/context/context.h"
#include "core/engine/rescan.h"
#include "core/imap/client.h"
#include "core/imap/names.h"
#include "core/imap/sync.h"
#include "core/root/vorel.h"
#include "core/runtime/runtime.h"
#include "core/secrets/secrets.h"
#include "core/store/accounts.h"
#include "core/store/messages.h"
#include "platform/secrets/store.h"

namespace fs = std::filesystem;
using namespace vorel;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTargetRate = 2400;    // messages/s
constexpr double kTargetPeakMiB = 120;  // peak RSS during the sync
// Against mbsync in the same run: with its default flush of each message, and without.
constexpr double kTargetVsFsync = 1.2;
constexpr double kTargetVsNoFsync = 0.3;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The folder holding scripts/setup, above the working directory or else above the program.
fs::path repo_root() {
  for (fs::path start : {fs::current_path(), fs::read_symlink("/proc/self/exe").parent_path()})
    for (fs::path q = start; !q.empty() && q != q.root_path(); q = q.parent_path())
      if (fs::exists(q / "scripts" / "setup")) return q;
  return fs::current_path();
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

double mib(long kib) { return static_cast<double>(kib) / 1024; }

// Starts the peer on construction and stops it when dropped, so a failed run leaves no server
// behind.
class Server {
 public:
  Server(fs::path script, fs::path dir) : script_(std::move(script)), dir_(std::move(dir)) {
    std::string cmd = quoted(script_) + " start " + quoted(dir_) + " >/dev/null";
    started_ = std::system(cmd.c_str()) == 0;
    if (!started_) return;
    std::ifstream env(dir_ / "ports.env");
    for (std::string line; std::getline(env, line);) {
      if (line.starts_with("IMAP_PORT="))
        imap_port = static_cast<uint16_t>(std::stoi(line.substr(10)));
      if (line.starts_with("IMAPS_PORT="))
        imaps_port = static_cast<uint16_t>(std::stoi(line.substr(11)));
    }
  }
  ~Server() {
    if (started_) (void)std::system((quoted(script_) + " stop " + quoted(dir_)).c_str());
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool started() const { return started_ && imap_port != 0 && imaps_port != 0; }
  // "doveadm -c <config>" for a shell command line.
  std::string doveadm() const { return "doveadm -c " + quoted(dir_ / "dovecot.conf"); }
  fs::path user_maildir(const std::string& user) const { return dir_ / "mail" / user; }
  fs::path ca_file() const { return dir_ / "ca.pem"; }

  uint16_t imap_port = 0;
  uint16_t imaps_port = 0;

 private:
  fs::path script_;
  fs::path dir_;
  bool started_ = false;
};

// The messages Dovecot counts in all of the user's mailboxes, or -1 when doveadm fails.
long server_count(const Server& server, const std::string& user) {
  std::string cmd = server.doveadm() + " -f flow mailbox status -u " + user + " messages '*'";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return -1;
  long total = 0;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    const char* at = std::strstr(line, "messages=");
    if (at) total += std::atol(at + 9);
  }
  return ::pclose(out) == 0 ? total : -1;
}

// What the progress callback saw, stamped as it arrived.
struct Timeline {
  Clock::time_point start;
  std::optional<Clock::time_point> listed;
  std::optional<Clock::time_point> headers_done;                  // the last mailbox's MailboxDone
  std::vector<std::pair<Clock::time_point, std::size_t>> bodies;  // each batch, running total
};

struct FetchOnly {
  std::size_t bodies = 0;
  std::size_t bytes = 0;
  double seconds = 0;
};

struct Run {
  imap::SessionReport report;
  bool condstore = false;
  double login_s = 0;
  double sync_s = 0;
  long peak_kib = 0;
  // At the end of the sync: the heap's share, and that of mapped files (the database).
  long anon_kib = 0;
  long file_kib = 0;
  std::optional<FetchOnly> as_synced;      // the body fetches again, storing nothing
  std::optional<FetchOnly> selected_once;  // the same without an EXAMINE before each
};

// The body fetches of the sync over every mailbox, keeping nothing: UID FETCH of kBodyBatch
// messages, after an EXAMINE each as the sync sends them when examine_each is set, else with the
// mailbox selected once. How long the server and the client's reading take alone.
asio::awaitable<Result<FetchOnly>> fetch_only(imap::Session& session,
                                              const std::vector<model::Mailbox>& mailboxes,
                                              bool examine_each) {
  FetchOnly out;
  auto t0 = Clock::now();
  for (const auto& m : mailboxes) {
    if (!m.selectable) continue;
    VOREL_CO_ASSIGN(auto sel, co_await session.examine(m.remote_id));
    if (sel.exists == 0) continue;
    imap::Command search("UID SEARCH");
    search.raw("ALL");
    VOREL_CO_ASSIGN(auto uids, co_await session.uid_search(search));
    std::sort(uids.begin(), uids.end(), std::greater<>());
    for (std::size_t at = 0; at < uids.size(); at += imap::kBodyBatch) {
      std::span<const uint32_t> batch(uids.data() + at,
                                      std::min(imap::kBodyBatch, uids.size() - at));
      if (examine_each) VOREL_CO_TRY(co_await session.examine(m.remote_id));
      VOREL_CO_ASSIGN(auto fetched,
                      co_await session.uid_fetch(imap::uid_set(batch), "(UID BODY.PEEK[])"));
      for (const auto& f : fetched) {
        if (!f.body) continue;
        ++out.bodies;
        out.bytes += f.body->size();
      }
    }
  }
  out.seconds = seconds_between(t0, Clock::now());
  co_return out;
}

asio::awaitable<Result<Run>> first_sync(const root::Vorel& vorel, asio::thread_pool& pool,
                                        const context::Context& context,
                                        const model::Account& account, bool breakdown,
                                        Timeline& timeline) {
  Run run;
  auto t0 = Clock::now();
  VOREL_CO_ASSIGN(imap::Login login, co_await imap::connect_account(account, pool, context));
  imap::Capabilities caps;
  if (login.capabilities) {
    caps = *login.capabilities;
  } else {
    VOREL_CO_ASSIGN(caps, co_await login.session->capability());
  }
  run.condstore = caps.contains("CONDSTORE");
  run.login_s = seconds_between(t0, Clock::now());

  // Only the sync's own peak counts: the high-water mark starts again from here.
  if (std::ofstream clear("/proc/self/clear_refs"); clear) clear << "5" << std::flush;
  timeline.start = Clock::now();
  auto progress = [&timeline](imap::SyncEvent e) {
    auto now = Clock::now();
    if (std::holds_alternative<imap::SyncEvent::Listed>(e.event)) timeline.listed = now;
    if (std::holds_alternative<imap::SyncEvent::MailboxDone>(e.event)) timeline.headers_done = now;
    if (auto* b = std::get_if<imap::SyncEvent::Bodies>(&e.event))
      timeline.bodies.emplace_back(now, b->stored);
  };
  VOREL_CO_ASSIGN(run.report,
                  co_await imap::sync_session(vorel, pool, *login.session, account, std::nullopt,
                                              run.condstore, true, progress));
  run.sync_s = seconds_between(timeline.start, Clock::now());
  long hwm = status_kib("VmHWM");
  if (hwm == 0) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    hwm = usage.ru_maxrss;
  }
  run.peak_kib = hwm;
  run.anon_kib = status_kib("RssAnon");
  run.file_kib = status_kib("RssFile");

  if (breakdown) {
    VOREL_CO_ASSIGN(auto mailboxes, co_await vorel.store().read_async(
                                        pool, [id = account.id](store::Connection& c) {
                                          return store::accounts::mailboxes(c, id);
                                        }));
    VOREL_CO_ASSIGN(run.as_synced, co_await fetch_only(*login.session, mailboxes, true));
    VOREL_CO_ASSIGN(run.selected_once, co_await fetch_only(*login.session, mailboxes, false));
  }
  (void)co_await login.session->logout();
  co_return run;
}

// One mbsync download of every mailbox into a fresh Maildir under dir.
struct Mbsync {
  bool ok = false;
  long messages = 0;
  double seconds = 0;
};

// The message files of the Maildir tree under dir: the entries of every cur and new folder.
long maildir_count(const fs::path& dir) {
  long n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string parent = it->path().parent_path().filename().string();
    if (parent == "cur" || parent == "new") ++n;
  }
  return n;
}

Mbsync run_mbsync(const fs::path& dir, const Server& server, bool tls, bool fsync) {
  Mbsync out;
  const fs::path mail = dir / "mail";
  fs::create_directories(mail);
  const fs::path config = dir / "mbsyncrc";
  {
    std::ofstream c(config);
    c << "FSync " << (fsync ? "yes" : "no") << "\n\n"
      << "IMAPAccount bench\n"
      << "Host " << (tls ? "localhost" : "127.0.0.1") << "\n"
      << "Port " << (tls ? server.imaps_port : server.imap_port) << "\n"
      << "User alice\nPass wonderland\n";
    if (tls)
      c << "SSLType IMAPS\nCertificateFile " << server.ca_file().string() << "\n";
    else
      c << "SSLType None\nAuthMechs LOGIN PLAIN\n";
    c << "\nIMAPStore remote\nAccount bench\n\n"
      << "MaildirStore local\nPath " << (mail / "").string() << "\nInbox "
      << (mail / "INBOX").string() << "\nSubFolders Verbatim\n\n"
      << "Channel bench\nFar :remote:\nNear :local:\nPatterns *\nCreate Near\n"
      << "Sync Pull\nSyncState *\n";
  }
  std::string cmd =
      "mbsync -q -c " + quoted(config) + " -a >" + quoted(dir / "mbsync.log") + " 2>&1";
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  out.seconds = seconds_between(t0, Clock::now());
  out.ok = rc == 0;
  out.messages = maildir_count(mail);
  if (!out.ok) {
    std::ifstream log(dir / "mbsync.log");
    std::stringstream text;
    text << log.rdbuf();
    std::fprintf(stderr, "bench_imap_sync: mbsync failed (status %d): %s\n", rc,
                 text.str().c_str());
  }
  return out;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_imap_sync: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = std::stoi(bench::arg(argc, argv, "--count", "20000"));
  const bool tls = bench::arg(argc, argv, "--security", "plain") == "tls";
  const bool breakdown = bench::arg(argc, argv, "--breakdown", "yes") == "yes";
  const std::string compare = bench::arg(argc, argv, "--compare", "");
  if (!compare.empty() && compare != "mbsync") return fail("--compare takes mbsync only");
  const fs::path corpus = bench::corpus(count, bench::arg(argc, argv, "--corpus", ""));
  if (::geteuid() != 0) return fail("needs root: Dovecot runs its mail as nobody:nogroup");

  const fs::path base =
      fs::temp_directory_path() / ("vorel-bench-imap-sync-" + std::to_string(::getpid()));
  fs::create_directories(base);
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{base};

  // Seeding: the corpus's Maildir++ tree becomes alice's mail before anyone logs in, then
  // Dovecot indexes it so the sync does not pay for the server's first look.
  Server server(repo_root() / "tests" / "peers" / "dovecot", base / "dovecot");
  if (!server.started()) return fail("the Dovecot peer did not start");
  auto t_seed = Clock::now();
  const fs::path maildir = server.user_maildir("alice");
  std::string copy = "mkdir -p " + quoted(maildir) + " && cp -r " + quoted(corpus) + "/. " +
                     quoted(maildir) + " && chown -R nobody:nogroup " + quoted(maildir);
  if (std::system(copy.c_str()) != 0) return fail("cannot copy the corpus into the Maildir");
  double seed_s = seconds_between(t_seed, Clock::now());
  auto t_index = Clock::now();
  if (std::system((server.doveadm() + " index -u alice '*' >/dev/null").c_str()) != 0)
    return fail("doveadm index failed");
  long served = server_count(server, "alice");
  double index_s = seconds_between(t_index, Clock::now());
  if (served < 0) return fail("doveadm mailbox status failed");
  std::printf("served: %ld messages (%d asked), copied in %.2f s, indexed in %.2f s\n", served,
              count, seed_s, index_s);

  const context::Context context = context::Context::make(base / "Vorel", runtime::system_clock(),
                                                          platform::secrets::memory_store());
  auto vorel = root::Vorel::open(base / "Vorel");
  if (!vorel) return fail(vorel.error().text());
  store::accounts::NewAccount n;
  n.address = "alice@example.com";
  n.username = "alice";
  n.imap_host = tls ? "localhost" : "127.0.0.1";  // the test certificate names localhost only
  n.imap_port = tls ? server.imaps_port : server.imap_port;
  n.smtp_host = "127.0.0.1";
  auto account = vorel->store().write([&](store::Connection& c) -> Result<model::Account> {
    VOREL_ASSIGN(auto a, store::accounts::insert_account(c, n));
    if (!tls) return a;
    auto settings = a.settings();
    settings.imap_security = model::Security::Tls;
    return store::accounts::update_account(c, a.id, settings);
  });
  if (!account) return fail(account.error().text());
  if (auto set = secrets::set_password(*context.secrets, account->secret_ref, "wonderland"); !set)
    return fail(set.error().text());
  // The system trust store, as the account uses, with the peer's CA in it.
  if (tls) ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);

  // The client runs on this thread's io_context; store steps on the runtime's blocking pool.
  runtime::Runtime rt;
  const long baseline_kib = status_kib("VmRSS");
  Timeline timeline;
  asio::io_context io;
  auto done =
      asio::co_spawn(io, first_sync(*vorel, rt.blocking(), context, *account, breakdown, timeline),
                     asio::use_future);
  io.run();
  auto run = done.get();
  if (!run) return fail("sync failed: " + run.error().text());

  // The body text the download left to the idle indexer, indexed as the engine does after a
  // round, at once.
  auto left = vorel->store().read(
      [](store::Connection& c) { return store::messages::text_pending_count(c); });
  if (!left) return fail(left.error().text());
  auto t_text = Clock::now();
  auto indexed = engine::index_pending_text(*vorel);
  if (!indexed) return fail("indexing body text failed: " + indexed.error().text());
  const double text_s = seconds_between(t_text, Clock::now());
  auto still = vorel->store().read(
      [](store::Connection& c) { return store::messages::text_pending_count(c); });
  if (!still) return fail(still.error().text());

  const auto& r = run->report;
  const double rate = static_cast<double>(r.new_count) / run->sync_s;
  const double peak = mib(run->peak_kib);
  std::printf(
      "sync (%s, CONDSTORE %s): %zu mailboxes, %zu messages, %zu bodies in %.2f s = %.0f "
      "messages/s (login %.3f s)\n",
      tls ? "TLS" : "plain", run->condstore ? "on" : "off", r.mailboxes, r.new_count, r.bodies,
      run->sync_s, rate, run->login_s);
  if (timeline.listed && timeline.headers_done) {
    double list_s = seconds_between(timeline.start, *timeline.listed);
    double headers_s = seconds_between(*timeline.listed, *timeline.headers_done);
    double bodies_s = run->sync_s - seconds_between(timeline.start, *timeline.headers_done);
    std::vector<double> batches;
    Clock::time_point prev = *timeline.headers_done;
    for (const auto& [at, stored] : timeline.bodies) {
      batches.push_back(std::chrono::duration<double, std::milli>(at - prev).count());
      prev = at;
    }
    std::printf(
        "  list %.3f s, headers %.2f s (%.0f/s), bodies %.2f s (%.0f/s; %zu batches, "
        "p50 %.2f ms, p95 %.2f ms)\n",
        list_s, headers_s, static_cast<double>(r.new_count) / headers_s, bodies_s,
        static_cast<double>(r.bodies) / bodies_s, batches.size(), percentile(batches, 0.5),
        percentile(batches, 0.95));
    if (run->as_synced && run->selected_once) {
      const FetchOnly& a = *run->as_synced;
      const FetchOnly& b = *run->selected_once;
      std::printf(
          "  the body fetches alone, storing nothing: %zu bodies (%.1f MiB) in %.2f s with an "
          "EXAMINE before each %zu, %.2f s with each mailbox selected once; so storing took "
          "about %.2f s of the body phase\n",
          a.bodies, static_cast<double>(a.bytes) / 1048576, a.seconds, imap::kBodyBatch, b.seconds,
          bodies_s - b.seconds);
    }
  }
  std::printf(
      "memory: RSS %.1f MiB before the sync, peak %.1f MiB during it (at its end %.1f MiB "
      "anonymous, %.1f MiB mapped files)\n",
      mib(baseline_kib), peak, mib(run->anon_kib), mib(run->file_kib));
  std::printf(
      "full-text index: %lld bodies' words left to the idle indexer, indexed in %.2f s after "
      "the sync (sync and index together %.2f s = %.0f messages/s)\n",
      static_cast<long long>(*left), text_s, run->sync_s + text_s,
      static_cast<double>(r.new_count) / (run->sync_s + text_s));
  bool complete =
      static_cast<long>(r.new_count) == served && r.bodies == r.new_count && *still == 0;
  std::printf("targets: >= %.0f messages/s %s, peak <= %.0f MiB %s, every message and body %s\n",
              kTargetRate, rate >= kTargetRate ? "met" : "MISSED", kTargetPeakMiB,
              peak <= kTargetPeakMiB ? "met" : "MISSED", complete ? "synced" : "NOT synced");
  if (compare != "mbsync") return complete ? 0 : 1;

  // Both downloads after Vorel's, from the same warm server, each into folders of its own.
  bool all_there = true;
  double ratios[2] = {0, 0};
  const double indexed_rate = static_cast<double>(r.new_count) / (run->sync_s + text_s);
  for (bool fsync : {true, false}) {
    Mbsync m = run_mbsync(base / (fsync ? "mbsync-fsync" : "mbsync-nofsync"), server, tls, fsync);
    if (!m.ok) return fail("mbsync did not finish");
    const double m_rate = static_cast<double>(m.messages) / m.seconds;
    ratios[fsync ? 0 : 1] = rate / m_rate;
    all_there &= m.messages == served;
    std::printf(
        "mbsync (FSync %s): %ld messages in %.2f s = %.0f messages/s; Vorel/mbsync %.2f (%.2f "
        "with the body text indexed)\n",
        fsync ? "yes" : "no", m.messages, m.seconds, m_rate, rate / m_rate, indexed_rate / m_rate);
  }
  std::printf(
      "targets against mbsync: >= %.1fx with fsync %s (%.2fx), >= %.1fx without %s (%.2fx), "
      "every message downloaded by mbsync %s\n",
      kTargetVsFsync, ratios[0] >= kTargetVsFsync ? "met" : "MISSED", ratios[0], kTargetVsNoFsync,
      ratios[1] >= kTargetVsNoFsync ? "met" : "MISSED", ratios[1], all_there ? "yes" : "NO");
  return complete && all_there ? 0 : 1;
}
