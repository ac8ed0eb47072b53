// Tests of single meeting links: taking them apart, the host and path rules, the table, the
// link-protection wrapper and the desktop-app links.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "core/content/calendar/meeting/meeting.h"

namespace vorel::calendar::meeting {
namespace {

using P = MeetingProvider;

TEST(CalendarMeetingLink, ParseTakesOnlyWellFormedHttpsLinks) {
  struct Case {
    std::string text;
    std::optional<Link> link;
  };
  // The last row appends kMaxLinkBytes letters to a 20-byte link, so it has 8212 bytes and is
  // refused for its length alone. The \x01 row passes an explicit length of 20: 18 bytes of link,
  // the control byte and "x".
  const Case cases[] = {
      {"https://Zoom.US./j/1?pwd=x#frag", Link{"zoom.us", "/j/1", "pwd=x", "frag"}},
      {"HTTPS://meet.google.com", Link{"meet.google.com", "/", "", ""}},
      {"https://h/p?q?r#f#g", Link{"h", "/p", "q?r", "f#g"}},
      {"https://h#f?x", Link{"h", "/", "", "f?x"}},
      {"https://h?a=%zz", Link{"h", "/", "a=%zz", ""}},
      // The host is what follows the last "@"; a backslash ends the host as browsers read it.
      {"https://user:pw@zoom.us:443/j/1", Link{"zoom.us", "/j/1", "", ""}},
      {"https://zoom.us@evil.example/j/1", Link{"evil.example", "/j/1", "", ""}},
      {"https://evil.example\\@zoom.us/j/1", Link{"evil.example", "\\@zoom.us/j/1", "", ""}},
      {"http://zoom.us/j/1", std::nullopt},
      {"ftp://zoom.us/j/1", std::nullopt},
      {"https:/zoom.us/j/1", std::nullopt},
      {"https://zoom.us:evil/j/1", std::nullopt},
      {"https://zoom.us:4430000/j/1", std::nullopt},
      {"https:///j/1", std::nullopt},
      {"https://.../j/1", std::nullopt},
      {"https://zo_om.us/", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"https://zoom%2eus/j/1", std::nullopt},
      {"https://zoom.us/j/1 and more", std::nullopt},
      {"https://zoom.us/j/1\n", std::nullopt},
      {std::string("https://zoom.us/j/\x01x", 20), std::nullopt},
      {"https://zoom.us/j/1?" + std::string(kMaxLinkBytes, 'a'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.link) << c.text;
}

// The rules are called directly with host texts, without parse, so these rows also cover hosts
// that parse would have changed first, such as one with a trailing ".".
TEST(CalendarMeetingLink, HostRules) {
  struct Case {
    Host rule;
    std::string host;
    bool matches;
  };
  // A subdomain must meet the text at a label boundary. "notzoom.us" ends with "zoom.us" but has
  // no "." before it, and "zoom.us.evil.example" has the text only at its front, so neither
  // matches.
  const Host domain{Host::Kind::Domain, "zoom.us"};
  const Host exact{Host::Kind::Exact, "meet.google.com"};
  // The text ends in ".", so what follows starts a new label. "com" and "com.au" pass; "c0m" fails
  // for its digit, "evil-host.com" for its hyphen, and "", ".com" and "com." for an empty label.
  const Host prefix{Host::Kind::Prefix, "meeting.zoho."};
  const Case cases[] = {
      {domain, "zoom.us", true},
      {domain, "us02web.zoom.us", true},
      {domain, "notzoom.us", false},
      {domain, "zoom.us.evil.example", false},
      {exact, "meet.google.com", true},
      {exact, "x.meet.google.com", false},
      {prefix, "meeting.zoho.com", true},
      {prefix, "meeting.zoho.com.au", true},
      {prefix, "meeting.zoho.", false},
      {prefix, "meeting.zoho.c0m", false},
      {prefix, "meeting.zoho..com", false},
      {prefix, "meeting.zoho.com.", false},
      {prefix, "meeting.zoho.evil-host.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rule.matches(c.host), c.matches) << c.rule.text << " " << c.host;
  }
}

TEST(CalendarMeetingLink, ShapeRules) {
  struct Case {
    Shape rule;
    // Rows that give only host and path leave query and fragment empty. The host is a dummy "h",
    // since a shape never depends on it here.
    Link link;
    // No id means that the rule does not match. For a Query rule the id is the path and not the
    // value of the key, so "MTID=m1" on "/site/j.php" gives "/site/j.php".
    std::optional<std::string> id;
  };
  // The id runs to the next "/", so "/j/123/x" gives "123", while "/j//x" has nothing before that
  // slash and does not match. The text must stand at the start of the path, which rules out
  // "/x/j/1".
  const Shape prefix{Shape::Kind::Prefix, "/j/", ""};
  const Shape segment{Shape::Kind::Segment, "", ""};
  // "abcd-efg-hij" has the right ten letters and two hyphens, but in groups of 4, 3 and 3, so it
  // shows that the group sizes are checked and not just the total.
  const Shape code{Shape::Kind::Code, "", ""};
  // The path is compared at its end, so a site name may come before it. The key must be the whole
  // name in the same case with a value after it: "MTIDX=1", "mtid=1" and "MTID=" all fail.
  const Shape query{Shape::Kind::Query, "/j.php", "MTID"};
  const Shape fragment{Shape::Kind::Fragment, "/join", ""};
  const Case cases[] = {
      {prefix, {"h", "/j/123"}, "123"},
      {prefix, {"h", "/j/123/x"}, "123"},
      {prefix, {"h", "/j/"}, std::nullopt},
      {prefix, {"h", "/j//x"}, std::nullopt},
      {prefix, {"h", "/x/j/1"}, std::nullopt},
      {segment, {"h", "/room"}, "room"},
      {segment, {"h", "/room/"}, "room"},
      {segment, {"h", "/room/x"}, std::nullopt},
      {segment, {"h", "/room//"}, std::nullopt},
      {segment, {"h", "/"}, std::nullopt},
      {code, {"h", "/abc-defg-hij"}, "abc-defg-hij"},
      {code, {"h", "/abc-defg-hij/"}, "abc-defg-hij"},
      {code, {"h", "/abc-defg-hi1"}, std::nullopt},
      {code, {"h", "/Abc-defg-hij"}, std::nullopt},
      {code, {"h", "/abcd-efg-hij"}, std::nullopt},
      {query, {"h", "/site/j.php", "MTID=m1"}, "/site/j.php"},
      {query, {"h", "/j.php", "x=1&MTID=m2"}, "/j.php"},
      {query, {"h", "/j.php", "MTID="}, std::nullopt},
      {query, {"h", "/j.php", "MTIDX=1"}, std::nullopt},
      {query, {"h", "/j.php", "mtid=1"}, std::nullopt},
      {fragment, {"h", "/join", "", "v=1&p=x"}, "v=1&p=x"},
      {fragment, {"h", "/join", "", ""}, std::nullopt},
      {fragment, {"h", "/join/", "", "v=1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rule.matches(c.link), c.id) << c.link.path << "?" << c.link.query;
  }
}

TEST(CalendarMeetingLink, EveryTableRowIsReachedByItsServicesLink) {
  struct Case {
    std::string link;
    // Inserting or moving a table row shifts the numbers after it, and these must then be changed
    // to agree.
    std::size_t row;  // 1-based, as the table is ordered
    P provider;
    // None does not mean that the shape gave no id. The Meet link in row 8 matches on its code,
    // yet that code is not reported as a meeting id.
    std::optional<std::string> meeting_id;
    std::optional<std::string> passcode;
  };
  const Case cases[] = {
      {"https://us02web.zoom.us/j/85512345678?pwd=abc.1", 1, P::Zoom, "85512345678", "abc.1"},
      {"https://zoom.us/w/123?tk=x&pwd=", 2, P::Zoom, "123", std::nullopt},
      {"https://acme.zoom.us/my/alice", 3, P::Zoom, std::nullopt, std::nullopt},
      {"https://zoomgov.com/j/1612345678?pwd=q", 4, P::Zoom, "1612345678", "q"},
      {"https://teams.microsoft.com/l/meetup-join/19%3ameeting_x%40thread.v2/0?context=%7b%7d", 5,
       P::Teams, std::nullopt, std::nullopt},
      {"https://teams.microsoft.com/meet/2345?p=Secret", 6, P::Teams, "2345", "Secret"},
      {"https://teams.live.com/meet/9876?p=abc", 7, P::Teams, "9876", "abc"},
      {"https://meet.google.com/abc-defg-hij", 8, P::Meet, std::nullopt, std::nullopt},
      {"https://meet.google.com/lookup/team-standup", 9, P::Meet, std::nullopt, std::nullopt},
      {"https://acme.webex.com/meet/alice", 10, P::Webex, std::nullopt, std::nullopt},
      {"https://acme.webex.com/acme/j.php?MTID=m0123", 11, P::Webex, std::nullopt, std::nullopt},
      {"https://meet.goto.com/123456789", 12, P::GoTo, "123456789", std::nullopt},
      {"https://global.gotomeeting.com/join/987654321", 13, P::GoTo, "987654321", std::nullopt},
      {"https://whereby.com/team-room", 14, P::Whereby, std::nullopt, std::nullopt},
      {"https://meet.jit.si/SomeRoom", 15, P::Jitsi, std::nullopt, std::nullopt},
      {"https://chime.aws/1234567890", 16, P::Chime, "1234567890", std::nullopt},
      {"https://app.slack.com/huddle/T01/C02", 17, P::Slack, std::nullopt, std::nullopt},
      {"https://facetime.apple.com/join#v=1&p=AbC", 18, P::FaceTime, std::nullopt, std::nullopt},
      {"https://meetings.ringcentral.com/j/1487654321", 19, P::RingCentral, "1487654321",
       std::nullopt},
      {"https://v.ringcentral.com/join/123456", 20, P::RingCentral, "123456", std::nullopt},
      {"https://meeting.zoho.eu/meeting/join?key=1", 21, P::Zoho, std::nullopt, std::nullopt},
  };
  // A new table row fails here until the number is raised, which is the reminder to add a link for
  // it above. With a case for each of the 21 rows, a row hidden behind an earlier one shows up as
  // a wrong row number.
  ASSERT_EQ(host_table().size(), 21u);
  for (const Case& c : cases) {
    const auto link = parse(c.link);
    ASSERT_TRUE(link) << c.link;
    // The row is looked up separately because a Hit carries only the provider: rows 1 to 4 are all
    // Zoom, so hit alone could not tell which of them matched.
    const auto found = known(*link);
    ASSERT_TRUE(found) << c.link;
    // The row pointer points into the table itself, so subtracting its start gives a 0-based
    // index; the fifth row gives 4, plus 1 is 5. A Known pointing at a copy of the row would break
    // this subtraction.
    EXPECT_EQ(found->row - host_table().data() + 1, static_cast<std::ptrdiff_t>(c.row)) << c.link;
    const auto h = hit(c.link);
    ASSERT_TRUE(h) << c.link;
    // These links have no wrapper, "&amp;" or outer white space, so cleaning must return them byte
    // for byte, including lower-case escapes such as "%3a".
    EXPECT_EQ(h->join_url, c.link);
    EXPECT_EQ(h->provider, c.provider)
        << c.link << " gave " << (h->provider ? model::text(*h->provider) : "none");
    EXPECT_EQ(h->meeting_id, c.meeting_id) << c.link;
    EXPECT_EQ(h->passcode, c.passcode) << c.link;
  }
}

TEST(CalendarMeetingLink, LinksTheServicesDoNotHandOutAreNotTheirs) {
  // Several of these are one step away from a table link: "/j/" without an id, a Meet code with a
  // digit, or the "/l/meetup-join/" path on teams.live.com, which is a Teams path on the other
  // host.
  const char* const others[] = {
      "https://example.com/j/123",
      "https://zoom.us/",
      "https://zoom.us/j/",
      "https://teams.live.com/l/meetup-join/x",
      "https://meet.google.com/abc-defg-hi1",
      "https://zoom.us.evil.example/j/1",
      // The host is what follows the last "@".
      "https://zoom.us@evil.example/j/1",
  };
  for (const char* text : others) {
    const auto h = hit(text);
    // An unknown but well-formed https link still gives a Hit, just without a provider. That
    // differs from the http link at the end, which gives no Hit at all.
    ASSERT_TRUE(h) << text;
    EXPECT_EQ(h->provider, std::nullopt) << text;
  }
  // The provider is named by the host alone, whatever name or port goes with it.
  for (const char* text :
       {"https://zoom.us:443/j/1", "https://someone@zoom.us/j/1", "https://zoom.us:8443/j/1"})
    EXPECT_EQ(hit(text)->provider, P::Zoom) << text;
  EXPECT_EQ(hit("http://zoom.us/j/1"), std::nullopt);
}

TEST(CalendarMeetingLink, CleanUnwrapsLinkProtectionAndHtmlAmpersands) {
  struct Case {
    std::string text;
    std::optional<std::string> cleaned;
  };
  // In the doubly wrapped row the inner escapes are encoded twice: "%253A" becomes "%3A" when the
  // outer wrapper is removed and ":" with the inner one. A wrapper without "url" stays as it is.
  // In the "%FF%" row the invalid UTF-8 byte turns into U+FFFD, and the "%" without hex digits is
  // kept.
  const Case cases[] = {
      {"  https://zoom.us/j/1?a=1&amp;pwd=x \n", "https://zoom.us/j/1?a=1&pwd=x"},
      {"https://nam12.safelinks.protection.outlook.com/?url=https%3A%2F%2Fzoom.us%2Fj%2F1%3Fpwd%"
       "3Dx&data=05&reserved=0",
       "https://zoom.us/j/1?pwd=x"},
      // Forwarded protected mail wraps the wrapper; lower-case hex reads alike.
      {"https://eur01.safelinks.protection.outlook.com/?url=https%3a%2f%2fnam12.safelinks."
       "protection.outlook.com%2f%3furl%3dhttps%253A%252F%252Fmeet.google.com%252Fabc-defg-hij%"
       "26data%3d1&data=2",
       "https://meet.google.com/abc-defg-hij"},
      {"https://safelinks.protection.outlook.com/?data=1",
       "https://safelinks.protection.outlook.com/?data=1"},
      {"https://x.safelinks.protection.outlook.com/?url=https%3A%2F%2Fh%2F%FF%",
       "https://h/\xEF\xBF\xBD%"},
      // The target decides: a plain http link, or one that decodes into text around a link, is
      // no link even when wrapped.
      {"https://nam12.safelinks.protection.outlook.com/?url=http%3A%2F%2Fzoom.us%2Fj%2F1",
       std::nullopt},
      {"https://nam12.safelinks.protection.outlook.com/?url=https%3A%2F%2Fzoom.us%2Fj%2F1%0Ax",
       std::nullopt},
      {"http://zoom.us/j/1", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.text), c.cleaned) << c.text;
}

TEST(CalendarMeetingLink, UnwrappingStopsAtAFixedDepth) {
  std::string link = "https://zoom.us/j/1";
  // Each round encodes the whole link so far as the value of a new wrapper, giving six layers. The
  // result is only 679 bytes, far below kMaxLinkBytes, so the length limit plays no part in the
  // outcome.
  for (int i = 0; i < 6; ++i) {
    std::string encoded;
    for (char c : link) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // The cast is needed because isalnum is undefined for negative values, which a plain char
      // can hold.
      if (std::isalnum(static_cast<unsigned char>(c))) {
        encoded += c;
      } else {
        encoded += '%';
        // The high four bits pick the first hex digit and the low four the second: ":" is 0x3A and
        // becomes "%3A". Without the cast, a negative char would give a negative index.
        encoded += kHex[static_cast<unsigned char>(c) >> 4];
        encoded += kHex[c & 15];
      }
    }
    link = "https://x.safelinks.protection.outlook.com/?url=" + encoded;
  }
  const auto cleaned = clean(link);
  ASSERT_TRUE(cleaned);
  // At least one wrapper must remain, so the limit lies below six layers; its exact value is not
  // fixed here. Running into it still gives a link, not none.
  EXPECT_TRUE(cleaned->starts_with("https://x.safelinks.protection.outlook.com/?url="));
  // The link left over has the wrapper's host, which no table row knows, so the Zoom link inside
  // is not credited.
  EXPECT_EQ(hit(link)->provider, std::nullopt);
}

TEST(CalendarMeetingLink, AppLinks) {
  struct Case {
    Meeting meeting;
    std::optional<std::string> app;
  };
  // The provider is set to Other throughout, so the expected app links can only come from
  // join_url, not from the provider field.
  const auto meeting = [](std::string url, std::optional<std::string> id = std::nullopt,
                          std::optional<std::string> passcode = std::nullopt) {
    return Meeting{P::Other, std::move(url), std::move(id), std::move(passcode), {}, {}};
  };
  // The Zoom number comes from the meeting id alone: "/j/1" without an id, or with an empty one,
  // gives none, while "/my/alice" with id 99 gives confno=99. A passcode in the link wins over the
  // meeting's own, so "abc.1" is used and "other" is dropped.
  const Case cases[] = {
      {meeting("https://teams.microsoft.com/l/meetup-join/19%3ameeting_X%40thread.v2/"
               "0?context=%7b%22Tid%22%7d#f"),
       "msteams:/l/meetup-join/19%3ameeting_X%40thread.v2/0?context=%7b%22Tid%22%7d#f"},
      {meeting("https://teams.microsoft.com/meet/2345?p=x"), "msteams:/meet/2345?p=x"},
      {meeting("https://teams.live.com/meet/2345?p=x"), std::nullopt},
      {meeting("https://meet.google.com/abc-defg-hij"), std::nullopt},
      {meeting("https://zoom.us/j/1?pwd=x"), std::nullopt},
      {meeting("https://zoom.us/j/1", ""), std::nullopt},
      {meeting("https://us02web.zoom.us/j/85512345678?pwd=abc.1", "85512345678", "other"),
       "zoommtg://us02web.zoom.us/join?confno=85512345678&pwd=abc.1"},
      {meeting("https://zoom.us/j/1", "1", "secret"), "zoommtg://zoom.us/join?confno=1&pwd=secret"},
      {meeting("https://zoom.us/my/alice", "99"), "zoommtg://zoom.us/join?confno=99"},
      {meeting("https://example.com/j/1", "1"), std::nullopt},
      {meeting("not a link", "1"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(app_url(c.meeting), c.app) << c.meeting.join_url;
}

// Meeting ids and passcodes come from anyone who sends an invitation; written into an app link
// unescaped, "&" or "#" in them would add parameters of their choosing.
TEST(CalendarMeetingLink, AppLinksEscapeEveryValueTheyCarry) {
  // Unescaped, this id would bring its own "pwd=evil" ahead of the real passcode. The values also
  // hold a space, non-ASCII bytes and a "/", all of which must be escaped.
  const Meeting zoom{
      P::Zoom, "https://zoom.us/j/1", "1&pwd=evil#x?y=z w\xC3\xA9", "p&q=r#s?t u\xC3\xBC/", {}, {}};
  EXPECT_EQ(app_url(zoom),
            "zoommtg://zoom.us/join?confno=1%26pwd%3Devil%23x%3Fy%3Dz%20w%C3%A9"
            "&pwd=p%26q%3Dr%23s%3Ft%20u%C3%BC%2F");

  // The link's own passcode keeps its escapes; what a link may not hold is escaped.
  Meeting linked = zoom;
  // "%20" must not become "%2520", but "%zz" is no valid escape, so its "%" turns into "%25". The
  // "=" inside the value stays as it is.
  linked.join_url = "https://zoom.us/j/1?pwd=a%20b\xC3\xA9=c%zz";
  EXPECT_EQ(app_url(linked),
            "zoommtg://zoom.us/join?confno=1%26pwd%3Devil%23x%3Fy%3Dz%20w%C3%A9&pwd=a%20b%C3%A9=c%"
            "25zz");

  const Meeting teams{
      P::Teams,     "https://teams.microsoft.com/l/meetup-join/a\xC3\xA9|b/0?context={\"T\":1}#x#y",
      std::nullopt, std::nullopt,
      {},           {}};
  // In a Teams link the separators keep their meaning: "/", "?" and the first "#" stay, while the
  // second "#" becomes "%23". Quotes, braces, "|" and non-ASCII bytes are escaped.
  EXPECT_EQ(app_url(teams), "msteams:/l/meetup-join/a%C3%A9%7Cb/0?context=%7B%22T%22:1%7D#x%23y");
}

}  // namespace
}  // namespace vorel::calendar::meeting
