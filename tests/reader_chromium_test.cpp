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

#include "core/content/calendar/card/card.h"
#include "core/content/render/render.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/db/store.h"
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

// Draws the server's page with headless Chromium into a PNG at `png`.
void screenshot(LoggingServer& server, const std::filesystem::path& png) {
  testing::TempDir dir;
  std::filesystem::create_directories(png.parent_path());
  std::string command = fmt::format(
      "timeout 120 {} --headless=new --no-sandbox --disable-gpu --user-data-dir={} "
      "--no-first-run --disable-extensions --disable-background-networking --hide-scrollbars "
      "--window-size=820,2200 --virtual-time-budget=2000 --screenshot={} "
      "http://127.0.0.1:{}/doc >{} 2>&1",
      kChromium, (dir / "profile").string(), png.string(), server.port(),
      (dir / "chromium.log").string());
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << testing::read_file(dir / "chromium.log");
  EXPECT_TRUE(std::filesystem::exists(png));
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

// Every element of the dumped DOM with the class, in document order.
void by_class(const GumboNode* node, std::string_view cls, std::vector<const GumboNode*>& out) {
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, "class");
  if (a != nullptr &&
      (std::string(" ") + a->value + " ").find(fmt::format(" {} ", cls)) != std::string::npos)
    out.push_back(node);
  for (unsigned i = 0; i < node->v.element.children.length; ++i)
    by_class(static_cast<const GumboNode*>(node->v.element.children.data[i]), cls, out);
}

// A calendar mail from `from` of `method` holding one VEVENT made of `lines`.
std::string invitation_mail(std::string_view from, std::string_view method,
                            std::string_view lines) {
  return fmt::format(
      "From: {0}\r\nTo: me@example.org\r\nSubject: Meeting\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/calendar; charset=UTF-8; method={1}\r\n\r\nBEGIN:VCALENDAR\r\n"
      "VERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:{1}\r\nBEGIN:VEVENT\r\n"
      "DTSTAMP:20260301T080000Z\r\n{2}END:VEVENT\r\nEND:VCALENDAR\r\n",
      from, method, lines);
}

// A thread of five invitation mails, each drawn as its card by the card builder against a store
// whose calendar holds a clashing meeting and the cancelled one: an invitation with a hostile
// title, an update, a cancellation, a guest's reply and a guest's proposal. Nothing on the cards
// runs or loads, and the screenshot shows them.
TEST_F(ReaderChromium, AThreadOfFiveInvitationCardsRunsNothingAndLoadsNothing) {
  LoggingServer server;
  std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  testing::TempDir dir;
  auto store = store::Store::open(dir / "vorel.sqlite");
  ASSERT_TRUE(store) << store.error().text();
  const std::vector<std::string> me = {"me@example.org"};
  auto zone = calendar::tz::zone("Europe/Amsterdam").value();
  constexpr int64_t kNow = 1772442000;  // Mon 2 Mar 2026 09:00 UTC
  const std::string organizer = "ORGANIZER;CN=Ann Organizer:mailto:ann@example.com\r\n";
  const std::string guests =
      "ATTENDEE;CN=Carl Guest:mailto:carl@example.com\r\nATTENDEE;CN=Dana Lee:mailto:"
      "dana@example.com\r\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:me@example.org\r\n";
  const std::string hostile_title = fmt::format(
      "SUMMARY:Budget <img src={0}/title.png onerror=fetch('{0}/ran')> review\r\n", base);
  std::vector<std::string> raws = {
      invitation_mail("ann@example.com", "REQUEST",
                      "UID:budget\r\nDTSTART;TZID=Europe/Amsterdam:20260303T100000\r\n"
                      "DTEND;TZID=Europe/Amsterdam:20260303T110000\r\n" +
                          hostile_title +
                          fmt::format("LOCATION:Room 4 <script>fetch('{}/loc')</script>\r\n"
                                      "DESCRIPTION:Join https://example.zoom.us/j/123456789\r\n",
                                      base) +
                          organizer + guests),
      invitation_mail("ann@example.com", "REQUEST",
                      "UID:standup\r\nSEQUENCE:2\r\nDTSTART;TZID=America/New_York:"
                      "20260304T090000\r\nDTEND;TZID=America/New_York:20260304T091500\r\n"
                      "RRULE:FREQ=WEEKLY;BYDAY=WE\r\nSUMMARY:Standup\r\n"
                      "LOCATION:Main office\r\n" +
                          organizer + guests),
      invitation_mail("ann@example.com", "CANCEL",
                      "UID:offsite\r\nSEQUENCE:1\r\nDTSTART;VALUE=DATE:20260310\r\n"
                      "DTEND;VALUE=DATE:20260312\r\nSUMMARY:Offsite\r\nSTATUS:CANCELLED\r\n" +
                          organizer),
      invitation_mail("carl@example.com", "REPLY",
                      "UID:retro\r\nDTSTART:20260305T150000Z\r\nDTEND:20260305T160000Z\r\n"
                      "SUMMARY:Retro\r\nORGANIZER:mailto:me@example.org\r\n"
                      "ATTENDEE;PARTSTAT=ACCEPTED;CN=Carl Guest:mailto:carl@example.com\r\n"
                      "COMMENT:See you there\r\n"),
      invitation_mail("dana@example.com", "COUNTER",
                      "UID:planning\r\nDTSTART:20260306T130000Z\r\nDTEND:20260306T140000Z\r\n"
                      "SUMMARY:Planning\r\nORGANIZER:mailto:me@example.org\r\n"
                      "ATTENDEE;CN=Dana Lee:mailto:dana@example.com\r\n"),
  };
  // The user's calendar: a clash with the first invitation and the offsite to cancel.
  auto seeded = store->write([&](store::Connection& c) -> Result<void> {
    VOREL_TRY(c.execute_batch(
        "INSERT INTO account (id, kind, address, username, secret_ref, created, calendar) VALUES "
        "(1, 'imap', 'me@example.org', 'me', 'r1', 0, 1);"
        "INSERT INTO calendar (id, account_id, source, remote_id, name, access, shown) VALUES "
        "(1, 1, 'caldav', '/cal/', 'Work', 'write', 1);"));
    auto horizon = calendar::series::Horizon::around(calendar::model::Instant{kNow, 0}, zone);
    for (std::string_view item :
         {std::string_view("UID:clash\r\nDTSTART:20260303T093000Z\r\nDTEND:"
                           "20260303T101500Z\r\nSUMMARY:Dentist\r\n"),
          std::string_view("UID:offsite\r\nDTSTART;VALUE=DATE:20260310\r\n"
                           "DTEND;VALUE=DATE:20260312\r\nSUMMARY:Offsite\r\n")}) {
      std::vector<calendar::model::EventData> events;
      for (auto& i : calendar::invitation::find(
               invitation_mail("ann@example.com", "PUBLISH",
                               std::string(item) + "ORGANIZER:mailto:ann@example.com\r\n"),
               me))
        events.push_back(i.event);
      VOREL_TRY(store::calendar::apply_item(c, calendar::model::CalendarId{1}, events[0].uid, "e",
                                            events, std::nullopt, horizon));
    }
    return {};
  });
  ASSERT_TRUE(seeded) << seeded.error().text();

  std::vector<std::vector<calendar::card::Card>> cards;
  auto built = store->read([&](store::Connection& c) -> Result<void> {
    for (std::size_t i = 0; i < raws.size(); ++i) {
      calendar::card::Context context{me,
                                      i == 3   ? "carl@example.com"
                                      : i == 4 ? "dana@example.com"
                                               : "ann@example.com",
                                      model::MessageId{static_cast<int64_t>(i + 1)},
                                      model::AccountId{1},
                                      std::chrono::sys_seconds(std::chrono::seconds(kNow)),
                                      "Europe/Amsterdam",
                                      blobs::Blobs(dir / "blobs")};
      VOREL_ASSIGN(auto list,
                   calendar::card::cards(c, calendar::invitation::find(raws[i], me), context));
      cards.push_back(std::move(list));
    }
    return {};
  });
  ASSERT_TRUE(built) << built.error().text();
  std::vector<render::MessageView> views;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    ASSERT_EQ(cards[i].size(), 1u) << i;
    views.push_back({i == 3   ? "Carl Guest"
                     : i == 4 ? "Dana Lee"
                              : "Ann Organizer",
                     "me@example.org",
                     "2 Mar 2026, 10:00",
                     "Meeting",
                     raws[i],
                     cards[i],
                     model::MessageId{static_cast<int64_t>(i + 1)},
                     {},
                     true,
                     false});
  }
  render::Rendered rendered = render::render_thread(views, "body{font:13px sans-serif}");
  server.set_page(rendered.html);
  Visit v = visit(server);
  EXPECT_TRUE(v.document_served);
  EXPECT_EQ(v.requests, std::vector<std::string>{});
  EXPECT_EQ(v.dom.find(kMarker), std::string::npos);

  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, v.dom.data(), v.dom.size());
  std::vector<const GumboNode*> sections;
  by_class(out->root, "vorel-invite", sections);
  EXPECT_EQ(sections.size(), 5u);
  std::vector<std::string> found;
  for (const GumboNode* section : sections) collect_active(section, found);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  // The card's own icons (svg, whose shapes the parser knows no tags for) and its links for the
  // front end are all it may hold.
  std::erase_if(found, [](const std::string& f) {
    return f == "<svg>" || f == "<unknown>" || f.starts_with("href=x-rsvp:") ||
           f.starts_with("href=x-join:");
  });
  EXPECT_EQ(found, std::vector<std::string>{});
  for (std::string_view text : {"Budget &lt;img src=", "Overlaps with Dentist", "New York",
                                "Cancelled", "Carl Guest accepted", "New time proposed"})
    EXPECT_NE(v.dom.find(text), std::string::npos) << text;

  screenshot(server, std::filesystem::path(__FILE__).parent_path() /
                         "../build/screenshots/reader-invitation-cards.png");
  std::vector<std::string> loaded = server.requests();
  std::erase_if(loaded, [](const std::string& t) { return t == "/doc" || t == "/favicon.ico"; });
  EXPECT_EQ(loaded, std::vector<std::string>{});
}

}  // namespace
}  // namespace vorel
