// Tests of meeting details read from event texts: links in descriptions, labelled values, dial-in
// numbers and the choice of an event's meeting.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/content/calendar/meeting/meeting.h"

namespace vorel::calendar::meeting {
namespace {

using P = MeetingProvider;

// Reduces hits to their join addresses in the order found, so a case can list plain strings and
// still catch a wrong order or a repeated link. The other fields of a hit are not compared here
// and need a check of their own.
std::vector<std::string> join_urls(const std::vector<Hit>& hits) {
  std::vector<std::string> urls;
  for (const Hit& h : hits) urls.push_back(h.join_url);
  return urls;
}

TEST(CalendarMeetingScan, LinksInTextAreKnownHttpsLinksEachOnce) {
  struct Case {
    std::string text;
    std::vector<std::string> links;
  };
  // A link ends at a space, quote, angle bracket, backtick or no-break space, and trailing
  // punctuation is cut: "x." gives "x", and "j/1!;:*}]" is the same link as "j/1", so it counts
  // once. A different query makes a different link. Plain http, unknown hosts and a bare host
  // without a path give nothing. A known link inside another address is still found, and "&amp;"
  // is decoded before the query is read.
  const Case cases[] = {
      {"Join: https://zoom.us/j/1?pwd=x. Or (https://meet.google.com/abc-defg-hij), "
       "\"https://whereby.com/room\" <https://meet.jit.si/R>`https://chime.aws/2`",
       {"https://zoom.us/j/1?pwd=x", "https://meet.google.com/abc-defg-hij",
        "https://whereby.com/room", "https://meet.jit.si/R", "https://chime.aws/2"}},
      {"https://zoom.us/j/1 again https://zoom.us/j/1!;:*}] and https://zoom.us/j/1?x",
       {"https://zoom.us/j/1", "https://zoom.us/j/1?x"}},
      {"http://zoom.us/j/1 https://example.com/j/1 https://zoom.us/", {}},
      {"HTTPS://ZOOM.US/j/7\xC2\xA0next", {"HTTPS://ZOOM.US/j/7"}},
      {"https://redirect.example/?to=https://zoom.us/j/5", {"https://zoom.us/j/5"}},
      {"<a href=\"https://zoom.us/j/1?x=1&amp;pwd=abc\">join</a>",
       {"https://zoom.us/j/1?x=1&pwd=abc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(join_urls(meeting_links(c.text)), c.links) << c.text;
  // The table sees only addresses, so the passcode is checked here: it is found only if
  // "&amp;pwd=" was decoded to "&pwd=" first.
  EXPECT_EQ(meeting_links("<a href=\"https://zoom.us/j/1?x=1&amp;pwd=abc\">")[0].passcode, "abc");
}

// Descriptions come from anyone; a scan must stay one pass however the text is made.
TEST(CalendarMeetingScan, HugeTextsAreScannedOnceAndOverlongLinksDropped) {
  // This makes 1.6 MB of link starts with no host behind them. A scan that read on to the end of
  // the text from each start would take quadratic time.
  std::string junk;
  for (int i = 0; i < 200000; ++i) junk += "https://";
  // The link is 9019 characters long and of a known host, so only its length can rule it out. The
  // short link after it must still be found.
  const std::string over_long = "https://zoom.us/j/1" + std::string(9000, 'a');
  EXPECT_EQ(join_urls(meeting_links(junk + " " + over_long + " https://zoom.us/j/9")),
            std::vector<std::string>{"https://zoom.us/j/9"});

  std::string labels;
  // Each repeat holds labels followed by a parenthesis that never closes, so looking for the
  // closing one afresh at each label would read the rest of the text every time.
  for (int i = 0; i < 100000; ++i) labels += "meeting id ( passcode (";
  EXPECT_EQ(after_label(labels + "\nMeeting ID: 42", kMeetingIdLabels), "42");
  // One closing parenthesis at the end of the long line gives the open ones a match, yet no colon
  // follows it, so the value must still come from the next line.
  EXPECT_EQ(after_label(labels + ")\nMeeting ID: 42", kMeetingIdLabels), "42");

  std::string plus;
  // Each plus sign starts a candidate of four digits with no commas behind it; none of them may
  // swallow or hide the real number at the end.
  for (int i = 0; i < 100000; ++i) plus += "+1 2 3 4 ";
  EXPECT_EQ(one_tap_numbers(plus + "+15551234567,,9#"),
            std::vector<std::string>{"tel:+15551234567,,9#"});
}

TEST(CalendarMeetingScan, PlainTextOfHtml) {
  struct Case {
    std::string html;
    std::string text;
  };
  // Block tags and line breaks each become one newline, opening and closing alike, in any letter
  // case: "<p>a</p><BR/>b" gives newline, a, two newlines, b. Inline tags, table cells and names
  // that merely begin like a block tag, such as "brx" and "li2", vanish without one. Entities are
  // decoded once, so "&amp;nbsp;" ends as the text "&nbsp;". An unclosed tag with a name stays as
  // text, while a lone "<" at the end is dropped.
  const Case cases[] = {
      {"<p>a</p><BR/>b<span class=x>c</span><br>d", "\na\n\nbc\nd"},
      {"<TABLE border=1><tr><td>x</td></tr></table>", "\n\nx\n\n"},
      {"<brx>a<b>b</b><//div>c<li2>", "ab\nc"},
      {"a&amp;nbsp;b&nbsp;c", "a&nbsp;b c"},
      {"Passcode: 1 <span", "Passcode: 1 <span"},
      {"x <b>y</b> <", "x y <"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_text(c.html), c.text) << c.html;
}

TEST(CalendarMeetingScan, ValuesAfterLabels) {
  struct Case {
    std::string text;
    std::span<const std::string_view> labels;
    std::optional<std::string> value;
  };
  // A label counts only with a colon after it, with spaces or a closed remark in parentheses
  // allowed between, so "the meeting id is below" is passed over. The value is the rest of the
  // line, or the next line if that is empty, and blanks alone are no value. The Passcode line wins
  // over the Password line although it comes later in the text. The value keeps its remark, as in
  // "AbC remark"; cutting it is left to the caller.
  const Case cases[] = {
      {"Meeting ID: 123 456 7890\nPasscode: abc", kMeetingIdLabels, "123 456 7890"},
      {"MEETING NUMBER (access code):\r\n  2345 678\r\nx", kMeetingIdLabels, "2345 678"},
      {"the meeting id is below\nWebinar ID : 9", kMeetingIdLabels, "9"},
      {"meeting id (no close: 5", kMeetingIdLabels, std::nullopt},
      {"Meeting ID:", kMeetingIdLabels, std::nullopt},
      {"Meeting ID: \n\t", kMeetingIdLabels, std::nullopt},
      {"Password: p1\nPasscode: AbC remark", kPasscodeLabels, "AbC remark"},
      {"Participant code: 1111#", kConferenceIdLabels, "1111#"},
      {"No labels here", kConferenceIdLabels, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(after_label(c.text, c.labels), c.value) << c.text;
}

TEST(CalendarMeetingScan, DigitsOfALeadingRun) {
  struct Case {
    std::string value;
    std::optional<std::string> digits;
  };
  // Spaces and no-break spaces are skipped, and the first other character ends the run, so "12-34"
  // gives "12" and a value that starts with a letter gives nothing. The literal with the no-break
  // space is split in two because the hex escape would otherwise take the following "34" as more
  // hex digits.
  const Case cases[] = {
      {"987 654 321 (Meeting)", "987654321"},
      {"123 456 7890", "1234567890"},
      {" 12\xC2\xA0"
       "34x5",
       "1234"},
      {"12-34", "12"},
      {"abc 12", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(digits(c.value), c.digits) << c.value;
}

TEST(CalendarMeetingScan, PhoneNumbersAsTelLinks) {
  struct Case {
    std::string number;
    std::optional<std::string> pin;
    std::optional<std::string> tel;
  };
  // A dial string already in the number wins over the PIN: ",,*9#x" with PIN 7 ends as ",,*9#".
  // Commas with nothing after them do not count, so there the PIN 99 is added. A PIN is reduced to
  // its digits, and one without digits adds no tail. Six digits, as in "+1 (555) 12", are too few
  // for a number.
  const Case cases[] = {
      {"+1 646-558-8656", "123 456 789", "tel:+16465588656,,123456789#"},
      {" tel:+1-646-558-8656,,85512345678#;ext=1", std::nullopt, "tel:+16465588656,,85512345678#"},
      {"+44 20 1234 5678,,,", "99", "tel:+442012345678,,99#"},
      {"+1 555 123 4567,,*9#x", "7", "tel:+15551234567,,*9#"},
      {"+1 555 123 4567", "no digits", "tel:+15551234567"},
      {"020 1234567", std::nullopt, "tel:0201234567"},
      {"12345", "1", std::nullopt},
      {"+1 (555) 12", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The view borrows the case's own string, which outlives the call, and an absent PIN stays
    // absent instead of becoming an empty one.
    const std::optional<std::string_view> pin =
        c.pin ? std::optional<std::string_view>(*c.pin) : std::nullopt;
    EXPECT_EQ(tel(c.number, pin), c.tel) << c.number;
  }
}

TEST(CalendarMeetingScan, OneTapNumbers) {
  // The first number keeps both parts of its dial string and loses the place name. On the last
  // line "+1 2" is too short, "a+b" has no digits and "+1 555,123" has a single comma, so only the
  // number with a space before its commas is taken.
  EXPECT_EQ(one_tap_numbers("+16465588656,,85512345678#,,,,*123456# US (New York)\n"
                            "+13017158592,,85512345678# US\n"
                            "+1 2,,3 short; a+b; +1 555,123; +44 20 7946 0958 ,,1#"),
            (std::vector<std::string>{"tel:+16465588656,,85512345678#,,,,*123456#",
                                      "tel:+13017158592,,85512345678#", "tel:+442079460958,,1#"}));
}

// One call of detect: the four inputs in argument order and the meeting expected, where an unset
// meeting means that none may be found.
struct DetectCase {
  std::string name;
  std::vector<Entry> entries;
  std::optional<std::string> url;
  std::string location;
  std::string description;
  std::optional<Meeting> meeting;
};

// Builds an expected meeting, with whatever a case does not name left empty. The id and the
// passcode have the same type, so swapping them would still compile.
Meeting make(P provider, std::string join, std::optional<std::string> id = std::nullopt,
             std::optional<std::string> passcode = std::nullopt,
             std::vector<std::string> phones = {}, std::vector<std::string> others = {}) {
  return Meeting{provider,          std::move(join),  std::move(id), std::move(passcode),
                 std::move(phones), std::move(others)};
}

TEST(CalendarMeetingDetect, ChoosesTheMeetingAndReadsItsDetails) {
  // The link carries the passcode "abc.1" and the text the label "s3cret", so a case using this
  // text shows which source wins: the label does, cut before its remark.
  const std::string zoom_text =
      "Join Zoom Meeting\nhttps://us02web.zoom.us/j/85512345678?pwd=abc.1\n\n"
      "Meeting ID: 855 1234 5678\nPasscode: s3cret (case sensitive)\n";
  // An entry of an unknown host still beats a known link in the description, which then moves to
  // the other links. In the dial-in case the entry's own PIN is used first, then its code, as with
  // 77; "12345" is too short and is dropped; and the 301 number appears in both an entry and the
  // description but is listed once, because both are brought to the same tel form before they are
  // compared.
  const DetectCase cases[] = {
      {"an entry of an unknown host is the meeting when no entry is known",
       {{"https://video.example/room1"}},
       "https://other.example/x",
       "",
       zoom_text,
       make(P::Other, "https://video.example/room1", std::nullopt, std::nullopt, {},
            {"https://us02web.zoom.us/j/85512345678?pwd=abc.1"})},
      {"a known entry wins over an earlier unknown one and keeps its code and passcode",
       {{"https://video.example/room1"},
        {"https://meet.google.com/abc-defg-hij", "code-1", "pin-2"}},
       std::nullopt,
       "",
       "",
       make(P::Meet, "https://meet.google.com/abc-defg-hij", "code-1", "pin-2")},
      {"an URL of an unknown host is ignored", {}, "https://other.example/x", "", "", std::nullopt},
      {"an URL of a known host is the meeting",
       {},
       "https://zoom.us/j/5?pwd=p",
       "",
       "",
       make(P::Zoom, "https://zoom.us/j/5?pwd=p", "5", "p")},
      {"a location that is one link of any host",
       {},
       std::nullopt,
       "  https://rooms.example/abc  ",
       "",
       make(P::Other, "https://rooms.example/abc")},
      {"words around a known link in the location",
       {},
       std::nullopt,
       "Room 4 / https://meet.jit.si/Standup, Floor 2",
       "",
       make(P::Jitsi, "https://meet.jit.si/Standup")},
      {"words around an unknown link in the location",
       {},
       std::nullopt,
       "Room 4 https://rooms.example/abc",
       "",
       std::nullopt},
      {"an http link is never a meeting",
       {{"http://zoom.us/j/1"}},
       "http://zoom.us/j/2",
       "http://zoom.us/j/3",
       "http://zoom.us/j/4",
       std::nullopt},
      {"labelled id and passcode of a known service",
       {},
       std::nullopt,
       "",
       zoom_text,
       make(P::Zoom, "https://us02web.zoom.us/j/85512345678?pwd=abc.1", "85512345678", "s3cret")},
      {"a link wrapped twice by link protection",
       {},
       std::nullopt,
       "",
       "Join: https://eur01.safelinks.protection.outlook.com/?url=https%3a%2f%2fnam12.safelinks."
       "protection.outlook.com%2f%3furl%3dhttps%253A%252F%252Fteams.microsoft.com%252Fmeet%"
       "252F2345%253Fp%253DpW%26data%3d1&data=2",
       make(P::Teams, "https://teams.microsoft.com/meet/2345?p=pW", "2345", "pW")},
      {"the same link twice, then another service's link",
       {},
       std::nullopt,
       "",
       "<p>https://zoom.us/j/1</p><p>https://zoom.us/j/1</p>https://meet.google.com/abc-defg-hij "
       "https://zoom.us/j/1 https://meet.google.com/abc-defg-hij",
       make(P::Zoom, "https://zoom.us/j/1", "1", std::nullopt, {},
            {"https://meet.google.com/abc-defg-hij"})},
      {"dial-in entries, the description's one-tap numbers, each once",
       {{"https://zoom.us/j/1"},
        {"+1 646-558-8656", std::nullopt, "123456789", true},
        {"tel:+1 301 715 8592,,1#", std::nullopt, std::nullopt, true},
        {"+1 555 0000", "77", std::nullopt, true},
        {"12345", std::nullopt, "1", true}},
       std::nullopt,
       "",
       "One tap: +13017158592,,1# or +442079460958,,2#",
       make(P::Zoom, "https://zoom.us/j/1", "1", std::nullopt,
            {"tel:+16465588656,,123456789#", "tel:+13017158592,,1#", "tel:+15550000,,77#",
             "tel:+442079460958,,2#"})},
      {"a conference id is the dial-in PIN, else the meeting id",
       {{"https://teams.microsoft.com/l/meetup-join/x/0"},
        {"+1 206-555-0100", std::nullopt, std::nullopt, true}},
       std::nullopt,
       "",
       "Conference ID: 123 456 789#\nMeeting ID: 999 888",
       make(P::Teams, "https://teams.microsoft.com/l/meetup-join/x/0", "999888", std::nullopt,
            {"tel:+12065550100,,123456789#"})},
      {"without a conference id the meeting id is the PIN",
       {{"https://zoom.us/j/42"}, {"+1 206-555-0100", std::nullopt, std::nullopt, true}},
       std::nullopt,
       "",
       "",
       make(P::Zoom, "https://zoom.us/j/42", "42", std::nullopt, {"tel:+12065550100,,42#"})},
  };
  for (const DetectCase& c : cases) {
    EXPECT_EQ(detect(c.entries, c.url, c.location, c.description), c.meeting) << c.name;
  }
}

TEST(CalendarMeetingDetect, TextIsReadOnlyForAKnownService) {
  const std::string text =
      "<div>meeting ID: 123 456 7890</div><div>PASSCODE: word (a remark)</div>"
      "<div>password: other</div>";
  // This link has no numeric id, so the id can come only from the label. Each div ends a line,
  // which keeps the passcode apart from the text after it.
  const auto zoom = detect({}, std::nullopt, "", "https://zoom.us/my/alice " + text);
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->meeting_id, "1234567890");
  EXPECT_EQ(zoom->passcode, "word");

  // The same text beside a link of an unknown host: the meeting is found, but the labels must not
  // fill in its id or passcode.
  const auto other = detect({}, std::nullopt, "https://rooms.example/a", text);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->provider, P::Other);
  EXPECT_EQ(other->meeting_id, std::nullopt);
  EXPECT_EQ(other->passcode, std::nullopt);
}

// A description can list any number of numbers and links; the meeting keeps a bounded record.
TEST(CalendarMeetingDetect, PhonesAndOtherLinksAreCapped) {
  std::string text = "https://zoom.us/j/1\n";
  for (int i = 0; i < 200; ++i) {
    // Adding to 1000000 keeps each number at seven digits and distinct, so only the cap, not the
    // removal of duplicates, can shorten the lists.
    text += "+1555" + std::to_string(1000000 + i) + ",,1# https://chime.aws/" + std::to_string(i) +
            "\n";
  }
  const auto meeting = detect({}, std::nullopt, "", text);
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->join_url, "https://zoom.us/j/1");
  ASSERT_EQ(meeting->phones.size(), 64u);
  EXPECT_EQ(meeting->phones.front(), "tel:+15551000000,,1#");
  ASSERT_EQ(meeting->other_links.size(), 64u);
  // Links are numbered from 0, so a last one of 63 shows that the first 64 were kept in text
  // order.
  EXPECT_EQ(meeting->other_links.back(), "https://chime.aws/63");
}

}  // namespace
}  // namespace vorel::calendar::meeting
