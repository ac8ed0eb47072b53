// Tests of the invitation card HTML: the exact markup of reply and event cards, the pieces
// (changes, percent-encoding, strip blocks) and the choices each card field makes.
#include "core/content/render/invitation.h"

#include <gtest/gtest.h>

#include <string>

namespace vorel::render::invitation {
namespace {

using namespace calendar::card;
using model::MessageId;

// Resumes one character after the start of each match, so overlapping matches count separately.
int count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Written out in full instead of taken from the renderer, so a change to the icon's markup makes
// the exact comparisons below fail.
const std::string kCalendarIcon =
    R"(<svg width="12" height="12" viewBox="0 0 24 24" aria-hidden="true" fill="none" )"
    R"(stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">)"
    R"(<rect x="4.5" y="5.5" width="15" height="14" rx="2"/><path d="M4.5 10h15M9 3.5v4M15 3.5v4"/></svg>)";

// The initialiser order is headline, about, comment, although the card prints the comment before
// the about text. The quotes around the comment stay literal while those inside it turn into
// &quot;, which shows where escaping starts and ends.
TEST(InvitationCard, ReplyCardWithAndWithoutComment) {
  ReplyCard reply{"Ann <Lee> accepted", "Budget & plans", std::string("See \"you\"")};
  EXPECT_EQ(card(reply),
            R"(<section class="vorel-invite vorel-invite-reply">)" + kCalendarIcon +
                R"(<span><b>Ann&#32;&lt;Lee&gt;&#32;accepted</b>: "See&#32;&quot;you&quot;"</span>)"
                R"(<span class="vorel-invite-about">Budget&#32;&amp;&#32;plans</span></section>)");
  // The colon and the quotes must vanish along with the comment.
  reply.comment.reset();
  EXPECT_EQ(card(reply),
            R"(<section class="vorel-invite vorel-invite-reply">)" + kCalendarIcon +
                R"(<span><b>Ann&#32;&lt;Lee&gt;&#32;accepted</b></span>)"
                R"(<span class="vorel-invite-about">Budget&#32;&amp;&#32;plans</span></section>)");
}

TEST(InvitationCard, Edits) {
  struct Case {
    Edit change;
    // The fields are the unchanged start, the removed text, the added text and the unchanged end.
    // Only the first row has both a removal and an addition, so only there does a literal space
    // stand between the tags; the blanks that belong to the texts become &#32;.
    std::string html;
  } cases[] = {
      {{"Tue ", "10:00", "11:00", " CET"}, "Tue&#32;<del>10:00</del> <ins>11:00</ins>&#32;CET"},
      {{"a", "", "b<", "c"}, "a<ins>b&lt;</ins>c"},
      {{"a", "x", "", "c"}, "a<del>x</del>c"},
      {{"", "", "", "same"}, "same"},
  };
  // The expected HTML doubles as the failure message, since no trace names the row.
  for (const auto& c : cases) EXPECT_EQ(edit(c.change), c.html) << c.html;
}

TEST(InvitationCard, PercentEncodesEveryByteButUnreserved) {
  EXPECT_EQ(percent("aZ09-._~"), "aZ09-._~");
  // Encoding works on bytes, so the two UTF-8 bytes of é become %C3%A9. This source file must
  // therefore stay UTF-8.
  EXPECT_EQ(percent("https://x.test/j?a=1&b=é"), "https%3A%2F%2Fx.test%2Fj%3Fa%3D1%26b%3D%C3%A9");
  // A percent sign is encoded too, so encoding a text twice does not give the same result as
  // encoding it once.
  EXPECT_EQ(percent(" %"), "%20%25");
}

// The block fields are text, left, width, conflict and lane. block() reads neither of the last
// two, because strip() has already turned them into the class and the top position; that is why
// they stay at false and 0 here.
TEST(InvitationCard, Blocks) {
  struct Case {
    Block block;
    float limit;
    std::string html;
  } cases[] = {
      // Wide enough: the text inside, nothing beside.
      {{"Standup", 10, 20, false, 0},
       100,
       R"(<span class="c" style="left:10.00%;width:20.00%;top:18px" title="Standup">Standup</span>)"},
      // Narrow with room before the limit: the label beside it.
      {{"1:1", 10, 5, false, 0},
       30,
       R"(<span class="c" style="left:10.00%;width:5.00%;top:18px" title="1:1"></span>)"
       R"(<span class="c vorel-strip-beside" style="left:15.00%;max-width:15.00%;top:18px">1:1</span>)"},
      // Narrow and crowded: no label at all.
      {{"1:1", 10, 5, false, 0},
       23.5,
       R"(<span class="c" style="left:10.00%;width:5.00%;top:18px" title="1:1"></span>)"},
      // Narrow without a text: nothing beside.
      {{"", 10, 5, false, 0},
       100,
       R"(<span class="c" style="left:10.00%;width:5.00%;top:18px" title=""></span>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(block(18, c.limit, "c", c.block), c.html) << c.html;
  // Pixel values keep a fraction when there is one, whereas the percentages are fixed at two
  // decimals.
  EXPECT_NE(block(62.5, 100, "c", {"x", 0, 50, false, 0}).find("top:62.5px"), std::string::npos);
}

TEST(InvitationCard, StripLimitsBlocksByTheirLaneNeighbours) {
  EventCard c;
  // Required for the strip to appear at all, since the card draws it only under an availability
  // line.
  c.free = Free{"You are free", false};
  // The order is hour marks, busy blocks, the meeting and the number of lanes. Two blocks share
  // lane 1 so that one limits the other, and the third has lane 0 to itself.
  c.strip =
      Strip{{{0, "9"}, {50, "12"}, {100, "15"}},
            {{"Early", 10, 4, false, 1}, {"Later", 20, 30, true, 1}, {"Other", 15, 4, false, 0}},
            {"Meeting", 40, 10, false, 0},
            2};
  std::string html = card(c);
  // Two lanes of 20 pixels plus 42 make 82.
  EXPECT_NE(html.find(R"(<div class="vorel-strip" style="height:82px" aria-hidden="true">)"),
            std::string::npos);
  // Hour marks: labels for all but the last.
  EXPECT_NE(html.find(R"(<span class="vorel-strip-hour" style="left:0.00%"><i>9</i></span>)"
                      R"(<span class="vorel-strip-hour" style="left:50.00%"><i>12</i></span>)"
                      R"(<span class="vorel-strip-hour" style="left:100.00%"></span>)"),
            std::string::npos);
  // "Early" ends where "Later" starts in lane 1: 6 percent of room, no label beside it.
  EXPECT_NE(html.find(R"(<span class="vorel-strip-busy" style="left:10.00%;width:4.00%;top:38px" )"
                      R"(title="Early"></span><span class="vorel-strip-busy vorel-conflict")"),
            std::string::npos);
  // "Other" is alone in lane 0: its label goes beside it up to the strip's end.
  EXPECT_NE(html.find(R"(<span class="vorel-strip-busy vorel-strip-beside" )"
                      R"(style="left:19.00%;max-width:81.00%;top:18px">Other</span>)"),
            std::string::npos);
  // Two lanes put the meeting's row at 2 * 20 + 22 = 62. Its width of 10 is just enough for a
  // label inside, and the closing </div> in the search text fixes it as the last element of the
  // strip.
  EXPECT_NE(html.find(R"(<span class="vorel-strip-this" style="left:40.00%;width:10.00%;top:62px" )"
                      R"(title="Meeting">Meeting</span></div>)"),
            std::string::npos);
}

// A card that shows the answer buttons and all the answer options. Each call returns a new value,
// so a test can change its copy without affecting another.
EventCard invitation() {
  EventCard c;
  c.label = "Invitation";
  c.title = "Q3 <review>";
  c.when = "Tue 5 Mar, 10:00–11:00";
  c.organizer = "Ann";
  c.guests = "Bo & 3 others";
  // The false means that the card is not limited to one occurrence, which brings up the scope
  // link, and the true means that proposals are taken. The numbers 100 and 200 do not reach the
  // markup.
  c.answering =
      Answering{MessageId{77}, "Ann", Occurrence{"Tue 5 Mar", false}, Proposals{true, 100, 200}};
  // An answer already given, so one button has to differ from the other two.
  c.answer = Answer::Declined;
  return c;
}

// Compares the whole fragment, so a change in the order of elements, an attribute or a blank fails
// here even when the looser searches in the other tests still pass.
TEST(InvitationCard, AnsweringCardInFull) {
  const std::string check =
      R"(<svg width="11" height="11" viewBox="0 0 24 24" aria-hidden="true" fill="none" )"
      R"(stroke="currentColor" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round">)"
      R"(<path d="M5 12.5l4.5 4.5L19 7.5"/></svg>)";
  const std::string quiet =
      R"(<svg width="11" height="11" viewBox="0 0 24 24" aria-hidden="true" fill="none" )"
      R"(stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)"
      R"(<rect x="4" y="4" width="16" height="16" rx="4"/><path class="vorel-tick" d="M8 12.3l2.8 2.8L16.2 9"/></svg>)";
  const std::string chevron =
      R"(<svg width="9" height="9" viewBox="0 0 24 24" aria-hidden="true" fill="none" )"
      R"(stroke="currentColor" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round">)"
      R"(<path d="M6 9.5l6 6 6-6"/></svg>)";
  const std::string people =
      R"(<svg width="12" height="12" viewBox="0 0 24 24" aria-hidden="true" fill="none" )"
      R"(stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">)"
      R"(<circle cx="9" cy="9" r="3.2"/><path d="M3.5 19c.6-3 2.8-4.6 5.5-4.6s4.9 1.6 5.5 4.6M15.5 6.2a3 3 0 0 1 0 5.6M17.5 14.8c1.6.6 2.6 2 3 4.2"/></svg>)";
  // Follows the order of the output: head, title, time, people, actions, options. The id 77 has to
  // turn up in data-rsvp and in every x-rsvp link. Only the decline button has the chosen class, a
  // pressed state of true and its done text as the visible word; the other two show their labels.
  std::string expected =
      R"(<section class="vorel-invite" data-rsvp="77"><div class="vorel-invite-head">)"
      R"(<span class="vorel-invite-label">)" +
      kCalendarIcon +
      R"(Invitation</span></div><div class="vorel-invite-title">Q3&#32;&lt;review&gt;</div>)"
      R"(<div class="vorel-invite-when">Tue&#32;5&#32;Mar,&#32;10:00–11:00</div>)"
      R"(<div class="vorel-invite-people">)" +
      people +
      R"(<span><b>Ann</b> organizer · with Bo&#32;&amp;&#32;3&#32;others</span></div>)"
      R"(<div class="vorel-invite-actions"><span class="vorel-rsvp" role="group" aria-label="Your answer">)"
      R"~(<a class="vorel-rsvp-accept" href="x-rsvp:77/accept" title="Accept (Y)" aria-pressed="false" )~"
      R"(data-answer="accept" data-label="Accept" data-done="Accepted">)" +
      check +
      R"(<span>Accept</span><kbd>Y</kbd></a>)"
      R"~(<a class="vorel-rsvp-maybe" href="x-rsvp:77/maybe" title="Maybe (M)" aria-pressed="false" )~"
      R"(data-answer="maybe" data-label="Maybe" data-done="Maybe">)" +
      check +
      R"(<span>Maybe</span><kbd>M</kbd></a>)"
      R"~(<a class="vorel-rsvp-decline vorel-chosen" href="x-rsvp:77/decline" title="Decline (N)" )~"
      R"(aria-pressed="true" data-answer="decline" data-label="Decline" data-done="Declined">)" +
      check +
      R"(<span>Declined</span><kbd>N</kbd></a></span></div>)"
      R"(<div class="vorel-rsvp-options"><a class="vorel-rsvp-note" href="x-rsvp:77/note">Add a note</a>)"
      R"~(<a class="vorel-rsvp-propose" href="x-rsvp:77/propose" title="Propose new time (P)">)~"
      R"(Propose new time<kbd>P</kbd></a>)"
      R"(<a class="vorel-rsvp-quiet" href="x-rsvp:77/quiet" title="Set your answer without telling Ann">)" +
      quiet +
      R"(Don&apos;t send a reply</a>)"
      R"(<a class="vorel-rsvp-scope" href="x-rsvp:77/scope" title="Answer the whole series or only )"
      R"(Tue&#32;5&#32;Mar"><span>Whole series</span>)" +
      chevron + R"(</a></div></section>)";
  EXPECT_EQ(card(invitation()), expected);
}

TEST(InvitationCard, OrganizerAndOccurrenceVariants) {
  // Starts from the full card and alters single fields, so a difference in the output comes from
  // the field that was changed.
  EventCard c = invitation();
  // This is the organizer inside the answering part, separate from c.organizer, which still puts
  // Ann in the people line. Empty selects the fallback wording, with a capital where it opens a
  // sentence and in lower case inside a title.
  c.answering->organizer = "";
  // Present but not taken gives the explaining sentence; further down the field is reset, and then
  // neither the sentence nor the link may appear.
  c.answering->proposals = Proposals{false, 0, 0};
  c.answering->occurrence->one_occurrence = true;
  c.answer = Answer::Maybe;
  std::string html = card(c);
  EXPECT_NE(
      html.find(
          R"(<span class="vorel-rsvp-fixed">The organizer takes no new time proposals</span>)"),
      std::string::npos);
  EXPECT_NE(html.find(R"(title="Set your answer without telling the organizer")"),
            std::string::npos);
  EXPECT_EQ(html.find("vorel-rsvp-scope"), std::string::npos);
  EXPECT_EQ(html.find("vorel-invite-answer"), std::string::npos);  // no badge with answer buttons
  EXPECT_NE(html.find(R"(<a class="vorel-rsvp-maybe vorel-chosen")"), std::string::npos);
  // For Maybe the label and the done text are the same word, so the visible text cannot show which
  // one was used; the class checked above does that.
  EXPECT_NE(html.find(R"(data-done="Maybe">)"), std::string::npos);

  c.answering->organizer = "Ann & Co";
  c.answering->proposals.reset();
  html = card(c);
  EXPECT_EQ(html.find("vorel-rsvp-fixed"), std::string::npos);
  EXPECT_EQ(html.find("vorel-rsvp-propose"), std::string::npos);
  // The search text ends with the attribute's closing quote, so nothing may follow the organizer's
  // name in the title.
  EXPECT_NE(html.find("without telling Ann&#32;&amp;&#32;Co\""), std::string::npos);
}

TEST(InvitationCard, HeadIdBadgeAndCalendarLinks) {
  struct Case {
    const char* name;
    EventCard card;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Sets adding and updating together to show that only the Add link is written. None of the parts
  // that supply a head id is set, so data-rsvp must be missing even though both links carry ids of
  // their own.
  EventCard plain;
  plain.label = "Cancelled <b>";  // ours: written as is
  plain.title = "T";
  plain.cancelled = true;
  plain.outdated = true;
  plain.answer = Answer::Delegated;
  plain.adding = Adding{MessageId{5}};
  plain.updating = Updating{MessageId{6}, "Work"};

  // Three different ids, 9, 6 and 11, make it visible which one lands where: the head must take 9
  // from removing, and the update link must use 6.
  EventCard removing;
  removing.removing = Removing{MessageId{9}, std::nullopt};
  removing.updating = Updating{MessageId{6}, "Work <cal>"};
  // The fields are the proposer, the message id, the current time and the declined flag. Declined
  // puts a badge in the head and suppresses the hint about accepting in the calendar.
  removing.proposed = Proposed{"Bo", MessageId{11}, std::string("Mon 9:00"), true};

  EventCard proposal;
  proposal.proposed = Proposed{"Bo <b@x>", MessageId{11}, std::nullopt, false};
  // With an owner the title speaks of Ann's meeting; the card above has none and falls back to
  // "this meeting".
  proposal.removing = Removing{MessageId{9}, std::string("Ann")};

  // Each row lists texts that must occur and texts that must not. The searches are independent of
  // each other, so order is checked only within a single text, which is why some of them span
  // several elements.
  Case cases[] = {
      {"no id, badge, add wins over update",
       plain,
       {R"(<section class="vorel-invite vorel-invite-cancelled vorel-invite-outdated"><div)",
        "Cancelled <b></span>", R"(<span class="vorel-invite-answer">Delegated</span>)",
        R"(<a class="vorel-add" href="x-rsvp:5/add" title="Put this meeting in one of your calendars without telling anyone">Add to calendar<svg width="9")"},
       {"data-rsvp", "vorel-update", "vorel-invite-actions", "vorel-rsvp-options"}},
      {"removing id, update link, declined proposal",
       removing,
       {R"( data-rsvp="9">)",
        R"(<a class="vorel-update" href="x-rsvp:6/update" title="Write this version into Work&#32;&lt;cal&gt; without telling anyone">Update in your calendar</a><span class="vorel-invite-answer">Declined</span></div>)",
        R"(<div class="vorel-invite-was">Currently Mon&#32;9:00</div>)",
        R"(title="Take this&#32;meeting out of your calendar without telling the organizer">Remove from calendar</a>)"},
       {"vorel-invite-hint"}},
      {"proposal id, hint, owner",
       proposal,
       {R"( data-rsvp="9">)",
        R"~(<div class="vorel-invite-actions"><a class="vorel-decline-proposal" href="x-rsvp:11/decline-proposal" title="Keep the meeting's time and tell Bo&#32;&lt;b@x&gt; (N)">Decline proposal<kbd>N</kbd></a><span class="vorel-invite-hint" title="Move the meeting in your calendar to take this time">Accept in your calendar</span><a class="vorel-remove" href="x-rsvp:9/remove" title="Take Ann’s&#32;meeting out of your calendar)~"},
       {"vorel-invite-was"}},
  };
  for (const auto& c : cases) {
    std::string html = card(c.card);
    for (const auto& s : c.present)
      EXPECT_NE(html.find(s), std::string::npos) << c.name << ": " << s;
    for (const auto& s : c.absent)
      EXPECT_EQ(html.find(s), std::string::npos) << c.name << ": " << s;
  }

  // The table holds copies of the cards, so the variable can be reused. With removing gone the
  // proposal's id 11 moves into the head, and without that id the attribute disappears.
  proposal.removing.reset();
  EXPECT_NE(card(proposal).find(R"( data-rsvp="11">)"), std::string::npos);
  proposal.proposed->message_id.reset();
  EXPECT_EQ(card(proposal).find("data-rsvp"), std::string::npos);
}

TEST(InvitationCard, FactsPeopleNotesAndJoin) {
  EventCard c;
  c.title = "T";
  c.when = "plain when";
  // Both forms of the time are set; the change must win and the plain one must not appear anywhere
  // in the card.
  c.when_change = Edit{"", "9", "10", ""};
  c.elsewhere = "3:00 in <NY>";
  c.repeat = "Weekly";
  c.location_change = Edit{"Room ", "A", "B", ""};
  c.location = "ignored";
  // Only an addition, so no <del> and no separating space is expected for it.
  c.meeting_change = Edit{"", "", "Video call", ""};
  // Guests without an organizer select the wording that starts with "With".
  c.guests = "Bo";
  c.notes = {{"First", false}, {"Clash", true}};
  c.free = Free{"Busy then", true};
  // The fields are the address, the app, the name and the live flag. The address holds ?, =, & and
  // a non-ASCII letter so that its two encodings differ visibly.
  c.join = Join{"https://meet.test/j?id=1&p=ä", std::string("Meet App"), "Meet <x>", true};
  std::string html = card(c);
  EXPECT_NE(html.find(R"(<div class="vorel-invite-when"><del>9</del> <ins>10</ins></div>)"
                      R"(<div class="vorel-invite-elsewhere">3:00&#32;in&#32;&lt;NY&gt;</div>)"
                      R"(<div class="vorel-invite-facts"><span><svg)"),
            std::string::npos);
  EXPECT_EQ(html.find("ignored"), std::string::npos);
  EXPECT_EQ(html.find("plain"), std::string::npos);
  // The location and the meeting link. The time is changed too, but its line is written without
  // this wrapper.
  EXPECT_EQ(count(html, R"(<span class="vorel-edit">)"), 2);
  EXPECT_NE(html.find("</svg>Weekly</span>"), std::string::npos);
  EXPECT_NE(html.find("<span>With Bo</span></div>"), std::string::npos);
  // One long search text fixes the order of notes, availability and actions. The address appears
  // percent-encoded in the href and with character references in the title, where ä stays as it is
  // because escape() copies non-ASCII bytes.
  EXPECT_NE(
      html.find(
          R"(<div class="vorel-invite-note">First</div><div class="vorel-invite-note vorel-warn">Clash</div>)"
          R"(<div class="vorel-invite-free vorel-warn">Busy&#32;then</div>)"
          R"(<div class="vorel-invite-actions"><a class="vorel-join vorel-live" )"
          R"(href="x-join:open?url=https%3A%2F%2Fmeet.test%2Fj%3Fid%3D1%26p%3D%C3%A4&app=Meet%20App" )"
          R"(title="https:&#47;&#47;meet.test&#47;j?id&#61;1&amp;p&#61;ä">Join Meet&#32;&lt;x&gt;</a></div></section>)"),
      std::string::npos);

  // Rows without content must be missing altogether, not present as empty elements.
  EventCard bare;
  bare.title = "T";
  bare.organizer = "Ann";
  html = card(bare);
  EXPECT_EQ(html.find("vorel-invite-facts"), std::string::npos);
  EXPECT_EQ(html.find("vorel-invite-when"), std::string::npos);
  EXPECT_NE(html.find("<span><b>Ann</b> organizer</span>"), std::string::npos);
}

}  // namespace
}  // namespace vorel::render::invitation
