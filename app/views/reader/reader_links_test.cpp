// How the reader reads the addresses in a thread document, what its guard lets load, which app
// links it acts on, and the theme it carries into the page. No web engine is needed for these.
#include <gtest/gtest.h>

#include <QUrl>

#include "app/state/theme/theme.h"
#include "app/views/reader/reader_page.h"
#include "app/views/reader/reader_schemes.h"

namespace vorel::views {
namespace {

// Checks the link parsers, the request guard, the links collected from a conversation, the clicks
// acted on and the theme's CSS, all on plain strings and values. Most tests run a table of inputs
// through one function and print the failing address. The click tests set callbacks on LinkActions
// that record what would have happened, so no dialog appears and nothing is opened.
TEST(ReaderLinks, AppLinksAreReadStrictly) {
  struct Case {
    std::string url;
    std::optional<AttachmentLink> attachment;
  } cases[] = {
      {"x-attachment:7/all", AttachmentLink{7, std::nullopt}},
      {"x-attachment:7/2", AttachmentLink{7, 2}},
      {"x-attachment:7//2", AttachmentLink{7, 2}},
      {"x-attachment:7/2/3", std::nullopt},
      {"x-attachment:7", std::nullopt},
      {"x-attachment:x/2", std::nullopt},
      {"x-attachment:7/-1", std::nullopt},
      {"x-attachment:7/4294967296", std::nullopt},
      {"x-rsvp:7/2", std::nullopt},
  };
  // The doubled slash in "7//2" is dropped, while a third piece or a missing second one fails the
  // count of two. "-1" fails because an index must start with a digit, and 4294967296 because it
  // no longer fits 32 bits.
  for (const auto& c : cases) EXPECT_EQ(attachmentLink(c.url), c.attachment) << c.url;

  EXPECT_EQ(rsvpLink("x-rsvp:7/accept"), (RsvpLink{7, "accept"}));
  EXPECT_EQ(rsvpLink("x-rsvp:7"), std::nullopt);
  EXPECT_EQ(rsvpLink("x-rsvp:seven/accept"), std::nullopt);
}

// Only the part after the first slash is decoded. A broken escape ("%zz") and a byte that is no
// UTF-8 ("%ff") both leave the content id as written instead of refusing the address.
TEST(ReaderLinks, InlinePartAddressesNameAMessageAndAContentId) {
  struct Case {
    std::string url;
    std::optional<InlinePartRef> part;
  } cases[] = {
      {"cid:12/a%20b", InlinePartRef{12, "a b"}},
      {"cid:12/abc%zz", InlinePartRef{12, "abc%zz"}},
      {"cid:12/a/b", InlinePartRef{12, "a/b"}},
      {"cid:12/%ff", InlinePartRef{12, "%ff"}},
      {"cid:+12/x", InlinePartRef{12, "x"}},
      {"cid:abc/def", std::nullopt},
      {"cid:12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(inlinePartRef(c.url), c.part) << c.url;
}

TEST(ReaderLinks, OnlyWebAddressesOfTheShownLoadAreRemoteImages) {
  struct Case {
    std::string url;
    bool fetched;
  } cases[] = {
      {"x-remote:t1/https://example.org/a.png", true},
      {"x-remote:t1/HTTP://example.org/a.png", true},
      {"x-remote:t1/ftp://example.org/a.png", false},
      {"x-remote:t1/not a url", false},
      {"x-remote:t1/file:///etc/passwd", false},
      {"x-remote:t1/", false},
      {"x-remote:https://example.org/a.png", false},
      {"x-remote:t2/https://example.org/a.png", false},
      {"x-remote:t1x/https://example.org/a.png", false},
      {"x-remote:t/https://example.org/a.png", false},
  };
  // "HTTP" passes because the scheme is compared in lower case. "t1x" starts with the token but
  // has no slash after it, "t" is shorter than the token, and the address without a token fails at
  // the same comparison. The ftp and file addresses carry the right token and fail on what follows
  // it.
  for (const auto& c : cases) EXPECT_EQ(remoteTarget(c.url, "t1").has_value(), c.fetched) << c.url;
  // An empty token must not match the empty text before the slash, even though the address behind
  // it is a good one.
  EXPECT_EQ(remoteTarget("x-remote:/https://example.org/a.png", ""), std::nullopt);
  EXPECT_EQ(remoteTarget("x-remote:t1/https://example.org/a.png", "t1"),
            QUrl("https://example.org/a.png"));
  // Two loads must not share a token, or an address written for one would be accepted by the
  // other.
  EXPECT_NE(newLoadToken(), newLoadToken());
}

// The values come out percent-decoded, in whichever order the query gives them, and the "open"
// before the question mark has no effect. One address is enough; with neither there is no link.
TEST(ReaderLinks, AMeetingLinkNamesItsWebAndAppAddresses) {
  EXPECT_EQ(
      meetingLink(QUrl("x-join:?app=zoommtg%3A%2F%2Fx&url=https%3A%2F%2Fzoom.example%2Fj%2F1")),
      (MeetingLink{"https://zoom.example/j/1", "zoommtg://x"}));
  EXPECT_EQ(meetingLink(QUrl("x-join:open?url=https%3A%2F%2Fzoom.example%2Fj%2F1")),
            (MeetingLink{"https://zoom.example/j/1", std::nullopt}));
  EXPECT_EQ(meetingLink(QUrl("x-join:?app=zoommtg://x")), (MeetingLink{"", "zoommtg://x"}));
  EXPECT_EQ(meetingLink(QUrl("x-join:open")), std::nullopt);
}

// The guard judges loads, not clicks: x-attachment is blocked here although a click on it is
// handled by LinkActions. The x-remote address passes without a load token, since matching the
// token is the work of remoteTarget.
TEST(ReaderLinks, TheGuardLetsOnlyTheReadersOwnSchemesLoad) {
  for (const char* allowed : {"x-reader://reader/thread/1", "about:blank", "cid:1/a", "data:,x",
                              "x-remote:https://example.org/a.png"}) {
    EXPECT_TRUE(RequestGuard::allows(QUrl(allowed))) << allowed;
  }
  for (const char* blocked : {"https://example.org/", "http://127.0.0.1/", "file:///etc/passwd",
                              "ftp://example.org/", "x-attachment:1/0", "blob:x", "qrc:/x"}) {
    EXPECT_FALSE(RequestGuard::allows(QUrl(blocked))) << blocked;
  }
}

// The conversation's own messages, listed attachments and invitations; a forged id in mail or a
// link outside the attachment list counts for nothing.
TEST(ReaderLinks, ConversationLinksComeFromTheCoresOwnMarkup) {
  client::ThreadView thread;
  // Each decoy misses one condition. Message 42 has no body in the document, so its links are
  // dropped; m99 sits on a div without the vorel-body class; the link to 7/5 lacks the vorel-file
  // class. The second body has an extra class before its id, which must still be read as message
  // 8.
  thread.html =
      R"(<details class="vorel-message"><summary>a</summary><div class="vorel-body" id="m7">)"
      R"(<section class="vorel-invite"><a class="vorel-remove" href="x-rsvp:7/remove">R</a>)"
      R"(<a class="vorel-remove" href="x-rsvp:42/remove">forged</a></section>)"
      R"(<div class="vorel-files"><a class="vorel-file" href="x-attachment:7/0">a</a>)"
      R"(<a class="vorel-file" href="x-attachment:7/1">b</a>)"
      R"(<a class="vorel-save-all" href="x-attachment:7/all">all</a></div>)"
      R"(<div id="m99"><a href="x-attachment:7/5">x</a></div></div></details>)"
      R"(<details class="vorel-message"><div class="vorel-body vorel-wide" id="m8">)"
      R"(<a class="vorel-file" href="x-attachment:42/0">forged</a></div></details>)";
  // Message 8 gets its invitation from the thread's data, not from the HTML, which holds no rsvp
  // link for it.
  thread.invitations.push_back(client::InvitationInfo{8, false, {}, {}, "Bo", {}, {}});
  const auto links = ConversationLinks::of(thread);
  EXPECT_EQ(links.messages, (std::set<int64_t>{7, 8}));
  struct Case {
    AttachmentLink link;
    bool named;
  } cases[] = {
      {{7, 0}, true},   {{7, 1}, true},   {{7, std::nullopt}, true},
      {{7, 5}, false},  {{42, 0}, false}, {{8, std::nullopt}, false},
      {{99, 0}, false},
  };
  // 8/all is refused although message 8 is shown, because the document has no save-all link for
  // it.
  for (const auto& c : cases) {
    EXPECT_EQ(links.names(c.link), c.named)
        << c.link.message << "/" << (c.link.index ? std::to_string(*c.link.index) : "all");
  }
  // Accepting is allowed for message 8 through its invitation alone. Message 7 has none, so only
  // the action its own card links to is named.
  EXPECT_TRUE(links.names(RsvpLink{8, "accept"}));
  EXPECT_FALSE(links.names(RsvpLink{7, "accept"}));
  // A cancellation's card holds no invitation to answer; its own Remove link still counts.
  EXPECT_TRUE(links.names(RsvpLink{7, "remove"}));
  EXPECT_FALSE(links.names(RsvpLink{42, "remove"}));
}

TEST(ReaderLinks, TheAppLinksOfAnotherConversationDoNothing) {
  LinkActions links;
  std::vector<std::pair<int64_t, uint32_t>> opened;
  std::vector<QUrl> asked;
  links.onAttachment = [&](int64_t m, uint32_t i) { opened.emplace_back(m, i); };
  // Answering no ends confirmOpen before anything is opened, so the test records the question
  // without starting a browser.
  links.confirm = [&](const QUrl& url) {
    asked.push_back(url);
    return false;
  };
  // Filled by hand instead of from a document: message 7 with attachment 0 is all that this
  // conversation shows.
  links.shown.messages = {7};
  links.shown.attachments = {{7, 0}};
  for (const char* url : {"x-attachment:9/0", "x-attachment:7/1", "x-attachment:7/0",
                          "javascript:alert(1)", "file:///etc/passwd", "https://example.org/"}) {
    links.activate(QUrl(url));
  }
  // Of the six addresses one reaches the attachment callback. 9/0 is another message and 7/1 isn't
  // listed, so both are dropped silently; of the rest, only the https address is asked about.
  EXPECT_EQ(opened, (std::vector<std::pair<int64_t, uint32_t>>{{7, 0}}));
  EXPECT_EQ(asked, std::vector<QUrl>{QUrl("https://example.org/")});
}

TEST(ReaderStyle, ThemeVariablesAndTheAppearanceInForce) {
  app::ThemeTokens light;
  light.reader = 0xffffff;
  light.text = 0x1d;
  light.accent = 0xff6a00;
  // Colours are padded to six hex digits, so 0x1d becomes #00001d, and the tokens left unset here
  // come out as #000000.
  EXPECT_EQ(ReaderStyle::variables(light),
            "--bg:#ffffff; --tx:#00001d; --tx2:#000000; --tx3:#000000; --line2:#000000; "
            "--fill:#000000; --acc:#ff6a00;");
  app::ThemePair pair;
  pair.light = light;
  pair.dark.reader = 0x101010;
  const std::string dark = ReaderStyle::themeCSS(pair, app::ThemeMode::dark);
  // The dark variables follow the light ones inside a media query that always matches, so they
  // override them. In light mode the same query asks for a width of 100000000px, which no page
  // reaches, and the light values stay.
  EXPECT_EQ(dark, ":root { " + ReaderStyle::variables(pair.light) +
                      " } @media (min-width: 0px) { :root { " + ReaderStyle::variables(pair.dark) +
                      " } } :root { color-scheme: dark; }");
  EXPECT_NE(
      ReaderStyle::themeCSS(pair, app::ThemeMode::light).find("@media (min-width: 100000000px)"),
      std::string::npos);

  struct Case {
    std::string head;
    app::ThemeMode mode;
    std::string resolved;
  } cases[] = {
      {"@media (prefers-color-scheme: dark){a{}}", app::ThemeMode::dark,
       "@media (min-width: 0px){a{}}"},
      {"@media (prefers-color-scheme: dark){a{}}", app::ThemeMode::light,
       "@media (min-width: 100000000px){a{}}"},
      {"@media screen and ( PREFERS-COLOR-SCHEME : Light ){a{}}", app::ThemeMode::light,
       "@media screen and (min-width: 0px){a{}}"},
      {"b{color:red}", app::ThemeMode::dark, "b{color:red}"},
  };
  // The query is replaced by one that is always or never true, according to the mode given and not
  // the system's setting. Spacing and letter case don't matter, other conditions such as "screen
  // and" are kept, and CSS without the query is unchanged.
  for (const auto& c : cases) EXPECT_EQ(ReaderStyle::resolveScheme(c.head, c.mode), c.resolved);
  // Remote images stay hidden until the body carries the vorel-images class.
  EXPECT_NE(ReaderStyle::appCss().find(
                R"(body:not(.vorel-images) .vorel-body img[src^="x-remote:"]{display:none)"),
            std::string::npos);
}

}  // namespace
}  // namespace vorel::views
