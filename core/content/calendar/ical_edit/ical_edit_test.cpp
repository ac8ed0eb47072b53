// Tests of the line-preserving iCalendar editor: texts come back byte for byte, lines read as the
// grammar says, edits touch only their own lines, and hostile texts stop at a limit.
#include "core/content/calendar/ical_edit/ical_edit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/data/calendar/tz/tz.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"

namespace vorel::calendar::ical_edit {
namespace {

namespace fs = std::filesystem;

std::string round_trip(std::string_view text) { return to_string(Object::parse(text)); }

// The physical lines of a text, each with its break.
std::vector<std::string> lines_of(std::string_view text) {
  // Cuts after each LF, so a CRLF stays whole, a CR without LF splits nothing, and the pieces
  // joined again give the input. A last line without a break is kept as it is, and an empty text
  // gives no lines.
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// The lines of `after` that are not in `before` at the same place, with a common head and tail
// taken off: what an edit wrote.
std::vector<std::string> changed_lines(std::string_view before, std::string_view after) {
  // Compares physical lines rather than unfolded ones, so a rewritten long line shows up as
  // several entries. A pure removal gives an empty result, the same as no change at all.
  std::vector<std::string> a = lines_of(before), b = lines_of(after);
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  // The tail may only use lines the head has not already taken. With before "A\nA\n" and after
  // "A\n" the head is 1 and the tail must stay 0; counting the same line twice would put the begin
  // iterator past the end iterator.
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  return {b.begin() + static_cast<std::ptrdiff_t>(head),
          b.end() - static_cast<std::ptrdiff_t>(tail)};
}

// Expects the first root node to be a component: at(0) throws on an empty tree, and component() is
// dereferenced without a check.
const Component& first_component(const Object& o) { return *o.nodes.at(0).component(); }

// The value of the last property line among the nodes, in document order (shallow trees only).
std::string last_value(const std::vector<Node>& nodes) {
  // Each later property overwrites the earlier one. A component replaces the value only when
  // something inside it has a non-empty one, so an empty component leaves the value before it
  // standing. BEGIN and END lines of components are not looked at.
  std::string last;
  for (const Node& n : nodes) {
    if (const Line* l = n.line(); l && l->prop) last = l->prop->value;
    if (const Component* c = n.component())
      if (std::string inner = last_value(c->children); !inner.empty()) last = inner;
  }
  return last;
}

TEST(IcalEdit, TextsComeBackByteForByte) {
  const char* texts[] = {
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n",
      "BEGIN:VCALENDAR\nVERSION:2.0\nEND:VCALENDAR\n",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR",
      // folded with a space and a tab, mixed breaks, a fold right after a break
      "BEGIN:VEVENT\r\nDESCRIPTION:one\r\n  two\n\tthree\r\n four\r\nEND:VEVENT\r\n",
      "begin:vevent\r\nsummary;language=en:x\r\nAttendee;CN=\"Doe, J\";ROLE=CHAIR:mailto:j@x\r\n"
      "end:vevent\r\n",
      // opaque lines and empty lines
      "BEGIN:VCALENDAR\r\n\r\nno colon here\r\nBAD NAME:x\r\nX;P=\"open:y\r\n\r\nEND:VCALENDAR\r\n",
      "\xEF\xBB\xBF"
      "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
      // components that lack END lines, an END that matches nothing
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nBEGIN:VALARM\r\nEND:VEVENT\r\nEND:VTODO\r\n",
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n",
      // a CR without LF is content; a lone continuation at the start is a line of its own
      " DTSTART:x\r\nA:b\rc\r\n\r\n",
      "no line break at all",
      "\n\n\r\n",
      "",
  };
  // Every text is also the failure message, since the table has no names for its rows.
  for (const char* text : texts) EXPECT_EQ(round_trip(text), text) << text;
}

TEST(IcalEdit, LineBreakOfNewLinesIsTheFirstOneRead) {
  struct Case {
    const char* text;
    const char* newline;
  };
  // The break is chosen by the end of the first unfolded line. A break inside a fold does not
  // count, and a text with no break at all falls back to CRLF.
  const Case cases[] = {
      {"A:b\nC:d\r\n", "\n"},
      {"A:b\r\nC:d\n", "\r\n"},
      {"A:b", "\r\n"},
      {"A:b\r\n  c\nD:e\r\n", "\n"},  // the folded line ends in LF
  };
  for (const Case& c : cases) EXPECT_EQ(Object::parse(c.text).newline, c.newline) << c.text;
  // The CRLF fallback is only for new lines. The line that was read keeps its empty ending,
  // otherwise writing the object back would add a break the text never had.
  const Object one = Object::parse("BEGIN:VCALENDAR");
  ASSERT_EQ(one.nodes.size(), 1u);
  EXPECT_EQ(first_component(one).begin.raw->ending, "");
}

TEST(IcalEdit, LinesReadAsPropertiesOrStayOpaque) {
  struct Case {
    const char* line;
    bool opaque;
    const char* name;
    std::vector<Param> params;
    const char* value;
  };
  // Names come out in upper case and values without their quotes, while the third field of a
  // parameter keeps the spelling as read. In x-a=1,"b:c", the quoted colon does not end the
  // parameters and the trailing comma makes a third, empty value. RSVP without "=" has no values
  // at all, which differs from one empty value.
  const Case cases[] = {
      {"dtStart;tzid=Europe/Paris:20240101T090000",
       false,
       "DTSTART",
       {{"TZID", {"Europe/Paris"}, "tzid=Europe/Paris"}},
       "20240101T090000"},
      {"ATTENDEE;CN=\"Doe, J\";x-a=1,\"b:c\",;RSVP:mailto:a@b",
       false,
       "ATTENDEE",
       {{"CN", {"Doe, J"}, "CN=\"Doe, J\""},
        {"X-A", {"1", "b:c", ""}, "x-a=1,\"b:c\","},
        {"RSVP", {}, "RSVP"}},
       "mailto:a@b"},
      {"SUMMARY: spaced ; value:with\\,colons ",
       false,
       "SUMMARY",
       {},
       " spaced ; value:with\\,colons "},
      {"\xEF\xBB\xBF"
       "BEGIN:VCALENDAR",
       false,
       "BEGIN",
       {},
       "VCALENDAR"},
      {"X-EMPTY:", false, "X-EMPTY", {}, ""},
      {"BAD NAME:x", true},
      {"NBSP\xC2\xA0NAME:x", true},
      {":novalue", true},
      {"no colon", true},
      {"X;P=\"open:y", true},
      {"X;P=\"a\"b:y", true},
      {"X;P=\"a\"", true},
      {"X;P=a", true},
      {"X;P", true},
  };
  for (const Case& c : cases) {
    const Object o = Object::parse(c.line);
    ASSERT_EQ(o.nodes.size(), 1u) << c.line;
    const Line* line = o.nodes[0].line();
    if (!line) {  // a BEGIN line opens a component
      line = &first_component(o).begin;
    }
    // Rows for opaque lines leave name and value as null pointers, so the loop must move on before
    // the string comparisons below.
    if (c.opaque) {
      EXPECT_FALSE(line->prop) << c.line;
      continue;
    }
    ASSERT_TRUE(line->prop) << c.line;
    EXPECT_EQ(line->prop->name, c.name);
    EXPECT_EQ(line->prop->params, c.params) << c.line;
    EXPECT_EQ(line->prop->value, c.value);
  }
}

TEST(IcalEdit, NestingFollowsBeginAndEndLines) {
  // "BEGIN: vevent " opens a VEVENT, because the name is trimmed and put in upper case. END:VEVENT
  // closes the VALARM still open inside it too, END:VTODO has no open partner and stays an
  // ordinary line, and a BEGIN with an empty name opens nothing.
  const Object o = Object::parse(
      "BEGIN:VCALENDAR\r\nBEGIN: vevent \r\nBEGIN:VALARM\r\nEND:VEVENT\r\nEND:VTODO\r\n"
      "BEGIN:\r\nEND:VCALENDAR\r\nX:loose\r\n");
  ASSERT_EQ(o.nodes.size(), 2u);
  const Component& cal = first_component(o);
  EXPECT_EQ(cal.name, "VCALENDAR");
  ASSERT_EQ(cal.children.size(), 3u);  // VEVENT, the unmatched END, the empty BEGIN
  const Component& event = *cal.children[0].component();
  EXPECT_EQ(event.name, "VEVENT");
  ASSERT_TRUE(event.end);
  ASSERT_EQ(event.children.size(), 1u);
  // Only the component named by the END line owns it. The inner one is left without an end, which
  // is how closed() later knows that a line is missing.
  EXPECT_FALSE(event.children[0].component()->end);  // closed by the VEVENT's END
  EXPECT_EQ(cal.children[1].line()->prop->value, "VTODO");
  EXPECT_EQ(cal.children[2].line()->prop->name, "BEGIN");
  EXPECT_EQ(o.nodes[1].line()->prop->name, "X");
}

TEST(IcalEdit, ClosedAddsTheMissingEndLines) {
  // The VALARM is left open inside a VEVENT that has its END, so its missing line must go ahead of
  // END:VEVENT and not at the end of the text. VTODO and VCALENDAR are open when the text stops
  // and are closed from the inside out, with the LF the text uses.
  const Object o = Object::parse(
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nBEGIN:VALARM\nACTION:DISPLAY\nEND:VEVENT\nBEGIN:VTODO\n");
  EXPECT_EQ(o.closed(),
            "BEGIN:VCALENDAR\nBEGIN:VEVENT\nBEGIN:VALARM\nACTION:DISPLAY\nEND:VALARM\nEND:VEVENT\n"
            "BEGIN:VTODO\nEND:VTODO\nEND:VCALENDAR\n");
  // No value means that nothing was missing, so a caller can tell "unchanged" from a new text.
  // Closing a closed text therefore adds nothing, and a loose line after the last END does not
  // count as something open.
  EXPECT_EQ(Object::parse(*o.closed()).closed(), std::nullopt);
  EXPECT_EQ(Object::parse("BEGIN:A\r\nEND:A\r\nX:y").closed(), std::nullopt);
  // The text's last line had no break: the END line after it gets one first.
  EXPECT_EQ(Object::parse("BEGIN:A\r\nX:y").closed(), "BEGIN:A\r\nX:y\r\nEND:A\r\n");
}

// The tree in short: a component as its name ("!" when it holds something nested too deep, "*"
// without an END) and its children in parentheses, a line as its prop's name or "?".
std::string shape(const std::vector<Node>& nodes) {
  // The space goes only between siblings. The marks follow the name in a fixed order, "!" before
  // "*", so an unclosed component that also holds unread lines reads "VEVENT!*".
  std::string out;
  for (const Node& n : nodes) {
    if (!out.empty()) out += ' ';
    if (const Line* l = n.line()) {
      out += l->prop ? l->prop->name : "?";
      continue;
    }
    const Component& c = *n.component();
    out += c.name + (c.nested_too_deep ? "!" : "") + (c.end ? "" : "*");
    if (!c.children.empty()) out += "(" + shape(c.children) + ")";
  }
  return out;
}

// A component of a kind that never nests in itself ends, unclosed, where the next of its kind
// begins; and one nested past the depth is kept as unread lines inside marked components, so
// that reading goes on after it. Either way the text comes back as it was.
TEST(IcalEdit, UnclosedAndTooDeepComponentsLeaveTheRestReadable) {
  struct Case {
    std::string text;
    std::size_t depth;
    std::string shape;
  };
  // With depth 2 in the row with A to E, C would be the third level. Its five lines from BEGIN:C
  // to END:C become "?", and Z:3 is read again as a property of B. In the next row END:B ends B
  // even though C and D were never closed. In the last row the second VEVENT ends the first
  // although an unread X lies between them. X-A shows that kinds other than the known ones may
  // nest in themselves.
  const Case cases[] = {
      {"BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nBEGIN:VEVENT\nUID:b\nEND:VEVENT\nEND:VCALENDAR\n", 32,
       "VCALENDAR(VEVENT*(UID) VEVENT(UID))"},
      {"BEGIN:VEVENT\nBEGIN:VALARM\nX:1\nBEGIN:valarm\nX:2\nEND:VALARM\nEND:VEVENT\n", 32,
       "VEVENT(VALARM*(X) VALARM(X))"},
      {"BEGIN:VEVENT\nBEGIN:VALARM\nX:1\nBEGIN:VEVENT\nEND:VEVENT\n", 32,
       "VEVENT*(VALARM*(X)) VEVENT"},
      {"BEGIN:X-A\nBEGIN:X-A\nEND:X-A\nEND:X-A\n", 32, "X-A(X-A)"},
      {"BEGIN:A\r\nBEGIN:B\r\nX:1\r\nBEGIN:C\r\nY:2\r\nBEGIN:D\r\nEND:D\r\nEND:C\r\nZ:3\r\n"
       "END:B\r\nBEGIN:E\r\nEND:E\r\nEND:A\r\n",
       2, "A!(B!(X ? ? ? ? ? Z) E)"},
      {"BEGIN:A\nBEGIN:B\nBEGIN:C\nBEGIN:D\nEND:B\nX:1\nEND:A\n", 2, "A!(B!(? ?) X)"},
      {"BEGIN:VCALENDAR\nBEGIN:VEVENT\nBEGIN:X\nBEGIN:VEVENT\nUID:b\nEND:VEVENT\nEND:VCALENDAR\n",
       2, "VCALENDAR!(VEVENT!*(?) VEVENT(UID))"},
  };
  for (const Case& c : cases) {
    const Object o = Object::parse(c.text, {.depth = c.depth});
    // Going past the depth is not a cut: reading continues, and only the marks on the components
    // tell of it.
    EXPECT_FALSE(o.cut) << c.text;
    EXPECT_EQ(shape(o.nodes), c.shape) << c.text;
    EXPECT_EQ(to_string(o), c.text);
  }
  // The missing END:VEVENT belongs before the second BEGIN:VEVENT, where the first event was taken
  // to end, not at the end of the calendar.
  const Object unclosed = Object::parse(cases[0].text);
  EXPECT_EQ(unclosed.closed(),
            "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nEND:VEVENT\nBEGIN:VEVENT\nUID:b\nEND:VEVENT\n"
            "END:VCALENDAR\n");
}

// The shared sample for lookups and edits. The calendar's children are, by index, 0 the override
// of 2 January, 1 a VTODO with the same UID, 2 the master and 3 the override of 3 January. The
// master is deliberately not first, and its names vary in case. Adding a child or a property to
// the calendar changes the indexes and strings that the tests below expect.
const char* const kSeries =
    "BEGIN:VCALENDAR\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:a\\,1\r\n"
    "RECURRENCE-ID;TZID=Europe/Paris:20240102T090000\r\n"
    "SUMMARY:moved\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VTODO\r\nUID:a\\,1\r\nEND:VTODO\r\n"
    "BEGIN:VEVENT\r\n"
    "uid:a\\,1\r\n"
    "DTSTART;TZID=Europe/Paris;X-KEEP=\"q\":20240101T090000\r\n"
    "RRULE:FREQ=DAILY\r\n"
    "summary;LANGUAGE=en:Stand-up\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION;CN=\"Doe, J\":mailto:j@example.com\r\n"
    "BEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:a\\,1\r\nRECURRENCE-ID:20240103\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

TEST(IcalEdit, EventLookupFindsMastersAndOverrides) {
  Object o = Object::parse(kSeries);
  ASSERT_EQ(round_trip(kSeries), kSeries);
  const Component* master = o.event("a,1", std::nullopt);
  ASSERT_TRUE(master);
  EXPECT_EQ(master->prop("SUMMARY")->value, "Stand-up");
  ASSERT_EQ(master->props("attendee").size(), 1u);
  EXPECT_EQ(master->props("ATTENDEE")[0]->param("cn"), "Doe, J");
  EXPECT_TRUE(master->props("X-NONE").empty());
  // A path holds the steps to the enclosing calendar and then the event's index among all that
  // calendar's children. The VTODO at index 1 counts too, so the master is at 2.
  EXPECT_EQ(o.event_path("a,1", std::nullopt), (EventPath{{0}, 2}));
  struct Case {
    const char* recurrence_id;
    std::optional<std::size_t> index;
  };
  // Surrounding blanks are ignored, but the rest must match as written. A trailing Z makes another
  // value, and a bare date does not find the date-time of the same day.
  const Case cases[] = {
      {"20240102T090000", 0},
      {"  20240102T090000\t", 0},
      {"20240102T090000Z", std::nullopt},
      {"20240102", std::nullopt},
      {"20240103", 3},
  };
  for (const Case& c : cases) {
    const std::optional<EventPath> at = o.event_path("a,1", c.recurrence_id);
    EXPECT_EQ(at ? std::optional(at->index) : std::nullopt, c.index) << c.recurrence_id;
  }
  EXPECT_FALSE(o.event("a\\,1", std::nullopt));  // compared unescaped
  EXPECT_EQ(o.events_mut("a,1").size(), 3u);     // not the VTODO

  // A VEVENT inside another component is never found; one in a nested VCALENDAR is.
  const Object nested = Object::parse(
      "BEGIN:X\r\nBEGIN:VEVENT\r\nUID:n\r\nEND:VEVENT\r\nEND:X\r\n"
      "BEGIN:VCALENDAR\r\nBEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:n\r\nEND:VEVENT\r\n");
  // The first root node is X, so the path goes through root node 1 and its child 0, the inner
  // calendar, to event 0. The calendars have no END lines, which does not hinder the lookup.
  EXPECT_EQ(nested.event_path("n", std::nullopt), (EventPath{{1, 0}, 0}));
}

TEST(IcalEdit, AddingAndRemovingEventsKeepsTheRest) {
  Object o = Object::parse(kSeries);
  Component moved = Component::make("vevent");
  // text_value() escapes the comma, giving UID:a\,1 as in the sample, while make() on the next
  // line takes a value that is already in its written form.
  moved.add(Prop::text_value("UID", "a,1"));
  moved.add(Prop::make("RECURRENCE-ID", "20240104"));
  ASSERT_TRUE(o.add_after_master(moved));
  // The new override takes index 3, right behind the master at 2, and the override of 3 January
  // moves on to 4. Indexes and paths taken before an insertion are therefore stale.
  EXPECT_EQ(o.event_path("a,1", "20240104"), (EventPath{{0}, 3}));
  std::string expected = kSeries;
  const std::size_t after_master =
      expected.find("END:VEVENT\r\nBEGIN:VEVENT\r\nUID:a\\,1\r\nRECURRENCE-ID:20240103");
  // 12 is the length of "END:VEVENT" with its CRLF, so the insertion point is just behind the
  // master's END line.
  expected.insert(after_master + 12,
                  "BEGIN:VEVENT\r\nUID:a\\,1\r\nRECURRENCE-ID:20240104\r\nEND:VEVENT\r\n");
  EXPECT_EQ(to_string(o), expected);
  EXPECT_FALSE(o.add_after_master(Component::make("VEVENT")));  // no UID line
  Component orphan = Component::make("VEVENT");
  orphan.add(Prop::make("UID", "other"));
  // The component has a UID, but no master in the object carries it, so there is no place to put
  // the override.
  EXPECT_FALSE(o.add_after_master(orphan));

  ASSERT_TRUE(o.remove_event("a,1", "20240104"));
  EXPECT_EQ(to_string(o), kSeries);
  // Removing what is already gone reports false.
  EXPECT_FALSE(o.remove_event("a,1", "20240104"));
  ASSERT_TRUE(o.remove_event("a,1", "20240102T090000"));
  EXPECT_EQ(to_string(o).find("moved"), std::string::npos);
}

TEST(IcalEdit, EditsRewriteOnlyTheLinesTheyChange) {
  struct Case {
    const char* what;
    std::function<void(Component&)> edit;
    std::vector<std::string> changed;
  };
  // address() gives the value without its mailto: scheme, so the guest is matched by the bare
  // address.
  const auto is_me = [](const Prop& p) { return p.address() == "j@example.com"; };
  // The listed lines are those written, so both "nothing changed" and "a line removed" expect an
  // empty list; the removal proves itself by the count it checks inside its edit. A rewritten line
  // gets its name in upper case but keeps its parameters. The excluded day takes over the
  // parameters of DTSTART, including X-KEEP, so that its time is read in the same zone.
  const Case cases[] = {
      {"set to the same value", [](Component& c) { c.set("SUMMARY", "Stand-up"); }, {}},
      {"set to another value",
       [](Component& c) { c.set("summary", "Retro"); },
       {"SUMMARY;LANGUAGE=en:Retro\r\n"}},
      {"set a new property",
       [](Component& c) { c.set_text("location", "Room 1, east"); },
       {"LOCATION:Room 1\\, east\r\n"}},
      {"answer as a guest",
       [&](Component& c) {
         EXPECT_EQ(
             c.update("ATTENDEE", is_me, [](Prop& p) { p.set_param("PARTSTAT", "ACCEPTED"); }), 1u);
       },
       {"ATTENDEE;PARTSTAT=ACCEPTED;CN=\"Doe, J\":mailto:j@example.com\r\n"}},
      {"update that changes nothing",
       [&](Component& c) {
         c.update("ATTENDEE", is_me, [](Prop& p) { p.set_param("PARTSTAT", "NEEDS-ACTION"); });
       },
       {}},
      {"exclude a day",
       [](Component& c) { c.add_exdate("20240105T090000"); },
       {"EXDATE;TZID=Europe/Paris;X-KEEP=\"q\":20240105T090000\r\n"}},
      {"remove a line", [](Component& c) { EXPECT_EQ(c.remove("rrule"), 1u); }, {}},
  };
  for (const Case& c : cases) {
    // Each edit starts from a fresh parse, so no row sees the changes of another.
    Object o = Object::parse(kSeries);
    c.edit(*o.event_mut("a,1", std::nullopt));
    EXPECT_EQ(changed_lines(kSeries, to_string(o)), c.changed) << c.what;
  }
  Object o = Object::parse(kSeries);
  Component& master = *o.event_mut("a,1", std::nullopt);
  EXPECT_EQ(master.remove("X-NONE"), 0u);
  // New lines go after the last property, ahead of the VALARM.
  master.add(Prop::make("X-NEW", "1"));
  const std::string text = to_string(o);
  EXPECT_LT(text.find("X-NEW"), text.find("BEGIN:VALARM"));
  EXPECT_GT(text.find("X-NEW"), text.find("ATTENDEE"));
  // With no property to follow, a new line still goes ahead of the child components, here before
  // BEGIN:X although X was pushed first.
  Component empty = Component::make("VALARM");
  empty.push(Node(Component::make("X")));
  empty.add(Prop::make("ACTION", "DISPLAY"));
  EXPECT_EQ(to_string(Object::make(empty)),
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nBEGIN:X\r\nEND:X\r\nEND:VALARM\r\n");
}

TEST(IcalEdit, ChangedLinesAreWrittenFromTheirProps) {
  // The old line was folded and ended in LF; the new one is folded afresh with the object's break.
  Object o = Object::parse("BEGIN:A\r\nsummary;X-Q=\"a:b\";x-p=1:old\n  text\r\nEND:A\r\n");
  Component& a = *o.nodes[0].component();
  a.set("SUMMARY", std::string(80, 'x'));
  const std::string head = "SUMMARY;X-Q=\"a:b\";x-p=1:";
  // A physical line holds at most 75 octets without its break. The head takes 24, so 51 of the 80
  // x's fit on the first line and 29 go after the leading space of the next. The parameters keep
  // their spelling, so x-p stays in lower case while the name becomes SUMMARY.
  const std::size_t first = 75 - head.size();
  EXPECT_EQ(to_string(o), "BEGIN:A\r\n" + head + std::string(first, 'x') + "\r\n " +
                              std::string(80 - first, 'x') + "\r\nEND:A\r\n");
  // A prop with no lines left at all still writes its break.
  Line bare;
  std::string out;
  write_line(bare, "\n", out);
  EXPECT_EQ(out, "\n");
}

TEST(IcalEdit, FoldingNeverSplitsACharacter) {
  // Three-octet characters: "NOTE:" and 23 of them make 74 octets, a continuation holds 24.
  std::string euros;
  for (int i = 0; i < 60; ++i) euros += "\xE2\x82\xAC";
  Component c = Component::make("A");
  c.add(Prop::make("NOTE", euros));
  const std::string text = to_string(Object::make(c));
  const std::vector<std::string> lines = lines_of(text);
  // BEGIN:A, three physical lines for NOTE and END:A. The 60 characters split into 23, 24 and 13:
  // a 24th on the first line would make 77 octets, and a 25th behind the leading space would make
  // 76, both over 75.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "NOTE:" + euros.substr(0, 69) + "\r\n");
  EXPECT_EQ(lines[2], " " + euros.substr(69, 72) + "\r\n");
  EXPECT_EQ(lines[3], " " + euros.substr(141) + "\r\n");
  // Reading it back unfolds to the same value.
  EXPECT_EQ(first_component(Object::parse(text)).prop("NOTE")->value, euros);
}

TEST(IcalEdit, ParametersAreSetAndWritten) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
    const char* written;
  };
  // A double quote cannot stand inside a parameter value, so it is written as a single quote.
  // Quotes go around the value only if it holds a comma, colon or semicolon: say 'hi' goes without
  // them, "a;'b'" needs them.
  const Case cases[] = {
      {"X;A=1;B=2:v", "a", "1", "X;A=1;B=2:v"},  // same single value: raw stays
      {"X;a=\"1\":v", "A", "1", "X;a=\"1\":v"},
      {"X;A=1,2;B=2:v", "A", "1", "X;A=1;B=2:v"},            // two values: replaced in place
      {"X;b=2:v", "cn", "Doe, J", "X;b=2;CN=\"Doe, J\":v"},  // appended
      {"X:v", "CN", "say \"hi\"", "X;CN=say 'hi':v"},
      {"X:v", "CN", "a:b", "X;CN=\"a:b\":v"},
      {"X:v", "CN", "a;\"b\"", "X;CN=\"a;'b'\":v"},
  };
  for (const Case& c : cases) {
    // The Prop is copied out because the parsed Object is a temporary that is gone at the end of
    // this statement.
    Prop p = *Object::parse(c.line).nodes[0].line()->prop;
    p.set_param(c.name, c.value);
    EXPECT_EQ(to_string(p), c.written) << c.line;
  }
  Prop p = Prop::make("attendee", "mailto:x@y").with_param("ROLE", "CHAIR").with_param("x-a", "1");
  EXPECT_EQ(p.param("role"), "CHAIR");
  p.remove_param("Role");
  EXPECT_EQ(to_string(p), "ATTENDEE;X-A=1:mailto:x@y");
  // A parameter without "=" has no value and reads as absent, while "A=" has one empty value.
  // Callers that must tell the two apart need the optional.
  EXPECT_EQ(Object::parse("X;RSVP;A=:v").nodes[0].line()->prop->param("RSVP"), std::nullopt);
  EXPECT_EQ(Object::parse("X;RSVP;A=:v").nodes[0].line()->prop->param("A"), "");
}

TEST(IcalEdit, MomentsChooseTheirForm) {
  const model::Date date = *model::Date::from_ymd(2024, 3, 9);
  const model::WallTime wall = *model::WallTime::from_fields(date, 7, 5, 3);
  // No zone name means floating time. A name that tz::named() does not know would be dereferenced
  // empty here, so only known names may be passed.
  const auto at = [&](std::optional<std::string_view> zone) {
    return model::Moment{model::Local{wall, zone ? *tz::named(*zone) : model::Zone::floating()}};
  };
  struct Case {
    model::Moment moment;
    const char* line;
  };
  // A date alone gets VALUE=DATE, and a floating time gets neither a zone nor a suffix. Only the
  // zone named UTC is written with Z; Etc/UTC keeps its own name as a TZID. Years are padded to
  // four digits, so 99 becomes 0099.
  const Case cases[] = {
      {model::Moment{date}, "DTSTART;VALUE=DATE:20240309"},
      {at("UTC"), "DTSTART:20240309T070503Z"},
      {at("Etc/UTC"), "DTSTART;TZID=Etc/UTC:20240309T070503"},
      {at(std::nullopt), "DTSTART:20240309T070503"},
      {at("America/Argentina/Buenos_Aires"),
       "DTSTART;TZID=America/Argentina/Buenos_Aires:20240309T070503"},
      {model::Moment{*model::Date::from_ymd(99, 1, 2)}, "DTSTART;VALUE=DATE:00990102"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(Prop::moment("dtstart", c.moment)), c.line);
}

TEST(IcalEdit, EscapingAndAddresses) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  // CRLF and LF both become the two characters \n, while a CR on its own is dropped. Colons and
  // double quotes need no escape in a text value.
  const Case cases[] = {
      {"a,b;c\\d", "a\\,b\\;c\\\\d"},
      {"one\r\ntwo\nthree\rfour", "one\\ntwo\\nthreefour"},
      {"time: \"10\"", "time: \"10\""},
  };
  for (const Case& c : cases) EXPECT_EQ(escape(c.text), c.escaped) << c.text;
  struct Back {
    const char* value;
    const char* text;
  };
  // Reading back is more lenient than writing: \N counts as a line break like \n, \: gives the
  // bare colon although escape() never writes it, and a single backslash at the end stays.
  const Back backs[] = {
      {"a\\,b\\;c\\\\d\\:e", "a,b;c\\d:e"}, {"x\\Ny\\nz", "x\ny\nz"}, {"end\\", "end\\"}};
  for (const Back& b : backs) EXPECT_EQ(Prop::make("X", b.value).text(), b.text) << b.value;

  struct Address {
    const char* value;
    std::optional<std::string> address;
  };
  // The scheme is matched in any case and blanks around the address are dropped. A bare "mailto:"
  // gives an empty address, whereas a value with another scheme or none gives no address.
  const Address addresses[] = {
      {" MAILTO: ann@example.com ", "ann@example.com"},
      {"mailto:", ""},
      {"ann@example.com", std::nullopt},
      {"http://x", std::nullopt},
  };
  for (const Address& a : addresses)
    EXPECT_EQ(Prop::make("ATTENDEE", a.value).address(), a.address) << a.value;
}

TEST(IcalEdit, LimitsStopReadingWithAReasonAndLoseNothing) {
  struct Case {
    const char* what;
    Limits limits;
    std::string text;
    std::string reason;
    std::string last_read;  // the value of the last line read before the cut
  };
  // The line limit counts the unfolded text: "Y:123" and "456789" make 11 bytes, over 10, though
  // neither piece is too long alone. Components count over the whole text, not per level, so C is
  // the third. For parameters, names and values add up: A, 1, 2 and B make four, and "3" is the
  // fifth.
  const Case cases[] = {
      {"line after unfolding",
       {.line = 10},
       "BEGIN:A\r\nX:12345\r\nY:123\r\n 456789\r\nEND:A\r\n",
       "an iCalendar line is longer than 10 bytes; the rest was not read",
       "12345"},
      {"line unfolded",
       {.line = 10},
       "X:1\nY:12345678901\n",
       "an iCalendar line is longer than 10 bytes; the rest was not read",
       "1"},
      {"components",
       {.components = 2},
       "BEGIN:A\nX:1\nBEGIN:B\nEND:B\nBEGIN:C\nEND:C\nEND:A",
       "iCalendar text has more than 2 components; the rest was not read",
       "1"},
      {"lines",
       {.lines = 3},
       "BEGIN:A\r\nX:1\r\nY:2\r\nEND:A\r\n",
       "iCalendar text has more than 3 lines; the rest was not read",
       "2"},
      {"parameters",
       {.params = 4},
       "X:1\nY;A=1,2;B=\"3\";C:4\nZ:5\n",
       "an iCalendar line has more than 4 parameters and parameter values; the rest was not read",
       "1"},
  };
  for (const Case& c : cases) {
    const Object o = Object::parse(c.text, c.limits);
    ASSERT_TRUE(o.cut) << c.what;
    EXPECT_EQ(o.cut->text(), c.reason) << c.what;
    // The part that was not read is kept as raw text, so even a cut object is written back whole.
    EXPECT_EQ(to_string(o), c.text) << c.what;
    // The unread rest is the root's last line.
    ASSERT_GE(o.nodes.size(), 2u) << c.what;
    // The rest sits at the root even if the cut fell inside an open component, and it has no prop,
    // so lookups cannot take it for a property. It is removed from a copy below so that
    // last_value() sees only what was read.
    EXPECT_FALSE(o.nodes.back().line()->prop) << c.what;
    std::vector<Node> read = o.nodes;
    read.pop_back();
    EXPECT_EQ(last_value(read), c.last_read) << c.what;
    // Within the limits the same text reads whole.
    EXPECT_FALSE(Object::parse(c.text).cut) << c.what;
  }
}

TEST(IcalEdit, DeepNestingNeedsNoDeepStack) {
  // Deep enough to overflow the stack if parsing, writing, closing or destroying took one call per
  // BEGIN line.
  std::string text;
  for (int i = 0; i < 200'000; ++i) text += "BEGIN:X\n";
  Object o = Object::parse(text);
  EXPECT_FALSE(o.cut);
  EXPECT_EQ(to_string(o), text);
  const std::optional<std::string> closed = o.closed();
  ASSERT_TRUE(closed);
  std::size_t ends = 0;
  for (std::size_t at = 0; (at = closed->find("END:X\n", at)) != std::string::npos; ++at) ++ends;
  // Only the components up to the depth limit were opened. The BEGIN lines beyond it are plain
  // unread lines and get no END.
  EXPECT_EQ(ends, Limits{}.depth);
}

// Every line of files other programs wrote, and the examples of the iCalendar standard.
TEST(IcalEdit, SampleFilesComeBackByteForByte) {
  std::vector<fs::path> files;
  const fs::path samples = "/usr/lib/python3/dist-packages/icalendar/tests";
  std::error_code ec;
  // With an error code, a missing directory gives an empty range instead of an exception, so the
  // absent package is reported below rather than failing the test here. The project's own fixtures
  // are listed without one, because they must exist.
  for (const auto& entry : fs::directory_iterator(samples, ec))
    if (entry.path().extension() == ".ics") files.push_back(entry.path());
  if (files.empty())
    VOREL_PEER_MISSING("python3-icalendar's sample files are not in " + samples.string());
  // Four steps up from this file's directory lead to the root of the source tree.
  const fs::path ours = fs::path(__FILE__).parent_path() / "../../../../tests/fixtures/ical";
  for (const auto& entry : fs::directory_iterator(ours)) files.push_back(entry.path());
  // Guards against a nearly empty list, with which the loop below would pass while checking hardly
  // anything. The two directories are counted together.
  ASSERT_GE(files.size(), 13u + 3u);
  for (const fs::path& file : files) {
    const std::string text = testing::read_file(file);
    // An empty text would come back unchanged without testing anything.
    ASSERT_FALSE(text.empty()) << file;
    const Object o = Object::parse(text);
    EXPECT_FALSE(o.cut) << file;
    EXPECT_EQ(to_string(o), text) << file;
  }
}

TEST(IcalEdit, AnOverrideInAZoneOfTheCalendarsOwnRulesHasItsVtimezone) {
  // A zone given as a POSIX TZ rule instead of a database name: five hours behind UTC, four in
  // summer, from the first Sunday of April to the last Sunday of October, each at 02:00. Week 5 in
  // M10.5.0 means the last one, hence BYDAY=-1SU in the block.
  const std::string rule = "<-0500>5<-0400>4,M4.1.0/2,M10.5.0/2";
  // In the TZID property the rule's commas are escaped as text. As a TZID parameter the same rule
  // is put in double quotes, since a bare comma there would split it into several values.
  const std::string block =
      "BEGIN:VTIMEZONE\r\nTZID:<-0500>5<-0400>4\\,M4.1.0/2\\,M10.5.0/2\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19701025T020000\r\nTZOFFSETFROM:-0400\r\n"
      "TZOFFSETTO:-0500\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:19700405T020000\r\nTZOFFSETFROM:-0500\r\n"
      "TZOFFSETTO:-0400\r\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\r\nEND:DAYLIGHT\r\n"
      "END:VTIMEZONE\r\n";
  const auto calendar = [](const std::string& zones, std::string_view tzid) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + zones +
           "BEGIN:VEVENT\r\nUID:s\r\nDTSTART;TZID=" + std::string(tzid) +
           ":20240402T093000\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  struct Case {
    const char* what;
    std::string text;
    std::string zone;
    std::string expected;  // the calendar's head up to its first VEVENT after the edit
  };
  // The zone's block is expected before the first event, after the calendar's own properties.
  // Where the text already has a VTIMEZONE with that TZID no second one is added, and a database
  // zone such as Europe/Paris gets none.
  const Case cases[] = {
      {"a text that lacks it gets it", calendar("", "\"" + rule + "\""), rule,
       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + block},
      {"a text that has it keeps its own", calendar("X-OWN:1\r\n" + block, "\"" + rule + "\""),
       rule, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-OWN:1\r\n" + block},
      {"a zone of the database needs none", calendar("", "Europe/Paris"), "Europe/Paris",
       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"},
  };
  for (const Case& c : cases) {
    Object o = Object::parse(c.text);
    Component moved = Component::make("VEVENT");
    moved.add(Prop::make("UID", "s"));
    const model::Zone zone = *tz::named(c.zone);
    moved.add(
        Prop::moment("RECURRENCE-ID",
                     {model::Local{*model::WallTime::from_fields({2024, 4, 8}, 9, 30, 0), zone}}));
    ASSERT_TRUE(o.add_after_master(moved)) << c.what;
    const std::string text = to_string(o);
    // The first BEGIN:VEVENT is the master's, since the override goes behind it, so the compared
    // head holds the properties and any VTIMEZONE but no event.
    EXPECT_EQ(text.substr(0, text.find("BEGIN:VEVENT")), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace vorel::calendar::ical_edit
