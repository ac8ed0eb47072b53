// Measures an IMAP account's first sync with bodies: the corpus served by a loopback Dovecot
// (tests/peers/servers/dovecot, its Maildir files dropped straight into alice's folders and
// indexed, and the disk flushed, before the clock starts), synced into an empty data folder, then
// the idle indexer's pass over the body text the download left to it. The headline is the two
// together, the rate at which mail becomes searchable; the sync alone is printed beside it, each
// with its CPU seconds per 1,000 messages, medians over --runs fresh data folders. The first run
// also prints the header and body phases, the peak memory, and the time the same body fetches take
// without storing anything, which splits the body phase into the network's share and the store's.
// Each side prints the bytes it wrote to disk (the store's log, checkpoints and merges included, up
// to the store's closing), per byte of mail and per byte of what it keeps on disk at the end, as
// the kernel counts them; Vorel's side also the bytes it handed to write calls, which the disk
// is closer to (see bench::handed_bytes).
//
// With --compare mbsync, isync's mbsync then downloads the same mail from the same server into
// fresh Maildirs as many times, once flushing each message as it does by default and once with
// "FSync no", and the rates are set side by side; when notmuch is installed, its indexing of the
// unflushed Maildir is added to mbsync's time as the counterpart of Vorel's indexer. The machine's
// load is printed before each side.
//
//   bench_imap_sync [--count N] [--runs N] [--corpus DIR] [--security plain|tls]
//                   [--breakdown yes|no] [--compare mbsync]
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
#include "bench/support/usage.h"
#include "core/base/runtime/runtime.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/messages.h"
#include "core/engine/engine/rescan.h"
#include "core/protocols/context/context.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/imap/names.h"
#include "core/protocols/imap/sync/sync.h"
#include "core/protocols/secrets/secrets.h"
#include "platform/secrets/store.h"

namespace fs = std::filesystem;
using namespace vorel;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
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
  std::optional<Clock::time_point> headers_done;  // the last mailbox's MailboxDone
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
  long start_kib = 0;  // resident when the sync started: what earlier runs and the bench hold
  // At the end of the sync: the heap's share, and that of mapped files (the database).
  long anon_kib = 0;
  long file_kib = 0;
  double sync_cpu_s = 0;
  std::optional<FetchOnly> fetch_only;  // the body fetches again, storing nothing
};

// The body fetches of the sync over every mailbox, keeping nothing: UID FETCH of kBodyBatch
// messages with each mailbox selected once. How long the server and the client's reading take
// alone.
asio::awaitable<Result<FetchOnly>> fetch_only(imap::Session& session,
                                              const std::vector<model::Mailbox>& mailboxes) {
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
      VOREL_CO_ASSIGN(auto fetched,
                      co_await session.uid_fetch(imap::UidSet::of(batch),
                                                 imap::FetchItem::Uid | imap::FetchItem::Body));
      for (const auto& f : fetched.answers) {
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
  run.start_kib = status_kib("VmRSS");
  timeline.start = Clock::now();
  const double cpu0 = bench::cpu_seconds();
  auto progress = [&timeline](imap::SyncEvent e) {
    auto now = Clock::now();
    if (std::holds_alternative<imap::SyncEvent::Listed>(e.event)) timeline.listed = now;
    if (std::holds_alternative<imap::SyncEvent::MailboxDone>(e.event)) timeline.headers_done = now;
  };
  VOREL_CO_ASSIGN(run.report,
                  co_await imap::sync_session(vorel, pool, *login.session, account, std::nullopt,
                                              run.condstore, true, progress));
  run.sync_s = seconds_between(timeline.start, Clock::now());
  run.sync_cpu_s = bench::cpu_seconds() - cpu0;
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
    VOREL_CO_ASSIGN(run.fetch_only, co_await fetch_only(*login.session, mailboxes));
  }
  (void)co_await login.session->logout();
  co_return run;
}

// Writes what the file system holds in memory out to the disk, before a side's clock starts. The
// server's Maildir is copied in just before the runs, and each run leaves its own files: unflushed,
// those hundreds of MiB were written out by the first flush of whoever's clock ran next (Vorel's
// flush of a batch of bodies), and not by mbsync's, which flushes its own files only.
void flush_file_system() {
  const auto start = Clock::now();
  ::sync();
  std::printf("  the disk was flushed first, in %.2f s\n", seconds_between(start, Clock::now()));
}

// One mbsync download of every mailbox into a fresh Maildir under dir.
struct Mbsync {
  bool ok = false;
  long messages = 0;
  double seconds = 0;
  double cpu_s = 0;       // the child processes' CPU time
  double written = 0;     // bytes the child processes wrote
  double store_size = 0;  // the Maildir's size on disk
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
  const double cpu0 = bench::cpu_seconds(true);
  const double written0 = bench::written_bytes(true);
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  out.seconds = seconds_between(t0, Clock::now());
  out.cpu_s = bench::cpu_seconds(true) - cpu0;
  out.written = bench::written_bytes(true) - written0;
  out.store_size = bench::disk_bytes(mail);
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

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// notmuch's first indexing of the Maildir tree mbsync wrote under dir: what mbsync's mail needs
// to be searchable, as Vorel's indexer does for its own. Seconds and CPU seconds; none on failure.
std::optional<std::pair<double, double>> run_notmuch(const fs::path& dir) {
  const fs::path config = dir / "notmuch-config";
  {
    std::ofstream c(config);
    c << "[database]\npath=" << (dir / "mail").string() << "\n[new]\ntags=unread;inbox;\n"
      << "[maildir]\nsynchronize_flags=true\n";
  }
  std::string cmd = "NOTMUCH_CONFIG=" + quoted(config) + " notmuch new --quiet >" +
                    quoted(dir / "notmuch.log") + " 2>&1";
  const double cpu0 = bench::cpu_seconds(true);
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "bench_imap_sync: notmuch new failed; see %s\n",
                 (dir / "notmuch.log").c_str());
    return std::nullopt;
  }
  return std::pair{seconds_between(t0, Clock::now()), bench::cpu_seconds(true) - cpu0};
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_imap_sync: %s\n", what.c_str());
  return 1;
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_imap_sync [--count N] [--runs N] [--corpus DIR] [--security plain|tls] "
    "[--breakdown yes|no] [--compare mbsync]\n"
    "  --count N      messages in the corpus (20000)\n"
    "  --runs N       fresh data folders synced; medians are printed (3)\n"
    "  --corpus DIR   a Maildir corpus to use instead of the generated one\n"
    "  --security X   plain or tls between Vorel and Dovecot (plain)\n"
    "  --breakdown X  yes prints the phases of the first run (yes)\n"
    "  --compare mbsync  isync's mbsync downloads the same mail too\n";

int main(int argc, char** argv) {
  vorel::bench::answer_help(argc, argv, kUsage);
  ::setenv("G_SLICE", "always-malloc", 0);  // as Vorel's own program does
  const int count = std::stoi(bench::arg(argc, argv, "--count", "20000"));
  const bool tls = bench::arg(argc, argv, "--security", "plain") == "tls";
  const bool breakdown = bench::arg(argc, argv, "--breakdown", "yes") == "yes";
  const std::string compare = bench::arg(argc, argv, "--compare", "");
  const int runs = std::max(1, std::stoi(bench::arg(argc, argv, "--runs", "3")));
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
  Server server(repo_root() / "tests" / "peers" / "servers" / "dovecot", base / "dovecot");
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
  double mail_bytes = 0;
  for (const auto& f : bench::mail_files(corpus, count))
    mail_bytes += static_cast<double>(fs::file_size(f.path));

  // Each run syncs into a data folder of its own, on one runtime: the client on this thread's
  // io_context, store steps on the runtime's blocking pool.
  runtime::Runtime rt;
  struct Figures {
    double sync_s = 0, sync_cpu_s = 0, text_s = 0, text_cpu_s = 0;
    double written = 0, handed = 0, store_size = 0;  // bytes
    long peak_kib = 0;
    bool complete = false;
  };
  std::vector<Figures> figures;
  for (int at = 0; at < runs; ++at) {
    const fs::path data = base / ("Vorel-" + std::to_string(at));
    const context::Context context =
        context::Context::make(data, runtime::system_clock(), platform::secrets::memory_store());
    // Held so that it can be closed, its log checkpointed, before the bytes written are read.
    std::optional<root::Vorel> vorel;
    if (auto opened = root::Vorel::open(data))
      vorel.emplace(std::move(*opened));
    else
      return fail(opened.error().text());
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

    std::printf("Vorel, run %d of %d (%s)\n", at + 1, runs, bench::load_average().c_str());
    flush_file_system();
    const long baseline_kib = status_kib("VmRSS");
    const double written0 = bench::written_bytes();
    const double handed0 = bench::handed_bytes();
    const bool first = at == 0;
    Timeline timeline;
    asio::io_context io;
    auto done = asio::co_spawn(
        io, first_sync(*vorel, rt.blocking(), context, *account, breakdown && first, timeline),
        asio::use_future);
    io.run();
    auto run = done.get();
    if (!run) return fail("sync failed: " + run.error().text());

    // The body text the download left to the idle indexer, indexed at once as the engine's idle
    // loop does after a round: the same steps, each loading the next batch while it writes.
    auto left = vorel->store().read(
        [](store::Connection& c) { return store::messages::text_pending_count(c); });
    if (!left) return fail(left.error().text());
    const double text_cpu0 = bench::cpu_seconds();
    auto t_text = Clock::now();
    auto indexed = engine::index_pending_text(*vorel);
    if (!indexed) return fail("indexing body text failed: " + indexed.error().text());
    Figures f;
    f.text_s = seconds_between(t_text, Clock::now());
    f.text_cpu_s = bench::cpu_seconds() - text_cpu0;
    auto still = vorel->store().read(
        [](store::Connection& c) { return store::messages::text_pending_count(c); });
    if (!still) return fail(still.error().text());
    // The idle loop then merges the index's segments, slice by slice, for quick matches: not
    // part of the headline, since searches work meanwhile, but the work indexing left over.
    auto t_merge = Clock::now();
    for (;;) {
      const store::Store& s = vorel->store();
      auto merged = s.write([&s](store::Connection& c) {
        return store::messages::merge_text_index_while(c, [&s] { return !s.writer_wanted(); });
      });
      if (!merged) return fail("merging the full-text index failed: " + merged.error().text());
      if (!*merged) break;
    }
    const double merge_s = seconds_between(t_merge, Clock::now());
    vorel.reset();
    f.written = bench::written_bytes() - written0;
    f.handed = bench::handed_bytes() - handed0;
    f.store_size = bench::disk_bytes(data);

    const auto& r = run->report;
    f.sync_s = run->sync_s;
    f.sync_cpu_s = run->sync_cpu_s;
    f.peak_kib = run->peak_kib - run->start_kib;
    f.complete = static_cast<long>(r.new_count) == served && r.bodies == r.new_count && *still == 0;
    const double per_k = 1000 / static_cast<double>(std::max<std::size_t>(r.new_count, 1));
    std::printf(
        "  synced and indexed: %zu messages in %.2f s = %.0f messages/s, %.2f CPU-s per 1,000\n"
        "  sync (%s, CONDSTORE %s): %zu mailboxes, %zu bodies in %.2f s = %.0f messages/s, "
        "%.2f CPU-s per 1,000 (login %.3f s); then %lld bodies' words left to the idle indexer "
        "in %.2f s, and its merges in %.2f s\n",
        r.new_count, f.sync_s + f.text_s, static_cast<double>(r.new_count) / (f.sync_s + f.text_s),
        (f.sync_cpu_s + f.text_cpu_s) * per_k, tls ? "TLS" : "plain", run->condstore ? "on" : "off",
        r.mailboxes, r.bodies, f.sync_s, static_cast<double>(r.new_count) / f.sync_s,
        f.sync_cpu_s * per_k, run->login_s, static_cast<long long>(*left), f.text_s, merge_s);
    if (first && timeline.listed && timeline.headers_done) {
      double list_s = seconds_between(timeline.start, *timeline.listed);
      double headers_s = seconds_between(*timeline.listed, *timeline.headers_done);
      double bodies_s = run->sync_s - seconds_between(timeline.start, *timeline.headers_done);
      std::printf("  list %.3f s, headers %.2f s (%.0f/s), bodies %.2f s (%.0f/s)\n", list_s,
                  headers_s, static_cast<double>(r.new_count) / headers_s, bodies_s,
                  static_cast<double>(r.bodies) / bodies_s);
      if (run->fetch_only) {
        const FetchOnly& b = *run->fetch_only;
        std::printf(
            "  the body fetches alone, storing nothing: %zu bodies (%.1f MiB) in %.2f s; so "
            "storing took about %.2f s of the body phase\n",
            b.bodies, static_cast<double>(b.bytes) / 1048576, b.seconds, bodies_s - b.seconds);
      }
    }
    std::printf(
        "  memory: the sync's own peak %.1f MiB above the %.1f MiB resident when it started "
        "(%.1f MiB before this run; at its end %.1f MiB anonymous, %.1f MiB mapped files)\n",
        mib(run->peak_kib - run->start_kib), mib(run->start_kib), mib(baseline_kib),
        mib(run->anon_kib), mib(run->file_kib));
    std::printf(
        "  disk: wrote %.1f MiB through the merges and closing the store, %.2fx the mail (%.1f "
        "MiB), %.2fx the store's size on disk (%.1f MiB); in write calls %.1f MiB, %.2fx the "
        "store\n",
        f.written / 1048576, f.written / mail_bytes, mail_bytes / 1048576, f.written / f.store_size,
        f.store_size / 1048576, f.handed / 1048576, f.handed / f.store_size);
    figures.push_back(f);
  }

  auto middle = [&](auto field) {
    std::vector<double> v;
    for (const auto& f : figures) v.push_back(field(f));
    return bench::median(std::move(v));
  };
  const double messages = static_cast<double>(served);
  const double indexed_rate =
      middle([&](const Figures& f) { return messages / (f.sync_s + f.text_s); });
  const double sync_rate = middle([&](const Figures& f) { return messages / f.sync_s; });
  const double indexed_cpu =
      middle([&](const Figures& f) { return (f.sync_cpu_s + f.text_cpu_s) * 1000 / messages; });
  const double sync_cpu = middle([&](const Figures& f) { return f.sync_cpu_s * 1000 / messages; });
  const double peak = mib(
      static_cast<long>(middle([](const Figures& f) { return static_cast<double>(f.peak_kib); })));
  const bool complete = std::ranges::all_of(figures, [](const Figures& f) { return f.complete; });
  const double written_vs_mail = middle([&](const Figures& f) { return f.written / mail_bytes; });
  const double written_vs_store = middle([](const Figures& f) { return f.written / f.store_size; });
  const double handed_vs_store = middle([](const Figures& f) { return f.handed / f.store_size; });
  std::printf(
      "Vorel, medians of %d: synced and body text indexed %.0f messages/s (%.2f CPU-s per "
      "1,000); sync alone %.0f messages/s (%.2f CPU-s per 1,000); the sync's own peak %.1f MiB; "
      "wrote %.2fx "
      "the mail, %.2fx the store's size on disk (%.2fx in write calls)\n",
      runs, indexed_rate, indexed_cpu, sync_rate, sync_cpu, peak, written_vs_mail, written_vs_store,
      handed_vs_store);
  std::printf("every message and body %s\n", complete ? "synced" : "NOT synced");
  if (compare != "mbsync") return complete ? 0 : 1;

  // mbsync after Vorel, from the same warm server, each run into folders of its own.
  const bool notmuch = on_path("notmuch");
  if (!notmuch) std::printf("notmuch is not installed: mbsync's side has no indexing\n");
  bool all_there = true;
  double m_rates[2] = {0, 0};
  double m_indexed_rate = 0;
  for (bool fsync : {true, false}) {
    std::vector<double> rates, cpus, indexed_rates, vs_mail, vs_store;
    for (int at = 0; at < runs; ++at) {
      std::printf("mbsync (FSync %s), run %d of %d (%s)\n", fsync ? "yes" : "no", at + 1, runs,
                  bench::load_average().c_str());
      flush_file_system();
      const fs::path dir =
          base / ((fsync ? "mbsync-fsync-" : "mbsync-nofsync-") + std::to_string(at));
      Mbsync m = run_mbsync(dir, server, tls, fsync);
      if (!m.ok) return fail("mbsync did not finish");
      all_there &= m.messages == served;
      rates.push_back(static_cast<double>(m.messages) / m.seconds);
      cpus.push_back(m.cpu_s * 1000 / static_cast<double>(std::max(m.messages, 1L)));
      vs_mail.push_back(m.written / mail_bytes);
      vs_store.push_back(m.written / m.store_size);
      std::printf(
          "  %ld messages in %.2f s = %.0f messages/s, %.2f CPU-s per 1,000; wrote %.1f MiB, "
          "%.2fx the mail, %.2fx its Maildir's size on disk (%.1f MiB)\n",
          m.messages, m.seconds, rates.back(), cpus.back(), m.written / 1048576, vs_mail.back(),
          vs_store.back(), m.store_size / 1048576);
      if (fsync || !notmuch) continue;
      auto indexing = run_notmuch(dir);
      if (!indexing) return fail("notmuch did not finish");
      indexed_rates.push_back(static_cast<double>(m.messages) / (m.seconds + indexing->first));
      std::printf("  notmuch new: %.2f s; with it %.0f messages/s\n", indexing->first,
                  indexed_rates.back());
    }
    m_rates[fsync ? 0 : 1] = bench::median(rates);
    std::printf(
        "mbsync (FSync %s), medians of %d: %.0f messages/s (%.2f CPU-s per 1,000); wrote %.2fx "
        "the mail, %.2fx its Maildir's size on disk\n",
        fsync ? "yes" : "no", runs, m_rates[fsync ? 0 : 1], bench::median(cpus),
        bench::median(vs_mail), bench::median(vs_store));
    if (!indexed_rates.empty()) {
      m_indexed_rate = bench::median(indexed_rates);
      std::printf("mbsync (FSync no) and notmuch new, median: %.0f messages/s\n", m_indexed_rate);
    }
  }
  const double vs_fsync = sync_rate / m_rates[0];
  const double vs_nofsync = indexed_rate / m_rates[1];
  const double sync_vs_nofsync = sync_rate / m_rates[1];
  std::printf(
      "Vorel/mbsync: synced and indexed %.2fx mbsync without fsync; sync alone %.2fx without "
      "fsync, %.2fx with fsync",
      vs_nofsync, sync_vs_nofsync, vs_fsync);
  if (m_indexed_rate > 0)
    std::printf("; synced and indexed %.2fx mbsync with notmuch", indexed_rate / m_indexed_rate);
  std::printf("; every message downloaded by mbsync %s\n", all_there ? "yes" : "NO");
  return complete && all_there ? 0 : 1;
}
