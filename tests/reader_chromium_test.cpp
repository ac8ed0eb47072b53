// The reader document in a real browser engine: hostile mail (scripts, event handlers,
// javascript: links, remote images, @import, url(), frames, refreshes, forms) is rendered into a
// thread document, served from a loopback HTTP server that logs every request, and loaded by
// headless Chromium. Every hostile piece aims at that server, so a script that ran or a resource
// that loaded shows up as a request; the test wants none but the document itself, and the dumped
// DOM must show that no script changed it. A control page without the renderer proves that the
// harness does see scripts run.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gumbo.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/render/render.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/temp_dir.h"

namespace vorel {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
// What a script writes into the page when it runs.
constexpr std::string_view kMarker = "SCRIPT-RAN";

// A one-page HTTP/1.0 server on 127.0.0.1 that answers "/doc" with the page and anything else
// with 404, and remembers every request target it was asked for.
class LoggingServer {
 public:
  LoggingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoggingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  // The page is set once the port is known, since hostile pages aim at this very server.
  void set_page(std::string page) {
    std::lock_guard lock(mutex_);
    page_ = std::move(page);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // Chromium opens spare connections ahead of need and closes them unused: not requests.
    if (request.empty()) return;
    std::string line = request.substr(0, request.find("\r\n"));
    std::string target = line.substr(line.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    std::string page;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(target);
      page = page_;
    }
    std::string response = target == "/doc"
                               ? fmt::format(
                                     "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                     "Content-Length: {}\r\n\r\n{}",
                                     page.size(), page)
                               : std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    for (size_t sent = 0; sent < response.size();) {
      ssize_t n = ::write(client, response.data() + sent, response.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

struct Visit {
  std::string dom;
  std::vector<std::string> requests;  // everything but the document and the browser's favicon
  bool document_served = false;
};

// Loads the server's page in headless Chromium and returns the DOM it dumps once the page (and
// two seconds of its virtual time) has run, with the requests the server saw.
Visit visit(LoggingServer& server) {
  testing::TempDir dir;
  std::string command = fmt::format(
      "timeout 120 {} --headless=new --no-sandbox --disable-gpu --user-data-dir={} "
      "--no-first-run --disable-extensions --disable-background-networking "
      "--virtual-time-budget=2000 --dump-dom http://127.0.0.1:{}/doc >{} 2>{}",
      kChromium, (dir / "profile").string(), server.port(), (dir / "dom.html").string(),
      (dir / "chromium.log").string());
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << testing::read_file(dir / "chromium.log");
  Visit v;
  v.dom = testing::read_file(dir / "dom.html");
  for (const std::string& target : server.requests()) {
    if (target == "/doc")
      v.document_served = true;
    else if (target != "/favicon.ico")  // the browser's own request, not the page's
      v.requests.push_back(target);
  }
  return v;
}

// Hostile HTML whose every active piece reports to http://127.0.0.1:{port}/{what}.
std::string hostile_html(int port) {
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  // The marker is put together when the script runs, so the script's own text never holds it.
  std::string run = fmt::format("fetch('{}/ran');document.body.append('SCRIPT-'+'RAN')", base);
  return fmt::format(
      R"~(<html><head><base href="{0}/base/"><meta http-equiv="refresh" content="0;url={0}/refresh">)~"
      R"~(<link rel="stylesheet" href="{0}/link.css"><style>@import url({0}/import.css);)~"
      R"~(@import "{0}/import2.css"; body{{background:url({0}/bg.png)}} )~"
      R"~(p{{background-image:url('{0}/p.png')}} @font-face{{font-family:x;src:url({0}/font.woff)}})~"
      R"~(h1{{font-family:x}} div{{behavior:url({0}/htc)}}</style>)~"
      R"~(<script>{1}</script><script src="{0}/script.js"></script></head>)~"
      R"~(<body onload="{1}"><h1>Title</h1><p>Text</p>)~"
      R"~(<img src="{0}/remote.png"><img src="x" onerror="{1}"><img srcset="{0}/srcset.png 2x">)~"
      R"~(<svg onload="{1}"><script>{1}</script><image href="{0}/svg.png"/></svg>)~"
      R"~(<iframe src="{0}/frame"></iframe><iframe srcdoc="<script>parent.{1}</script>"></iframe>)~"
      R"~(<object data="{0}/object"></object><embed src="{0}/embed">)~"
      R"~(<video poster="{0}/poster.png" src="{0}/video.mp4" autoplay></video>)~"
      R"~(<audio src="{0}/audio.mp3" autoplay></audio>)~"
      R"~(<details open ontoggle="{1}"><summary>s</summary></details>)~"
      R"~(<input autofocus onfocus="{1}"><a href="javascript:{1}" id="js">js</a>)~"
      R"~(<form action="{0}/form" method="get"><input name="q" value="1"></form>)~"
      R"~(<script>document.forms[0].submit();document.getElementById('js').click()</script>)~"
      R"~(<div style="background:url({0}/inline.png)">inline</div>)~"
      R"~(<table background="{0}/table.png"><tr><td background="{0}/td.png">t</td></tr></table>)~"
      R"~(<a href="x-rsvp:1/accept">rsvp</a><a href="x-attachment:1/0">att</a>)~"
      R"~(<math><mtext><style><img src=x onerror="{1}"></style></mtext></math>)~"
      R"~(<noscript><p title="</noscript><img src=x onerror={1}>"></noscript>)~"
      R"~(</body></html>)~",
      base, run);
}

std::string message(std::string_view html) {
  return fmt::format(
      "From: Mallory <m@evil.test>\r\nTo: me@example.org\r\nSubject: hi\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n{}\r\n",
      html);
}

// What in a browser's DOM could run or load: elements of that kind, event handler attributes
// and addresses outside the schemes mail may keep (x-remote: is the renderer's own).
void collect_active(const GumboNode* node, std::vector<std::string>& found) {
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& e = node->v.element;
  std::string tag = gumbo_normalized_tagname(e.tag);
  static const std::vector<std::string> kActive = {
      "script", "iframe", "frame", "object", "embed", "form",  "style",  "link",    "meta",
      "base",   "svg",    "math",  "video",  "audio", "input", "button", "noscript"};
  if (std::find(kActive.begin(), kActive.end(), tag) != kActive.end() || e.tag == GUMBO_TAG_UNKNOWN)
    found.push_back("<" + (tag.empty() ? std::string("unknown") : tag) + ">");
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    std::string name = a->name, value = a->value;
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.starts_with("on") || name == "srcset" || name == "background" || name == "action" ||
        name == "data" || name == "poster" || name == "formaction")
      found.push_back(name + "=" + a->value);
    bool address = name == "href" || name == "src";
    bool allowed = value.starts_with("http:") || value.starts_with("https:") ||
                   value.starts_with("mailto:") || value.starts_with("tel:") ||
                   value.starts_with("cid:") || value.starts_with("x-remote:");
    if (address && !allowed) found.push_back(name + "=" + a->value);
    if (name == "style" && value.find("url(") != std::string::npos)
      found.push_back(name + "=" + a->value);
  }
  for (unsigned i = 0; i < e.children.length; ++i)
    collect_active(static_cast<const GumboNode*>(e.children.data[i]), found);
}

const GumboNode* by_id(const GumboNode* node, std::string_view id) {
  if (node->type != GUMBO_NODE_ELEMENT) return nullptr;
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, "id");
  if (a != nullptr && a->value == id) return node;
  for (unsigned i = 0; i < node->v.element.children.length; ++i)
    if (auto* hit = by_id(static_cast<const GumboNode*>(node->v.element.children.data[i]), id))
      return hit;
  return nullptr;
}

// The active parts inside the element with the given id of a dumped DOM; "missing" when the
// element is not there.
std::vector<std::string> active_parts(const std::string& dom, std::string_view id) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, dom.data(), dom.size());
  std::vector<std::string> found;
  const GumboNode* element = by_id(out->root, id);
  if (element == nullptr)
    found.push_back("missing");
  else
    for (unsigned i = 0; i < element->v.element.children.length; ++i)
      collect_active(static_cast<const GumboNode*>(element->v.element.children.data[i]), found);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return found;
}

class ReaderChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kChromium))
      VOREL_PEER_MISSING(std::string(kChromium) + " is not installed");
  }
};

TEST_F(ReaderChromium, ControlPageShowsScriptsRunning) {
  // Without the renderer a script runs, reports and changes the page, and an image loads: proof
  // that the harness sees what it is looking for.
  LoggingServer server;
  std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  server.set_page(fmt::format(
      "<!DOCTYPE html><body><p>x</p><img src=\"{0}/image.png\"><script>fetch('{0}/ran');"
      "document.body.append('SCRIPT-'+'RAN')</script></body>",
      base));
  Visit v = visit(server);
  EXPECT_TRUE(v.document_served);
  EXPECT_NE(v.dom.find(kMarker), std::string::npos) << v.dom;
  std::sort(v.requests.begin(), v.requests.end());
  EXPECT_EQ(v.requests, (std::vector<std::string>{"/image.png", "/ran"}));
}

TEST_F(ReaderChromium, HostileMailRunsNothingAndLoadsNothing) {
  LoggingServer server;
  std::string hostile = hostile_html(server.port());
  std::string raw = message(hostile);
  // The same hostile text as a plain-text body must come out as text.
  std::string plain_raw = "From: m@evil.test\r\nContent-Type: text/plain\r\n\r\n" + hostile;
  auto view = [](int64_t id, std::string_view source) {
    return render::MessageView{"Mallory",
                               "me@example.org",
                               "1 Jan 2026, 10:00",
                               "hi",
                               source,
                               {},
                               model::MessageId{id},
                               {},
                               true,
                               false};
  };
  render::MessageView views[] = {view(1, raw), view(2, plain_raw)};
  render::Rendered rendered = render::render_thread(views, "body{font:13px sans-serif}");
  // The only image left is an x-remote: one, which no handler answers here.
  EXPECT_EQ(rendered.remote_per_message, (std::vector<uint32_t>{1, 0}));
  server.set_page(rendered.html);
  Visit v = visit(server);
  EXPECT_TRUE(v.document_served);
  EXPECT_EQ(v.requests, std::vector<std::string>{});
  EXPECT_EQ(v.dom.find(kMarker), std::string::npos) << v.dom;
  EXPECT_EQ(active_parts(v.dom, "m1"), std::vector<std::string>{});
  EXPECT_EQ(active_parts(v.dom, "m2"), std::vector<std::string>{});
  EXPECT_NE(v.dom.find("javascript:"), std::string::npos);  // the plain message's text
  EXPECT_EQ(v.dom.substr(0, v.dom.find("<body")).find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace vorel
