// The Dovecot peer itself: doveadm seeds and reads back mail, the implicit-TLS listener presents
// a certificate for "localhost" only, and the plain-caps configuration hides the extensions the
// IMAP client must be able to do without.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/peers/closed_port.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/dovecot_pair.h"

namespace vorel::testing {
namespace {

// A blocking loopback connection that reads CRLF lines; a stuck server fails the read instead
// of hanging the run.
class Connection {
 public:
  explicit Connection(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void send(const std::string& line) {
    std::string bytes = line + "\r\n";
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next line without its CRLF, or "" when the connection ends.
  std::string read() {
    for (;;) {
      if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Lines up to and including the one tagged tag.
  std::vector<std::string> until_tagged(const std::string& tag) {
    std::vector<std::string> lines;
    for (std::string l = read(); !l.empty(); l = read()) {
      lines.push_back(l);
      if (l.starts_with(tag + " ")) break;
    }
    return lines;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

std::set<std::string> words_after(const std::string& line, const std::string& marker) {
  std::set<std::string> words;
  auto at = line.find(marker);
  if (at == std::string::npos) return words;
  std::istringstream in(line.substr(at + marker.size()));
  for (std::string w; in >> w;) {
    bool last = w.ends_with(']');
    if (last) w.pop_back();
    words.insert(w);
    if (last) break;
  }
  return words;
}

// The CAPABILITY a logged-in session sees: Dovecot puts it in the LOGIN reply's response code.
std::set<std::string> capabilities_after_login(uint16_t port) {
  Connection line(port);
  EXPECT_TRUE(line.connected());
  EXPECT_TRUE(line.read().starts_with("* OK "));
  line.send("a LOGIN alice wonderland");
  auto lines = line.until_tagged("a");
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return {};
  EXPECT_TRUE(lines.back().starts_with("a OK [CAPABILITY ")) << lines.back();
  return words_after(lines.back(), "[CAPABILITY ");
}

// Whether a TLS handshake on port succeeds when trusting only ca_file and expecting host, which
// is checked as an IP address when it looks like one.
bool tls_handshake(uint16_t port, const std::string& ca_file, const std::string& host) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) return false;
  Connection line(port);
  if (!line.connected()) return false;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), line.fd());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  return SSL_connect(ssl.get()) == 1;
}

class DovecotPeer : public testing::DovecotPair {};

TEST_F(DovecotPeer, DoveadmSeedsAndReadsBack) {
  const Dovecot& d = *full_;
  const std::string message = "From: a@example.com\r\nSubject: hi\r\n\r\nbody\r\n";
  ASSERT_TRUE(d.save("alice", "INBOX", message).has_value());
  ASSERT_TRUE(d.save("alice", "INBOX", message).has_value());
  EXPECT_EQ(d.uids("alice", "INBOX").value(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(d.count("alice", "INBOX").value(), 2u);
  EXPECT_EQ(d.count("bob", "INBOX").value(), 0u);

  ASSERT_TRUE(d.add_flags("alice", "INBOX", 2, "\\Flagged $Label1").has_value());
  EXPECT_EQ(d.flags("alice", "INBOX", 2).value(), "\\Flagged $Label1");
  EXPECT_EQ(d.flags("alice", "INBOX", 1).value(), "");
  EXPECT_EQ(d.flags("alice", "INBOX", 9).error().kind(), Error::Kind::NotFound);

  // Names with spaces pass through whole, since nothing goes through a shell.
  ASSERT_TRUE(d.create_mailbox("alice", "Projects/Sub Folder").has_value());
  ASSERT_TRUE(d.save("alice", "Projects/Sub Folder", message).has_value());
  EXPECT_EQ(d.uids("alice", "Projects/Sub Folder").value(), (std::vector<uint32_t>{1}));
  auto names = d.mailboxes("alice").value();
  for (const char* name :
       {"INBOX", "Drafts", "Sent", "Trash", "Junk", "Archive", "Projects", "Projects/Sub Folder"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

  ASSERT_TRUE(d.set_uidvalidity("alice", "INBOX", 4242).has_value());
  auto status = d.doveadm({"mailbox", "status", "-u", "alice", "uidvalidity", "INBOX"});
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_NE(status->find("uidvalidity=4242"), std::string::npos) << *status;

  auto missing = d.save("alice", "No Such Folder", message);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("No Such Folder"), std::string::npos);
}

TEST_F(DovecotPeer, PlainCapsHideExtensions) {
  struct Case {
    const char* name;
    const Dovecot* peer;
    bool extensions;
  };
  const Case cases[] = {{"default", full_, true}, {"plain caps", plain_, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caps = capabilities_after_login(c.peer->imap_port());
    EXPECT_TRUE(caps.contains("IMAP4rev1"));
    EXPECT_TRUE(caps.contains("IDLE"));
    EXPECT_TRUE(caps.contains("NAMESPACE"));
    for (const char* ext : {"MOVE", "UIDPLUS", "CONDSTORE", "QRESYNC"})
      EXPECT_EQ(caps.contains(ext), c.extensions) << ext;
  }
}

TEST_F(DovecotPeer, CertificateNamesLocalhostOnly) {
  struct Case {
    const char* name;
    std::string ca;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"its CA, by name", full_->ca_file(), "localhost", true},
      {"its CA, by address", full_->ca_file(), "127.0.0.1", false},
      {"an unrelated CA", full_->other_ca_file(), "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tls_handshake(full_->imaps_port(), c.ca, c.host), c.ok);
  }
}

// A port taken by another process between the peer's choice and Dovecot's bind costs a retry on
// fresh ports, not the test run.
TEST(DovecotPorts, AnIntruderOnAChosenPortCostsARetryOnFreshPorts) {
  struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ~Listener() { close(fd); }
  } intruder;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(intruder.fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(intruder.fd, 1), 0);
  ASSERT_EQ(getsockname(intruder.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t taken = ntohs(addr.sin_port);

  struct Case {
    const char* name;
    std::pair<uint16_t, uint16_t> first;
  };
  const Case cases[] = {{"IMAP port taken", {taken, closed_port()}},
                        {"IMAPS port taken", {closed_port(), taken}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Dovecot::start(false, {}, c.first);
    if (!peer) VOREL_PEER_MISSING(Dovecot::failure());
    EXPECT_NE(peer->imap_port(), taken);
    EXPECT_NE(peer->imaps_port(), taken);
    EXPECT_FALSE(capabilities_after_login(peer->imap_port()).empty());
  }
}

}  // namespace
}  // namespace vorel::testing
