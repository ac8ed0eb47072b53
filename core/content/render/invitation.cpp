// Invitation card HTML, written piece by piece from fixed templates.
#include "core/content/render/invitation.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "core/content/render/escape.h"

namespace vorel::render::invitation {

namespace {

using calendar::card::Answer;
using calendar::card::EventCard;
using calendar::card::ReplyCard;

std::string icon(std::string_view size, std::string_view stroke_width, std::string_view shapes) {
  return fmt::format(
      R"(<svg width="{0}" height="{0}" viewBox="0 0 24 24" aria-hidden="true" fill="none" )"
      R"(stroke="currentColor" stroke-width="{1}" stroke-linecap="round" )"
      R"(stroke-linejoin="round">{2}</svg>)",
      size, stroke_width, shapes);
}

// Built on the first call and kept until the program ends, so the returned reference stays valid;
// C++ makes this initialisation thread-safe. The other icon functions work the same way.
const std::string& calendar_icon() {
  static const std::string s = icon(
      "12", "1.8",
      R"(<rect x="4.5" y="5.5" width="15" height="14" rx="2"/><path d="M4.5 10h15M9 3.5v4M15 3.5v4"/>)");
  return s;
}
const std::string& people_icon() {
  static const std::string s = icon(
      "12", "1.8",
      R"(<circle cx="9" cy="9" r="3.2"/><path d="M3.5 19c.6-3 2.8-4.6 5.5-4.6s4.9 1.6 5.5 4.6M15.5 6.2a3 3 0 0 1 0 5.6M17.5 14.8c1.6.6 2.6 2 3 4.2"/>)");
  return s;
}
const std::string& repeat_icon() {
  static const std::string s = icon(
      "12", "1.8",
      R"(<path d="M5 11V9.5A3.5 3.5 0 0 1 8.5 6H19m-3-3 3 3-3 3"/><path d="M19 13v1.5a3.5 3.5 0 0 1-3.5 3.5H5m3 3-3-3 3-3"/>)");
  return s;
}
const std::string& location_icon() {
  static const std::string s = icon(
      "12", "1.8",
      R"(<path d="M12 20.5s-6-5.4-6-10.2a6 6 0 0 1 12 0c0 4.8-6 10.2-6 10.2z"/><circle cx="12" cy="10.3" r="2.2"/>)");
  return s;
}
const std::string& video_icon() {
  static const std::string s = icon(
      "12", "1.8",
      R"(<rect x="3.5" y="6.5" width="12" height="11" rx="2.2"/><path d="M15.5 10.5l5-3v9l-5-3"/>)");
  return s;
}
const std::string& check_icon() {
  static const std::string s = icon("11", "2.6", R"(<path d="M5 12.5l4.5 4.5L19 7.5"/>)");
  return s;
}
// The tick carries a class of its own, so a style rule can address it without touching the box
// around it.
const std::string& quiet_icon() {
  static const std::string s = icon(
      "11", "2",
      R"(<rect x="4" y="4" width="16" height="16" rx="4"/><path class="vorel-tick" d="M8 12.3l2.8 2.8L16.2 9"/>)");
  return s;
}
const std::string& chevron_icon() {
  static const std::string s = icon("9", "2.6", R"(<path d="M6 9.5l6 6 6-6"/>)");
  return s;
}

// Pixels in the shortest form that reads back as the same float: 62, not 62.0.
std::string pixels(float value) {
  // The shortest form of a float fits easily in 32 characters. to_chars writes no terminating NUL,
  // so the string is built from the range up to end; on an error the range is empty.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, ec == std::errc() ? end : buf);
}

// A comment that is present but empty still prints the colon and a pair of quotes; only a missing
// one leaves them out. The quotes around the comment are literal markup text, while quotes inside
// it are escaped.
std::string reply_card(const ReplyCard& c) {
  std::string comment = c.comment ? fmt::format(": \"{}\"", escape(*c.comment)) : std::string();
  return fmt::format(
      R"(<section class="vorel-invite vorel-invite-reply">{}<span><b>{}</b>{}</span>)"
      R"(<span class="vorel-invite-about">{}</span></section>)",
      calendar_icon(), escape(c.headline), comment, escape(c.about));
}

// The message id that the card's head names for the front end, if any.
std::optional<model::MessageId> rsvp_id(const EventCard& c) {
  // The first match wins: a card with removing id 9 and proposal id 11 names 9. A proposal may
  // come without an id, and then the head gets no data-rsvp attribute.
  if (c.answering) return c.answering->message_id;
  if (c.removing) return c.removing->message_id;
  if (c.proposed && c.proposed->message_id) return c.proposed->message_id;
  return std::nullopt;
}

std::string_view answer_text(Answer a) {
  switch (a) {
    case Answer::NotAnswered:
      return "Not answered";
    case Answer::Accepted:
      return "Accepted";
    case Answer::Maybe:
      return "Maybe";
    case Answer::Declined:
      return "Declined";
    case Answer::Delegated:
      return "Delegated";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when an enumerator is added without a text.
  return "";
}

// Needs c.answering to be set, since its message id is read without a check; actions() calls this
// only then. Both the label and the done text go into the data attributes, whichever of them is
// shown, so a declined meeting shows "Declined" on its button and still carries "Decline" in
// data-label.
std::string answer_buttons(const EventCard& c) {
  struct Button {
    std::string_view word, label, key, done;
    Answer chosen_by;
  };
  static constexpr Button kButtons[] = {
      {"accept", "Accept", "Y", "Accepted", Answer::Accepted},
      {"maybe", "Maybe", "M", "Maybe", Answer::Maybe},
      {"decline", "Decline", "N", "Declined", Answer::Declined},
  };
  std::string out = R"(<span class="vorel-rsvp" role="group" aria-label="Your answer">)";
  for (const Button& b : kButtons) {
    // An empty optional compares unequal to every value, so an event without an answer has no
    // pressed button. NotAnswered and Delegated match none of the three either.
    bool chosen = c.answer == b.chosen_by;
    // The raw string needs the ~ delimiter because the title ends in a parenthesis followed by a
    // quote, which would close a plain raw string early.
    out += fmt::format(R"~(<a class="vorel-rsvp-{0}{1}" href="x-rsvp:{2}/{0}" title="{3} ({4})" )~"
                       R"(aria-pressed="{5}" data-answer="{0}" data-label="{3}" data-done="{6}">)"
                       R"({7}<span>{8}</span><kbd>{4}</kbd></a>)",
                       b.word, chosen ? " vorel-chosen" : "", c.answering->message_id.value,
                       b.label, b.key, chosen ? "true" : "false", b.done, check_icon(),
                       chosen ? b.done : b.label);
  }
  out += "</span>";
  return out;
}

// One fact line: its change when there is one, else its plain text.
std::string fact(const std::string& icon_html, const std::optional<std::string>& text,
                 const std::optional<calendar::card::Edit>& change) {
  // A change hides the plain text even when both are given. edit() escapes its own parts, so its
  // result must not be escaped again. With neither, the result is empty and adds nothing to the
  // facts line.
  if (change)
    return fmt::format(R"(<span>{}<span class="vorel-edit">{}</span></span>)", icon_html,
                       edit(*change));
  if (text) return fmt::format("<span>{}{}</span>", icon_html, escape(*text));
  return {};
}

std::string strip(const calendar::card::Strip& s) {
  // The strip's vertical layout in pixels: the first lane starts at 18, each lane takes 20, and
  // the meeting's own row starts at 20 * lanes + 22. With two lanes that gives a height of 82 and
  // a meeting row at 62. The constants here, in the busy loop and in the final block belong
  // together and must change together.
  float lanes = s.lanes;
  std::string out =
      fmt::format(R"(<div class="vorel-strip" style="height:{}px" aria-hidden="true">)",
                  pixels(20 * lanes + 42));
  for (size_t i = 0; i < s.hours.size(); ++i) {
    const auto& mark = s.hours[i];
    // The last mark keeps its line but gets no label, which at 100 percent would start on the
    // strip's right edge. Writing the test as i + 1 avoids subtracting from an unsigned size.
    std::string label =
        i + 1 < s.hours.size() ? fmt::format("<i>{}</i>", escape(mark.label)) : std::string();
    out += fmt::format(R"(<span class="vorel-strip-hour" style="left:{:.2f}%">{}</span>)",
                       mark.left, label);
  }
  for (const auto& b : s.busy) {
    // Finds the nearest block that starts further right in the same lane, or the strip's end. The
    // blocks need not be sorted, because all of them are scanned for each one. The strict
    // comparison also excludes the block itself. For example, a block at 10 with a lane neighbour
    // at 20 gets the limit 20.
    float limit = 100;
    for (const auto& other : s.busy)
      if (other.lane == b.lane && other.left > b.left && other.left < limit) limit = other.left;
    float top = 20 * static_cast<float>(b.lane) + 18;
    out +=
        block(top, limit, b.conflict ? "vorel-strip-busy vorel-conflict" : "vorel-strip-busy", b);
  }
  // The meeting has a row to itself below the busy lanes, so nothing but the strip's end limits
  // its label.
  out += block(20 * lanes + 22, 100, "vorel-strip-this", s.meeting);
  out += "</div>";
  return out;
}

// The three groups are independent and can appear together, always in this order. An empty result
// tells event_card() that there may be no need for the actions row.
std::string actions(const EventCard& c) {
  std::string out;
  if (c.answering) out += answer_buttons(c);
  if (c.proposed) {
    // The link needs a message id to address, but the hint below does not, so a proposal without
    // an id can still show the hint.
    if (c.proposed->message_id)
      out += fmt::format(
          R"(<a class="vorel-decline-proposal" href="x-rsvp:{}/decline-proposal" )"
          R"~(title="Keep the meeting's time and tell {} (N)">Decline proposal<kbd>N</kbd></a>)~",
          c.proposed->message_id->value, escape(c.proposed->proposer));
    if (!c.proposed->declined)
      out +=
          R"(<span class="vorel-invite-hint" title="Move the meeting in your calendar to take this time">)"
          R"(Accept in your calendar</span>)";
  }
  if (c.removing) {
    // Kept as plain text here and escaped once as a whole when it goes into the title; escaping
    // the owner's name here as well would encode it twice.
    std::string whose = c.removing->owner ? fmt::format("{}\u2019s meeting", *c.removing->owner)
                                          : std::string("this meeting");
    out += fmt::format(
        R"(<a class="vorel-remove" href="x-rsvp:{}/remove" )"
        R"(title="Take {} out of your calendar without telling the organizer">Remove from calendar</a>)",
        c.removing->message_id.value, escape(whose));
  }
  return out;
}

std::string join_link(const EventCard& c) {
  if (!c.join) return {};
  // Percent-encoding keeps the address's own & and = from being read as parts of the x-join query.
  // Its output holds no quote, angle bracket or ampersand, so it can stand in the href without
  // HTML escaping; the title shows the address itself and is escaped.
  std::string address = "x-join:open?url=" + percent(c.join->url);
  if (c.join->app) address += "&app=" + percent(*c.join->app);
  return fmt::format(R"(<a class="vorel-join{}" href="{}" title="{}">Join {}</a>)",
                     c.join->live ? " vorel-live" : "", address, escape(c.join->url),
                     escape(c.join->name));
}

std::string options(const calendar::card::Answering& a) {
  int64_t id = a.message_id.value;
  std::string out = fmt::format(
      R"(<div class="vorel-rsvp-options"><a class="vorel-rsvp-note" href="x-rsvp:{}/note">Add a note</a>)",
      id);
  // There are three outcomes: without proposals nothing is written, with taken set the link
  // appears, and otherwise a sentence says that the organizer takes none.
  if (a.proposals) {
    if (a.proposals->taken)
      out += fmt::format(
          R"~(<a class="vorel-rsvp-propose" href="x-rsvp:{}/propose" title="Propose new time (P)">)~"
          R"(Propose new time<kbd>P</kbd></a>)",
          id);
    else
      out += fmt::format(R"(<span class="vorel-rsvp-fixed">{} takes no new time proposals</span>)",
                         a.organizer.empty() ? "The organizer" : escape(a.organizer));
  }
  out += fmt::format(
      R"(<a class="vorel-rsvp-quiet" href="x-rsvp:{}/quiet" title="Set your answer without telling {}">)"
      R"({}Don&apos;t send a reply</a>)",
      id, a.organizer.empty() ? "the organizer" : escape(a.organizer), quiet_icon());
  // Offered only where there is a choice: a card that is about one occurrence, or has no
  // occurrence at all, gets no scope link.
  if (a.occurrence && !a.occurrence->one_occurrence)
    out += fmt::format(
        R"(<a class="vorel-rsvp-scope" href="x-rsvp:{}/scope" title="Answer the whole series or only {}">)"
        R"(<span>Whole series</span>{}</a>)",
        id, escape(a.occurrence->day), chevron_icon());
  out += "</div>";
  return out;
}

std::string event_card(const EventCard& c) {
  std::string out;
  std::optional<model::MessageId> id = rsvp_id(c);
  // The label goes in without escaping, so it must remain fixed text of the program and never take
  // words from a message.
  out += fmt::format(
      R"(<section class="vorel-invite{}{}"{}><div class="vorel-invite-head">)"
      R"(<span class="vorel-invite-label">{}{}</span>)",
      c.cancelled ? " vorel-invite-cancelled" : "", c.outdated ? " vorel-invite-outdated" : "",
      id ? fmt::format(R"( data-rsvp="{}")", id->value) : std::string(), calendar_icon(), c.label);
  // With answer buttons present the chosen button already shows the answer, so the badge is left
  // out.
  if (!c.answering && c.answer)
    out += fmt::format(R"(<span class="vorel-invite-answer">{}</span>)", answer_text(*c.answer));
  // Adding wins over updating: when both are set, only the Add link is written.
  if (c.adding)
    out += fmt::format(
        R"(<a class="vorel-add" href="x-rsvp:{}/add" )"
        R"(title="Put this meeting in one of your calendars without telling anyone">Add to calendar{}</a>)",
        c.adding->message_id.value, chevron_icon());
  else if (c.updating)
    out += fmt::format(
        R"(<a class="vorel-update" href="x-rsvp:{}/update" )"
        R"(title="Write this version into {} without telling anyone">Update in your calendar</a>)",
        c.updating->message_id.value, escape(c.updating->calendar));
  if (c.proposed && c.proposed->declined)
    out += R"(<span class="vorel-invite-answer">Declined</span>)";
  // The leading </div> closes the head opened together with the section, so anything that belongs
  // in the head has to be appended before this.
  out += fmt::format(R"(</div><div class="vorel-invite-title">{}</div>)", escape(c.title));

  if (c.when_change)
    out += fmt::format(R"(<div class="vorel-invite-when">{}</div>)", edit(*c.when_change));
  else if (c.when)
    out += fmt::format(R"(<div class="vorel-invite-when">{}</div>)", escape(*c.when));
  if (c.elsewhere)
    out += fmt::format(R"(<div class="vorel-invite-elsewhere">{}</div>)", escape(*c.elsewhere));
  if (c.proposed && c.proposed->current)
    out += fmt::format(R"(<div class="vorel-invite-was">Currently {}</div>)",
                       escape(*c.proposed->current));

  // The meeting link has no plain form here, only a change, hence the nullopt. Absent facts are
  // empty strings, so the row disappears when all three are absent.
  std::string facts = fact(repeat_icon(), c.repeat, c.repeat_change) +
                      fact(location_icon(), c.location, c.location_change) +
                      fact(video_icon(), std::nullopt, c.meeting_change);
  if (!facts.empty()) out += fmt::format(R"(<div class="vorel-invite-facts">{}</div>)", facts);

  // Holds finished HTML: the names are escaped as they are put in, and the row below inserts the
  // result unchanged.
  std::string people;
  if (c.organizer && c.guests)
    people = fmt::format("<b>{}</b> organizer · with {}", escape(*c.organizer), escape(*c.guests));
  else if (c.organizer)
    people = fmt::format("<b>{}</b> organizer", escape(*c.organizer));
  else if (c.guests)
    people = fmt::format("With {}", escape(*c.guests));
  if (!people.empty())
    out += fmt::format(R"(<div class="vorel-invite-people">{}<span>{}</span></div>)", people_icon(),
                       people);

  for (const auto& note : c.notes)
    out += fmt::format(R"(<div class="vorel-invite-note{}">{}</div>)",
                       note.warn ? " vorel-warn" : "", escape(note.text));

  // The strip is drawn only together with the availability line; a strip without c.free is
  // ignored.
  if (c.free) {
    out += fmt::format(R"(<div class="vorel-invite-free{}">{}</div>)",
                       c.free->warn ? " vorel-warn" : "", escape(c.free->text));
    if (c.strip) out += strip(*c.strip);
  }

  // Both parts are built before anything is written, because the wrapper is needed only if at
  // least one of them has content.
  std::string acts = actions(c);
  std::string join = join_link(c);
  if (!acts.empty() || !join.empty())
    out += fmt::format(R"(<div class="vorel-invite-actions">{}{}</div>)", acts, join);
  if (c.answering) out += options(*c.answering);
  out += "</section>";
  return out;
}

}  // namespace

std::string card(const calendar::card::Card& card) {
  if (const auto* reply = std::get_if<ReplyCard>(&card)) return reply_card(*reply);
  return event_card(std::get<EventCard>(card));
}

// The space between the tags is written only when both sides exist, so "10:00" to "11:00" reads as
// two words, while a pure insertion or removal adds no blank.
std::string edit(const calendar::card::Edit& change) {
  std::string out = escape(change.before);
  if (!change.removed.empty()) out += "<del>" + escape(change.removed) + "</del>";
  if (!change.added.empty()) {
    if (!change.removed.empty()) out += ' ';
    out += "<ins>" + escape(change.added) + "</ins>";
  }
  out += escape(change.after);
  return out;
}

// A label goes inside a block at least 9 percent wide, beside a narrower one with at least 9
// percent of room, and otherwise only into the title. With left 10 and width 5, a limit of 30
// leaves 15 and the label fits; a limit of 23.5 leaves 8.5 and it is dropped. An overlapping
// neighbour makes the room negative, which also drops it.
std::string block(float top, float limit, std::string_view css_class,
                  const calendar::card::Block& b) {
  std::string text = escape(b.text);
  std::string out = fmt::format(
      R"(<span class="{}" style="left:{:.2f}%;width:{:.2f}%;top:{}px" title="{}">{}</span>)",
      css_class, b.left, b.width, pixels(top), text, b.width >= 9 ? text : std::string());
  float room = limit - b.left - b.width;
  if (b.width < 9 && room >= 9 && !b.text.empty())
    out += fmt::format(
        R"(<span class="{} vorel-strip-beside" style="left:{:.2f}%;max-width:{:.2f}%;top:{}px">{}</span>)",
        css_class, b.left + b.width, room, pixels(top), text);
  return out;
}

std::string percent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte above 127 would be negative and index kHex out of bounds. As
    // unsigned, 0xC3 splits into 12 and 3 and gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vorel::render::invitation
