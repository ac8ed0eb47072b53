// Starts tests/peers/servers/dovecot in a fresh folder and drives doveadm against it. Child
// processes are spawned without a shell, their output kept in files in the peer's folder, away from
// the test output.
#include "tests/support/peers/dovecot.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

// Gives tests a real IMAP server of their own. Dovecot::start makes a folder, spawns a watcher
// that will clean it up, runs the peer script and reads the ports from the ports.env in that
// folder; the object then owns the folder and the watcher until it is destroyed. The mailbox
// operations run doveadm as a child process on the folder's configuration, and those that return
// data parse its text output. Errors come back as Results, except from start, which returns null
// and leaves the reason for failure() to tell.
extern char** environ;

namespace vorel::testing {
namespace {

namespace fs = std::filesystem;

// One text for the whole process: each start clears it, so it speaks of the latest start only.
std::string& last_failure() {
  static std::string text;
  return text;
}

fs::path script_path() { return peer_script("dovecot"); }

// An executable by name from PATH, or from the sbin folders a non-login shell may lack.
std::optional<fs::path> find_program(std::string_view name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Added at the end, so a program found through PATH wins over one in these folders.
  dirs += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::istringstream in(dirs);
  for (std::string d; std::getline(in, d, ':');) {
    // An empty entry in PATH would mean the current folder; it is passed over.
    if (d.empty()) continue;
    fs::path p = fs::path(d) / name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// A file that cannot be opened reads as empty text, so a missing ports.env shows up in start as
// missing ports.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder the server's mail processes, which run as nobody, can reach.
Result<fs::path> make_folder() {
  fs::path base = fs::temp_directory_path();
  // Reaching a folder takes search permission on every folder above it. With a temporary folder
  // inside a home of mode 0700, the walk upwards finds the missing bit for others and falls back
  // to /tmp.
  for (fs::path p = base; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      base = "/tmp";
      break;
    }
    // The root is its own parent, so without this the walk would never end.
    if (p == p.parent_path()) break;
  }
  std::string tmpl = (base / "vorel-dovecot-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return std::unexpected(Error::from_errno(errno));
  // mkdtemp creates the folder with mode 0700, which would shut out the mail processes running as
  // nobody.
  chmod(tmpl.c_str(), 0755);
  return fs::path(tmpl);
}

struct Ran {
  int status = -1;  // the exit code, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (an absolute path) with stdin from input_file (or /dev/null) and its output
// collected through files under scratch.
Result<Ran> run(const std::vector<std::string>& argv, const fs::path& scratch,
                const fs::path& input_file = "/dev/null") {
  static std::atomic<unsigned> counter{0};
  // The counter keeps the output files of runs in the same folder apart, also when they overlap.
  std::string stem = (scratch / (".spawn-" + std::to_string(counter++))).string();
  std::string out_path = stem + ".out", err_path = stem + ".err";

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
  // Files rather than pipes: a child that writes a lot never blocks on a full pipe, and a server
  // left running with these descriptors open does not hold up the reader, which waits only for the
  // direct child.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) return std::unexpected(Error::from_errno(rc));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
  Ran ran;
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = read_all(out_path);
  ran.err = read_all(err_path);
  std::error_code ec;
  fs::remove(out_path, ec);
  fs::remove(err_path, ec);
  return ran;
}

// Spawns a process in its own session, so a Ctrl-C meant for the tests does not reach it, that
// waits for EOF on its stdin and then stops the server and removes its folder. Returns the
// pipe's write end, whose closing (by us, or by the kernel when we die) sets it off.
Result<std::pair<int, pid_t>> spawn_watcher(const fs::path& dir) {
  int fds[2];
  // Close-on-exec keeps the write end out of the watcher and of other children. A copy held by one
  // of them would keep the pipe open, and the watcher would not see the end of file when this
  // process closes its own or dies.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno(errno));
  const std::string bash = "/bin/bash", script = script_path().string(), folder = dir.string();
  // After bash -c and this body, the next two arguments become $0, the peer script, and $1, the
  // folder. The paths are thus never parsed as shell code and may contain spaces.
  const std::string body = R"(read -r _ || true; "$0" stop "$1"; rm -rf -- "$1")";
  std::vector<char*> args = {const_cast<char*>(bash.c_str()),   const_cast<char*>("-c"),
                             const_cast<char*>(body.c_str()),   const_cast<char*>(script.c_str()),
                             const_cast<char*>(folder.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 does not inherit close-on-exec, so it survives into bash as its
  // stdin.
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session takes the watcher out of the terminal's foreground process group, the one Ctrl-C
  // signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bash.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return std::unexpected(Error::from_errno(rc));
  }
  return std::pair{fds[1], pid};
}

// Closing comes first, since the watcher acts only at end of file and waiting before that would
// hang. Once the wait returns, the stop command has run and the watcher has tried to remove the
// folder.
void release_watcher(int fd, pid_t pid) {
  close(fd);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<uint16_t> port_from(const std::string& env, std::string_view key) {
  std::istringstream in(env);
  for (std::string line; std::getline(in, line);) {
    // The '=' must follow the key directly, so a longer name that begins with the key does not
    // match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    uint16_t port = 0;
    const char* begin = line.data() + key.size() + 1;
    auto [end, ec] = std::from_chars(begin, line.data() + line.size(), port);
    // "IMAP_PORT=10143" gives 10143. A value above 65535 is out of range for the type and, like 0
    // or text without a leading number, is passed over; a later line with the key may still supply
    // the port.
    if (ec == std::errc() && port != 0) return port;
  }
  return std::nullopt;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The whole text must be a number that fits 32 bits: "17" gives 17, while "", "17x" and
// "4294967296" give none.
std::optional<uint32_t> number(std::string_view s) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::unique_ptr<Dovecot> Dovecot::start(bool plain_caps, const std::string& oauth2_url,
                                        std::pair<uint16_t, uint16_t> first_ports) {
  last_failure().clear();
  auto fail = [](std::string why) {
    last_failure() = std::move(why);
    return nullptr;
  };
  // Checked before anything is created, so a machine without the server gets a clear reason and no
  // folder is left behind.
  if (!find_program("dovecot") || !find_program("doveadm"))
    return fail("dovecot-imapd is not installed");

  auto dir = make_folder();
  if (!dir) return fail("no folder for the Dovecot peer: " + dir.error().text());
  // The watcher comes first so that even a crash while starting leaves nothing behind.
  auto watcher = spawn_watcher(*dir);
  // With no watcher to clean up, the folder has to be removed here.
  if (!watcher) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
    return fail("cannot watch the Dovecot peer: " + watcher.error().text());
  }
  auto [fd, pid] = *watcher;

  std::vector<std::string> argv = {script_path().string(), "start", dir->string()};
  if (plain_caps) argv.push_back("--plain-caps");
  if (!oauth2_url.empty()) argv.insert(argv.end(), {"--oauth2", oauth2_url});
  // A first port of 0 leaves the option out. Otherwise both ports travel as one argument: {10143,
  // 10993} becomes "--ports" followed by "10143 10993".
  if (first_ports.first != 0)
    argv.insert(argv.end(), {"--ports", std::to_string(first_ports.first) + " " +
                                            std::to_string(first_ports.second)});
  auto ran = run(argv, *dir);
  std::string env = read_all(*dir / "ports.env");
  auto imap = port_from(env, "IMAP_PORT");
  auto imaps = port_from(env, "IMAPS_PORT");
  // An exit status of 0 is not enough: without both ports the tests could not connect, so that
  // counts as a failed start too.
  if (!ran || ran->status != 0 || !imap || !imaps) {
    std::string why = !ran ? ran.error().text() : ran->out + ran->err;
    // Stops whatever the script had already started and removes the folder. The script's output
    // was copied into `why` before.
    release_watcher(fd, pid);
    return fail("the Dovecot peer did not start: " + why);
  }
  return std::unique_ptr<Dovecot>(new Dovecot(*dir, *imap, *imaps, fd, pid));
}

const std::string& Dovecot::failure() { return last_failure(); }

Dovecot::Dovecot(fs::path dir, uint16_t imap_port, uint16_t imaps_port, int watcher_fd,
                 pid_t watcher)
    : dir_(std::move(dir)),
      imap_port_(imap_port),
      imaps_port_(imaps_port),
      watcher_fd_(watcher_fd),
      watcher_(watcher) {}

Dovecot::~Dovecot() {
  // Waits for the server to be stopped before the folder goes. The watcher deletes the folder
  // itself; remove_all takes what may be left, with an error code so that the destructor does not
  // throw.
  release_watcher(watcher_fd_, watcher_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Result<std::string> Dovecot::doveadm(const std::vector<std::string>& args) const {
  return doveadm_with_input(args, "/dev/null");
}

Result<std::string> Dovecot::doveadm_with_input(const std::vector<std::string>& args,
                                                const fs::path& input) const {
  auto program = find_program("doveadm");
  if (!program) return std::unexpected(Error::other("doveadm is not installed"));
  // The explicit -c makes doveadm talk to this peer and not to a server configured on the machine.
  std::vector<std::string> argv = {program->string(), "-c", (dir_ / "dovecot.conf").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  VOREL_ASSIGN(Ran ran, run(argv, dir_, input));
  // Covers a child killed by a signal as well, which run() reports as -1. The message carries the
  // command and both outputs, because their files are already deleted.
  if (ran.status != 0) {
    std::string command = "doveadm";
    for (const std::string& a : args) command += " " + a;
    return std::unexpected(Error::other(command + " exited with " + std::to_string(ran.status) +
                                        ": " + ran.out + ran.err));
  }
  return std::move(ran.out);
}

Result<void> Dovecot::save(std::string_view user, std::string_view mailbox,
                           std::string_view raw_message) const {
  static std::atomic<unsigned> counter{0};
  fs::path input = dir_ / (".message-" + std::to_string(counter++) + ".eml");
  {
    // The stream lives in its own block so that it is closed, and the message written out, before
    // doveadm opens the file.
    std::ofstream out(input, std::ios::binary);
    out.write(raw_message.data(), static_cast<std::streamsize>(raw_message.size()));
    if (!out) return std::unexpected(Error::io("cannot write " + input.string()));
  }
  auto saved =
      doveadm_with_input({"save", "-u", std::string(user), "-m", std::string(mailbox)}, input);
  // Removed whether or not the save worked; a failure to remove it does not hide the result of the
  // save.
  std::error_code ec;
  fs::remove(input, ec);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

Result<void> Dovecot::create_mailbox(std::string_view user, std::string_view name) const {
  VOREL_TRY(doveadm({"mailbox", "create", "-u", std::string(user), std::string(name)}));
  return {};
}

Result<std::vector<uint32_t>> Dovecot::uids(std::string_view user, std::string_view mailbox) const {
  // One "<mailbox GUID> <UID>" line per message.
  VOREL_ASSIGN(std::string out, doveadm({"search", "-u", std::string(user), "mailbox",
                                         std::string(mailbox), "ALL"}));
  std::vector<uint32_t> uids;
  for (const std::string& line : lines_of(out)) {
    // Takes what follows the last space: "a1b2 17" gives 17. A line without a space is tried
    // whole, as npos + 1 wraps to 0.
    auto uid = number(std::string_view(line).substr(line.rfind(' ') + 1));
    if (!uid) return std::unexpected(Error::other("unexpected doveadm search line: " + line));
    uids.push_back(*uid);
  }
  return uids;
}

Result<std::string> Dovecot::flags(std::string_view user, std::string_view mailbox,
                                   uint32_t uid) const {
  VOREL_ASSIGN(std::string out, doveadm({"fetch", "-u", std::string(user), "flags", "mailbox",
                                         std::string(mailbox), "uid", std::to_string(uid)}));
  for (const std::string& line : lines_of(out)) {
    if (!line.starts_with("flags:")) continue;
    std::istringstream words(line.substr(6));
    std::string flags;
    for (std::string w; words >> w;) {
      // \Recent belongs to a session rather than to the message, so it is dropped to keep results
      // comparable: "flags: \Seen \Recent" gives "\Seen".
      if (w == "\\Recent") continue;
      if (!flags.empty()) flags += ' ';
      flags += w;
    }
    // A message without flags gives an empty string; the error below is for output with no flags
    // line at all.
    return flags;
  }
  return std::unexpected(
      Error::not_found("no UID " + std::to_string(uid) + " in " + std::string(mailbox)));
}

Result<void> Dovecot::add_flags(std::string_view user, std::string_view mailbox, uint32_t uid,
                                std::string_view flags) const {
  // `flags` is passed as one argument, so several flags go in one string separated by spaces.
  VOREL_TRY(doveadm({"flags", "add", "-u", std::string(user), std::string(flags), "mailbox",
                     std::string(mailbox), "uid", std::to_string(uid)}));
  return {};
}

Result<void> Dovecot::set_uidvalidity(std::string_view user, std::string_view mailbox,
                                      uint32_t n) const {
  // A changed UIDVALIDITY tells IMAP clients that the UIDs they remember for this mailbox no
  // longer hold.
  VOREL_TRY(doveadm({"mailbox", "update", "-u", std::string(user), "--uid-validity",
                     std::to_string(n), std::string(mailbox)}));
  return {};
}

Result<std::vector<std::string>> Dovecot::mailboxes(std::string_view user) const {
  VOREL_ASSIGN(std::string out, doveadm({"mailbox", "list", "-u", std::string(user)}));
  return lines_of(out);
}

Result<uint32_t> Dovecot::count(std::string_view user, std::string_view mailbox) const {
  // The tab formatter prints a header line, then "<mailbox>\t<messages>".
  VOREL_ASSIGN(std::string out, doveadm({"-f", "tab", "mailbox", "status", "-u", std::string(user),
                                         "messages", std::string(mailbox)}));
  auto lines = lines_of(out);
  // A header alone means that no mailbox was reported, which must not be read as a count of zero.
  if (lines.size() < 2) return std::unexpected(Error::other("unexpected doveadm status: " + out));
  // The count follows the last tab: "INBOX\t3" gives 3.
  auto n = number(std::string_view(lines.back()).substr(lines.back().rfind('\t') + 1));
  if (!n) return std::unexpected(Error::other("unexpected doveadm status: " + out));
  return *n;
}

// Writes the messages straight into the Maildir, so however many there are, doveadm runs just
// once. Messages written before a failure stay there.
Result<void> Dovecot::deliver_inbox(std::string_view user,
                                    const std::vector<std::string>& messages) const {
  VOREL_TRY(count(user, "INBOX"));  // makes the Maildir
  std::filesystem::path fresh = dir_ / "mail" / std::string(user) / "new";
  static std::atomic<uint64_t> serial = 0;
  for (const auto& raw : messages) {
    // The serial number differs between calls in one process and the process id between processes,
    // so names do not clash: the third message from process 4242 is "1765000000.M3P4242.seed".
    std::filesystem::path file = fresh / ("1765000000.M" + std::to_string(++serial) + "P" +
                                          std::to_string(getpid()) + ".seed");
    {
      std::ofstream out(file, std::ios::binary);
      out << raw;
      if (!out) return std::unexpected(Error::io("cannot write " + file.string()));
    }
    // Run by root, Dovecot runs its mail processes as nobody; else as whoever runs the tests.
    if (geteuid() == 0 && ::chown(file.c_str(), 65534, 65534) != 0)
      return std::unexpected(Error::from_errno(errno));
  }
  return {};
}

}  // namespace vorel::testing
