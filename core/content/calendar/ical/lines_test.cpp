// Tests of the reader's own reading of the text: it must see exactly what the line editor sees
// (the same components, properties, parameters and values), take the text only when the editor
// finds it whole and within its limits, and leave everything else to the editor.
#include "core/content/calendar/ical/lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace vorel::calendar::ical {
namespace {

namespace fs = std::filesystem;

// Whether mend reads the text as the editor's repair does: it stops where the editor's first
// reading stops, for the same reason, else gives the same calendars.
void mend_agrees(const std::string& text, const Parsed& parsed, const std::string& label) {
  // Stays none when there are no such blank lines, and the text itself is then read. It is
  // declared before the result because the Lines may hold views into this string, so the string
  // has to be destroyed after them.
  const std::optional<std::string> unblanked = without_blank_folds(text);
  const Result<Lines> mended = mend(unblanked ? std::string_view(*unblanked) : text);
  // A cut means the editor's first reading stopped at a limit. mend then has to fail with the same
  // reason, and there are no calendars left to compare.
  if (parsed.cut) {
    ASSERT_FALSE(mended) << label << "\n" << text;
    EXPECT_EQ(mended.error().text(), parsed.cut->text()) << label;
    return;
  }
  ASSERT_TRUE(mended) << label << "\n" << text;
  // The views lower returns point into the components it is given, so both calls stay in one
  // expression: a temporary lives until the end of it. The original text goes in here, blank folds
  // included, because the editor's path takes them out itself.
  EXPECT_TRUE(same_reading(*mended, lower(calendars(text)))) << label << "\n" << text;
}

// Whether lex and the editor agree on the text: lex takes it exactly when the editor reads it
// whole, and then reads what the editor reads; and whether mend reads it as the repair does.
void lines_agree(const std::string& text, const std::string& label) {
  const std::optional<std::string> unblanked = without_blank_folds(text);
  const std::optional<Lines> lexed = lex(unblanked ? std::string_view(*unblanked) : text);
  const Parsed parsed = parse(text);
  // Compared as two booleans, so taking too much fails as well as refusing too much. The "left
  // open" case, for example, lacks both END lines: parsed.complete must be false and lex must give
  // none.
  ASSERT_EQ(lexed.has_value(), parsed.complete && !parsed.cut) << label << "\n" << text;
  if (lexed) {
    EXPECT_TRUE(same_reading(*lexed, lower(parsed.calendars))) << label << "\n" << text;
  }
  // Runs for refused texts too, since those with a missing or stray END are where mend has repairs
  // to make. It gets the text as written and removes blank folds on its own.
  mend_agrees(text, parsed, label);
}

TEST(IcalLines, ReadAsTheLineEditorReads) {
  // The 33 BEGINs are matched by 33 ENDs, so depth is the only thing that can make a reader refuse
  // this text.
  const std::string deep = [] {
    std::string t;
    for (int i = 0; i < 33; ++i) t += "BEGIN:X\r\n";
    for (int i = 0; i < 33; ++i) t += "END:X\r\n";
    return t;
  }();
  // One property with 1001 parameters, well formed in every other way, so that only the number of
  // parameters is put to the test.
  const std::string crowded = "BEGIN:VCALENDAR\r\nX-P" + [] {
    std::string t;
    for (int i = 0; i < 1001; ++i) t += ";A=1";
    return t;
  }() + ":v\r\nEND:VCALENDAR\r\n";
  struct Case {
    const char* label;
    std::string text;
  };
  // The byte-order mark stands in a literal of its own before "begin" because a hex escape takes
  // every hex digit that follows: joined up, \xBF would swallow the b and e. Before "summary" no
  // split is needed, as s is not a hex digit.
  const std::vector<Case> cases = {
      {"plain",
       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\n"
       "END:VCALENDAR\r\n"},
      {"bare line feeds, no final break",
       "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nEND:VEVENT\nEND:VCALENDAR"},
      {"folded with space and tab",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nDESCRIPTION;LANGUAGE=en:one\r\n two\r\n\tthree"
       "\r\nATTENDEE;CN=\"Long\r\n  "
       "Name\":mailto:x@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
      {"folded BEGIN and END",
       "BEGIN:VCAL\r\n ENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nEND:VEV\r\n ENT\r\nEND:VCALENDAR\r\n"},
      {"blank lines before a continuation",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:one\r\n\r\n\r\n two\r\nEND:VEVENT\r\n"
       "END:VCALENDAR\r\n"},
      {"byte-order marks and any case",
       "\xEF\xBB\xBF"
       "begin:vcalendar\r\nBegin: VEvent \r\nuid:a\r\n\xEF\xBB\xBFsummary:x\r\nDtStart;TzId=Europe/"
       "Paris:20240101T100000\r\nend:VEVENT\r\nEND:vcalendar\r\n"},
      {"parameters: quoted, lists, bare, empty names",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nX-A;P=\"a:b;c\",d,\"\";Q;=v;R=:value:with:"
       "colons"
       "\r\nX-B;;S=1:v\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
      {"unreadable lines",
       "BEGIN:VCALENDAR\r\nno colon here\r\nBAD NAME:x\r\n:no "
       "name\r\nX-Q;P=\"open:x\r\nX-R;P=\"a\"b:v"
       "\r\nBEGIN VEVENT\r\nBEGIN:\r\nBEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
      {"root lines, root components, nested calendars",
       "X-ROOT:1\r\nBEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\nBEGIN:VCALENDAR\r\nBEGIN:"
       "VCALENDAR\r\nBEGIN:"
       "VEVENT\r\nUID:in\r\nEND:VEVENT\r\nEND:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nBEGIN:"
       "VALARM\r\n"
       "TRIGGER:-PT5M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\nBEGIN:VCALENDAR\r\nEND:"
       "VCALENDAR\r\n"},
      {"an END that closes an outer component",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nEND:VCALENDAR\r\n"},
      {"an END of nothing open", "BEGIN:VCALENDAR\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
      {"an END without a name", "BEGIN:VCALENDAR\r\nEND: \r\nEND:VCALENDAR\r\n"},
      {"an END at the root", "END:VCALENDAR\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"},
      {"left open", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\n"},
      {"an event left open before the next",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nBEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\n"
       "END:VCALENDAR\r\n"},
      {"an event inside an event",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nBEGIN:vevent\r\nUID:b\r\nEND:VEVENT\r\n"
       "END:VEVENT\r\nEND:VCALENDAR\r\n"},
      {"empty", ""},
      {"not iCalendar", "hello\r\n"},
      {"nested past the limit", deep},
      {"parameters past the limit", crowded},
  };
  // A failed ASSERT inside lines_agree leaves only that helper, so the remaining cases still run
  // and each failure names its label.
  for (const Case& c : cases) lines_agree(c.text, c.label);

  std::vector<fs::path> files;
  // With an error code, a directory that cannot be opened gives an end iterator instead of
  // throwing, so a machine without this package just adds no files.
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator("/usr/lib/python3/dist-packages/icalendar/tests", ec))
    if (entry.path().extension() == ".ics") files.push_back(entry.path());
  // No error code here: the project's own fixtures are required, and a missing directory throws
  // and fails the test. Entries are taken whatever their extension.
  for (const auto& entry : fs::directory_iterator(testing::source_root() / "tests/fixtures/ical"))
    files.push_back(entry.path());
  for (const fs::path& file : files) lines_agree(testing::read_file(file), file.string());

  // The standard's examples broken at many places: cut short, or given a stray break, fold,
  // separator or quote.
  for (const auto& entry : fs::directory_iterator(testing::source_root() / "tests/fixtures/ical")) {
    const std::string text = testing::read_file(entry.path());
    // The step grows with the file to bound the work at 60 positions: 600 bytes give a step of 11
    // and 55 positions, each with one cut and six inserts. The added 1 keeps the step above zero
    // for files under 60 bytes.
    for (std::size_t at = 0; at < text.size(); at += 1 + text.size() / 60) {
      lines_agree(text.substr(0, at), entry.path().string() + " cut");
      for (const char* insert : {"\n", "\r\n ", ";", ":", "\"", "END:VEVENT\r\n"}) {
        // A fresh copy per insert, so each broken text differs from the fixture in one place only.
        std::string broken = text;
        broken.insert(at, insert);
        lines_agree(broken, entry.path().string() + " with an insert");
      }
    }
  }
}

// Random texts of BEGIN and END lines left open, closing outer components, nested past the
// depth or naming nothing open, among properties, folds, blank lines and unreadable lines.
std::string lines_soup(std::mt19937& rng) {
  static const char* const kNames[] = {"VCALENDAR", "VEVENT",   "VALARM", "VTIMEZONE",
                                       "STANDARD",  "DAYLIGHT", "X-A",    "vevent"};
  static const char* const kProps[] = {"UID:a",
                                       "UID:b",
                                       "DTSTART:20260102T100000Z",
                                       "DTSTART;TZID=Z:20260102T100000",
                                       "SUMMARY:hi",
                                       "METHOD:REQUEST",
                                       "TZID:Z",
                                       "TRIGGER:-PT15M",
                                       "ACTION:DISPLAY",
                                       "ATTENDEE;CN=\"A:b\":mailto:a@b.c",
                                       "TZOFFSETFROM:+0100",
                                       "TZOFFSETTO:+0200",
                                       "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
                                       "BEGIN:",
                                       "END:",
                                       "END: ",
                                       "no colon",
                                       "X-Q;P=\"open:x",
                                       "BEGIN VEVENT"};
  // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap round to the largest size_t.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  std::string out;
  const std::size_t lines = 1 + pick(40);
  for (std::size_t i = 0; i < lines; ++i) {
    std::string line;
    // Out of ten, three rounds open a component and two close one, so texts tend to end with
    // components left open. A kind of 5 becomes a deep run one time in four and is otherwise a
    // line from kProps, like 6 to 9.
    const std::size_t kind = pick(10);
    if (kind < 3) {
      line = std::string("BEGIN:") + kNames[pick(std::size(kNames))];
    } else if (kind < 5) {
      // The lower-case form also puts a space before the name, so both case folding and trimming
      // are needed to match it to its BEGIN.
      line = std::string(pick(4) == 0 ? "end: " : "END:") + kNames[pick(std::size(kNames))];
    } else if (kind == 5 && pick(4) == 0) {
      // Adds 30 to 35 BEGIN lines straight to the output, on top of whatever is already open, so
      // texts land on both sides of the depth limit. The continue skips the folding and line
      // breaks below.
      for (std::size_t k = 30 + pick(6); k-- > 0;) out += "BEGIN:X-A\r\n";
      continue;
    } else {
      line = kProps[pick(std::size(kProps))];
    }
    // A fold anywhere, some after blank lines; a bare line feed now and then.
    if (pick(5) == 0 && line.size() > 1) {
      // Falls between 1 and size - 1, so the break lands inside the line. At 0 it would turn the
      // whole line into a continuation of the one before. The three kinds of fold are equally
      // likely.
      const std::size_t at = 1 + pick(line.size() - 1);
      line.insert(at, pick(3) == 0 ? "\r\n\r\n " : pick(2) == 0 ? "\r\n " : "\n\t");
    }
    out += line;
    out += pick(6) == 0 ? "\n" : "\r\n";
    // No generated line starts with a space or tab, so this blank line never precedes a
    // continuation, unlike the one inserted with a fold above.
    if (pick(12) == 0) out += "\r\n";
  }
  // Drops one byte only: a text ending in a bare line feed loses its final break, while one ending
  // in CR LF keeps a lone CR.
  if (pick(4) == 0 && !out.empty()) out.pop_back();
  return out;
}

TEST(IcalLines, MendsBadlyNestedTextAsTheEditorRepairsIt) {
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 rng(7);
  for (int i = 0; i < 2'000; ++i) {
    // Three texts in four start inside a calendar; the fourth starts at the root, where its first
    // lines may belong to no calendar.
    const std::string text = (i % 4 == 0 ? "" : "BEGIN:VCALENDAR\r\n") + lines_soup(rng);
    mend_agrees(text, parse(text), "soup");
    // An ASSERT in the helper does not end this loop, so it is checked here to avoid printing up
    // to 2,000 failures.
    if (HasFatalFailure()) return;
  }
}

// Names of properties, parameters and components are read in any case, as the editor reads
// them (it upper-cases them).
// The text with the names of properties and parameters, and the values of BEGIN and END lines,
// in lower case. Its lines hold no quoted values.
std::string lines_lower_names(std::string_view text) {
  std::string out(text);
  std::size_t line = 0;
  while (line < out.size()) {
    const std::size_t next = std::min(out.find('\n', line), out.size());
    // Capped at the line's end, so a line without a colon counts as all name and a colon from a
    // later line is not used.
    const std::size_t colon = std::min(out.find(':', line), next);
    const std::string_view name(out.data() + line, colon - line);
    // Has to be settled before the loop below, which lowers the very bytes that `name` views.
    const bool boundary = name.starts_with("BEGIN") || name.starts_with("END");
    bool in_name = true;
    // Parameter values keep their case: in "DTSTART;TZID=Made Up:2024" the semicolon turns
    // lowering on for TZID, the equals sign turns it off for "Made Up", and the loop ends at the
    // colon. BEGIN and END lines go on to the line's end.
    for (std::size_t i = line; i < (boundary ? next : colon); ++i) {
      char& ch = out[i];
      if (ch == ';') in_name = true;
      if (ch == '=') in_name = false;
      if ((in_name || i > colon) && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    line = next + 1;
  }
  return out;
}

TEST(IcalLines, EventsReadTheSameInAnyCase) {
  const std::string upper =
      "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nBEGIN:VTIMEZONE\r\nTZID:Made Up\r\nBEGIN:STANDARD\r\n"
      "DTSTART:16011028T030000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:+0200\r\n"
      "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\n"
      "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "END:DAYLIGHT\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:e\r\nDTSTAMP:20240101T120000Z\r\n"
      "DTSTART;TZID=Made Up:20240610T100000\r\nDURATION:PT1H\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;"
      "TZID=Made Up:20240610T100000\r\nRRULE:FREQ=WEEKLY\r\nEXDATE;TZID=Made Up:20240617T100000\r\n"
      "RDATE;VALUE=DATE:20240620\r\nSUMMARY:Title\r\nLOCATION:Room\r\nDESCRIPTION:Plain\r\n"
      "X-ALT-DESC;FMTTYPE=text/html:<p>Rich</p>\r\nURL:https://example.com/\r\nSTATUS:tentative\r\n"
      "TRANSP:TRANSPARENT\r\nX-MICROSOFT-CDO-BUSYSTATUS:OOF\r\nCLASS:PRIVATE\r\n"
      "ORGANIZER;CN=Boss:mailto:boss@example.com\r\nATTENDEE;CUTYPE=ROOM;PARTSTAT=ACCEPTED;"
      "X-RESPONSE-COMMENT=Fine:mailto:room@example.com\r\nCOMMENT:Noted\r\nSEQUENCE:4\r\n"
      "CATEGORIES:A,B\r\nCOLOR:red\r\nX-MICROSOFT-DISALLOW-COUNTER:TRUE\r\nCONFERENCE;VALUE=URI;"
      "FEATURE=PHONE:tel:+15551234\r\nBEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER;RELATED=END:-"
      "PT15M\r\n"
      "END:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string lower = lines_lower_names(upper);
  // Proves the lowering happened and left the parameter's value alone; otherwise two equal texts
  // would be compared and the test would pass for nothing.
  ASSERT_NE(lower.find("\r\ndtstart;tzid=Made Up:"), std::string::npos) << lower;
  ASSERT_NE(lower.find("\r\nbegin:vevent\r\n"), std::string::npos) << lower;
  const auto a = read_all(upper, {"room@example.com"});
  const auto b = read_all(lower, {"room@example.com"});
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(*a, *b);
  // What the text asks for was read, so the comparison covers it.
  const model::EventData& e = a->front().event;
  EXPECT_TRUE(e.this_and_future);
  ASSERT_EQ(e.attendees.size(), 1u);
  EXPECT_EQ(e.attendees[0].role, model::Role::Room);
  EXPECT_EQ(e.attendees[0].response, model::Response::Accepted);
  // The event also has a COMMENT property, "Noted"; the attendee's comment must come from its own
  // X-RESPONSE-COMMENT parameter.
  EXPECT_EQ(e.attendees[0].comment, "Fine");
  // The text also says TRANSP:TRANSPARENT, so this checks that the more specific busy status wins.
  EXPECT_EQ(e.show_as, model::ShowAs::OutOfOffice);
  EXPECT_EQ(e.status, model::EventStatus::Tentative);
  EXPECT_TRUE(e.description_html);
  ASSERT_EQ(e.alarms.size(), 1u);
  EXPECT_TRUE(e.alarms[0].email);
  ASSERT_TRUE(e.recurrence);
  EXPECT_EQ(e.recurrence->exdates.size(), 1u);
  EXPECT_EQ(e.recurrence->rdates.size(), 1u);
  EXPECT_EQ(e.categories, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(a->front().counter_allowed);
  // "Made Up" is no real zone name, so the expected zone has to follow from the VTIMEZONE's rules:
  // +0100, with +0200 from the last Sunday of March to the last Sunday of October.
  EXPECT_EQ(std::get<model::Span::Timed>(e.span.value).start.zone.name(), "Europe/Brussels");
}

}  // namespace
}  // namespace vorel::calendar::ical
