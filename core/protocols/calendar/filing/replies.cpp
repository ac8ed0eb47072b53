// One pass of filing meeting replies, and the judging of one reply's body.
#include "core/protocols/calendar/filing/replies.h"

#include <fmt/format.h>
#include <gumbo.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>

#include "core/base/text/unicode.h"
#include "core/content/actions/actions.h"
#include "core/content/calendar/ical/ical.h"
#include "core/content/calendar/invitation/find.h"
#include "core/content/calendar/invitation/history.h"
#include "core/content/gmime/gmime.h"
#include "core/content/render/gumbo_guard.h"
#include "core/content/render/render.h"
#include "core/content/smime/smime.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/calendar/update/update.h"
#include "core/data/root/vorel.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/invitations/invitations.h"
#include "core/data/store/mail/ops.h"
#include "core/protocols/calendar/answer_actions/respond.h"
#include "core/protocols/calendar/filing/google.h"

namespace vorel::calendar::filing {

namespace {

using invitation::Method;

// Google's label words, which its HTML shows beside what the text says.
constexpr std::string_view kGoogleLabels[] = {"when", "wanneer", "view", "map", "kaart"};

// The callers set the shortest length one above the phrase's own, so something has to precede it:
// " has accepted this invitation." has 30 characters and needs a line of 31.
bool ends_with_phrase(std::string_view line, std::string_view phrase, std::size_t shortest) {
  return line.size() >= shortest && line.ends_with(phrase);
}

// The answer line of this program's and Google's English replies.
bool answered_this_invitation(std::string_view line) {
  return ends_with_phrase(line, " has accepted this invitation.", 31) ||
         ends_with_phrase(line, " has declined this invitation.", 31) ||
         ends_with_phrase(line, " has tentatively accepted this invitation.", 43);
}

bool ascii_lower_starts(std::string_view value, std::string_view prefix) {
  return value.size() >= prefix.size() &&
         text::ascii_iequals(value.substr(0, prefix.size()), prefix);
}

// The view lasts until the next call on the same thread, which overwrites the buffer; answer_only
// copies it into a string at once.
std::string_view content_type(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const char* mime = type ? g_mime_content_type_get_mime_type(type) : nullptr;
  // The returned text is owned by the caller; kept in a thread-local buffer for comparison.
  thread_local std::string buffer;
  // The type is lower-cased so that callers can compare it directly, and copied before GMime's
  // string is freed below. A part without a type gives an empty text.
  buffer = mime ? text::ascii_lower(mime) : std::string();
  if (mime) g_free(const_cast<char*>(mime));
  return buffer;
}

bool is_calendar_type(std::string_view type) {
  return type == "text/calendar" || type == "application/ics";
}

// Collects the text of a parsed page depth first. Nodes that are neither text, element nor
// document, such as comments, add nothing.
void append_text(GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
      node->type == GUMBO_NODE_CDATA) {
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return;
  if (node->type == GUMBO_NODE_ELEMENT) {
    switch (node->v.element.tag) {
      // The content of these elements is not shown to the reader, so it must not count as words of
      // the reply.
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_TEMPLATE:
        return;
      case GUMBO_TAG_BR:
        out += '\n';
        return;
      default:
        break;
    }
  }
  // The document node keeps its children in another member of the union than an element does;
  // reading the wrong one would be undefined.
  const GumboVector& children =
      node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i)
    append_text(static_cast<GumboNode*>(children.data[i]), out);
  // Block elements end their line after their children, so that visible_lines sees two paragraphs
  // as two lines.
  if (node->type == GUMBO_NODE_ELEMENT) {
    switch (node->v.element.tag) {
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_TR:
      case GUMBO_TAG_LI:
      case GUMBO_TAG_TABLE:
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
      case GUMBO_TAG_BLOCKQUOTE:
      case GUMBO_TAG_PRE:
        out += '\n';
        break;
      default:
        break;
    }
  }
}

// The visible lines of a body: trimmed, blank ones left out.
std::vector<std::string_view> visible_lines(std::string_view body) {
  // The views point into the body, so it has to outlive the result.
  std::vector<std::string_view> out;
  std::size_t from = 0;
  // The comparison includes the size so that a last line without a line break is handled as well;
  // the step past the end then stops the loop. An empty body yields one blank line, which is left
  // out.
  while (from <= body.size()) {
    auto end = body.find('\n', from);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(from, end - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!blank(line)) out.push_back(line);
    from = end + 1;
  }
  return out;
}

}  // namespace

// True for an empty text as well. It decides both which body lines count and whether the guest
// left a comment.
bool blank(std::string_view shown) {
  for (std::size_t i = 0; i < shown.size();) {
    char32_t c = 0;
    i += text::decode(shown, i, c);
    if (text::is_space(c)) continue;
    // These code points take up no visible room, so a line made of them alone counts as blank.
    if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF) continue;
    return false;
  }
  return true;
}

std::vector<std::string> words(std::string_view source) {
  std::vector<std::string> out;
  for (std::string_view token : text::split_space(source)) {
    // Links are dropped whole, since HTML and plain text versions of a mail often show them
    // differently.
    if (token.find("://") != std::string_view::npos) continue;
    std::string piece;
    const auto flush = [&] {
      if (!piece.empty()) out.push_back(text::to_lower(piece));
      piece.clear();
    };
    for (std::size_t i = 0; i < token.size();) {
      char32_t c = 0;
      const std::size_t next = i + text::decode(token, i, c);
      // Anything but a letter or digit ends a word, in whatever script: "Ann's 9:30" gives "ann",
      // "s", "9" and "30".
      if (u_isalnum(static_cast<UChar32>(c))) {
        piece.append(token.substr(i, next - i));
      } else {
        flush();
      }
      i = next;
    }
    flush();
  }
  return out;
}

// Whether the shown text has no word beyond those of the other text, counting repeats. Order does
// not matter and the other text may hold more: "no yes" fits "yes, maybe no", but "yes yes" does
// not.
bool shows_only(std::string_view shown, std::string_view text,
                std::span<const std::string_view> extra) {
  std::unordered_map<std::string, int> counts;
  for (auto& w : words(text)) ++counts[std::move(w)];
  for (const auto& w : words(shown)) {
    // Extra words pass as often as they occur and use up nothing from the counts.
    if (std::ranges::find(extra, std::string_view(w)) != extra.end()) continue;
    auto it = counts.find(w);
    if (it == counts.end() || it->second == 0) return false;
    // Each match uses up one occurrence, so a word shown twice has to be in the text twice.
    --it->second;
  }
  return true;
}

std::string html_text(std::string_view html) {
  // The added space keeps words of neighbouring elements apart: two table cells holding "a" and
  // "b" would otherwise read as "ab".
  const std::string spaced = text::replace_all(html, "<", " <");
  // A text the parser gives up on leaves what it allocated unfreed, which only such a text costs.
  GumboOutput* parsed = render::parse_guarded(kGumboDefaultOptions, spaced);
  std::string out;
  if (parsed) {
    append_text(parsed->document, out);
    // The tree has to be released with the same options, and so the same allocator, it was parsed
    // with; the text was copied out before this.
    gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  }
  return out;
}

// The first word of the sender's name, so "Ann Smith" gives "Ann"; without a name the whole
// address is used.
std::string first_name(const store::filing::UnsettledReply& reply) {
  const auto name = text::split_space(reply.from_name);
  return name.empty() ? reply.from_addr : std::string(name.front());
}

// Compares only the start, ignoring case, so versions and languages later in the identifier do not
// matter. An unknown or empty one becomes Other, whose replies wrote refuses.
Producer producer_of(std::string_view prodid) {
  if (ascii_lower_starts(prodid, "microsoft exchange server")) return Producer::Exchange;
  if (ascii_lower_starts(prodid, "-//google inc//google calendar")) return Producer::Google;
  if (ascii_lower_starts(prodid, "-//apple inc.//")) return Producer::Apple;
  if (ascii_lower_starts(prodid, "-//vorel//")) return Producer::Own;
  return Producer::Other;
}

// Whether a body holds just what the given producer writes by itself. The text differs per
// program, so the producer has to be known from the calendar part first.
bool wrote(Producer producer, std::string_view body, const invitation::Invitation& reply,
           const std::vector<model::EventData>& stored) {
  const auto lines = visible_lines(body);
  // Quoted text rules out an automatic reply, whichever program sent it.
  if (std::ranges::any_of(lines, [](std::string_view l) { return l.starts_with('>'); }))
    return false;
  switch (producer) {
    case Producer::Exchange:
      // An Exchange reply has no text of its own, so one visible line already means the guest
      // wrote something.
      return lines.empty();
    case Producer::Google: {
      if (lines.empty()) return false;
      const auto first = lines.front();
      const bool answer = answered_this_invitation(first) ||
                          ends_with_phrase(first, " heeft deze uitnodiging aangenomen.", 36) ||
                          ends_with_phrase(first, " heeft deze uitnodiging afgeslagen.", 36);
      // The answer line is only the start; google::details has to account for the rest of the
      // body.
      return answer && google::details(body, reply.event, stored);
    }
    case Producer::Apple: {
      if (lines.size() != 1) return false;
      const auto line = lines.front();
      for (std::string_view phrase : {" has accepted your invitation to the event: ",
                                      " has declined your invitation to the event: ",
                                      " has tentatively accepted your invitation to the event: "}) {
        const auto at = line.find(phrase);
        // The phrase needs text on both sides, the guest before it and the event after it.
        if (at != std::string_view::npos) return at > 0 && at + phrase.size() < line.size();
      }
      return false;
    }
    case Producer::Own:
      return lines.size() == 1 && answered_this_invitation(lines.front());
    case Producer::Other:
      return false;
  }
  return false;
}

// Whether the mail says nothing beyond the answer. It walks the parts to learn the producer and
// gather the bodies, then checks those bodies; in doubt the result is false and the mail stays
// visible.
bool answer_only(std::string_view raw, const invitation::Invitation& reply,
                 const std::vector<model::EventData>& stored) {
  const auto& attendees = reply.event.attendees;
  // A comment in the calendar data is a message from the guest just like body text, so it has to
  // be blank too.
  if (attendees.size() != 1 || !blank(attendees.front().comment)) return false;
  const std::string readable = smime::readable(raw);
  auto message = gmime::parse_message(readable);
  if (!message) return false;
  GMimeObject* root = g_mime_message_get_mime_part(message.get());
  if (!root) return false;

  // The reply part decides the producer; every other leaf is a body the guest may have written in.
  std::optional<Producer> producer;
  std::vector<std::string> texts, htmls;
  bool other = false;
  gmime::walk_parts(root, [&](GMimeObject* part) {
    if (GMIME_IS_MULTIPART(part)) return true;
    // An attached mail is more than an answer and is not looked into.
    if (GMIME_IS_MESSAGE_PART(part) || !GMIME_IS_PART(part)) {
      other = true;
      return false;
    }
    const std::string type(content_type(part));
    if (is_calendar_type(type)) {
      // The first fitting calendar part settles the producer; later ones, such as a copy attached
      // as a file, are passed over.
      if (producer) return true;
      const std::string text = gmime::valid_utf8(gmime::decoded_content(GMIME_PART(part)));
      if (ical::method(text) != "REPLY") return true;
      auto events = ical::read_all(text, {});
      // The part must speak of the meeting being judged, as a mail may carry replies to several.
      if (!events || std::ranges::none_of(*events, [&](const ical::Sent& s) {
            return s.event.uid == reply.event.uid;
          }))
        return true;
      producer = producer_of(ical::producer(text).value_or(""));
      return true;
    }
    if (type == "text/plain") {
      texts.push_back(gmime::part_text(GMIME_PART(part)));
    } else if (type == "text/html") {
      const std::string source = gmime::part_text(GMIME_PART(part));
      const std::string lower = text::ascii_lower(source);
      // Pictures and embedded data would be lost in the conversion to text, so a body with them is
      // refused rather than judged by its words alone.
      if (render::shows_beyond_text(source) || lower.find("<svg") != std::string::npos ||
          lower.find("<picture") != std::string::npos || lower.find("data:") != std::string::npos ||
          lower.find("cid:") != std::string::npos) {
        other = true;
        return false;
      }
      htmls.push_back(html_text(source));
    } else {
      // A picture, a document: something the guest added for the user to see, which filing the
      // reply away would hide; such a reply stays in the inbox.
      other = true;
      return false;
    }
    return true;
  });
  // The bodies cannot be judged without a producer, so a mail whose reply part was not found is
  // refused as well.
  if (!producer || other) return false;
  // A mail without bodies is judged as an empty text, which only Exchange is expected to send.
  if (texts.empty() && htmls.empty()) return wrote(*producer, "", reply, stored);
  for (const auto& t : texts)
    if (!wrote(*producer, t, reply, stored)) return false;
  std::span<const std::string_view> extra;
  if (*producer == Producer::Google) extra = kGoogleLabels;
  // Beside a plain text that has passed, HTML only has to add no words to one of the texts. Alone,
  // or from Exchange, it has to pass the producer's own check.
  for (const auto& h : htmls) {
    if (*producer == Producer::Exchange || texts.empty()) {
      if (!wrote(*producer, h, reply, stored)) return false;
      continue;
    }
    if (std::ranges::none_of(texts, [&](const auto& t) { return shows_only(h, t, extra); }))
      return false;
  }
  return true;
}

Result<Verdict> verdict(store::Connection& conn, const blobs::Blobs& blobs,
                        const vorel::model::Account& account,
                        const store::filing::UnsettledReply& reply, int64_t now, model::Zone zone) {
  // Without the stored mail there is nothing to judge, so it stays where it is.
  auto raw = blobs.get(reply.blob);
  if (!raw) return Verdict::Keep;
  const auto found = invitation::find(*raw, {});
  // A mail that also carries something other than replies, such as a request, needs the user's
  // attention.
  if (found.empty() ||
      std::ranges::any_of(found, [](const auto& i) { return i.method != Method::Reply; }))
    return Verdict::Keep;
  // Wait lets a later round judge the reply again, for example once the meeting is stored; when
  // the waiting time has passed, the same failure becomes Keep. A reply exactly kWaitSeconds old
  // still waits.
  const Verdict later = now - reply.date <= kWaitSeconds ? Verdict::Wait : Verdict::Keep;

  for (const auto& invitation : found) {
    const auto& event = invitation.event;
    // Google may send a reply from its own notification address, so that sender is accepted beside
    // the attendee's.
    const bool known_sender = update::same_address(reply.from_addr, kGoogleNotifications) ||
                              std::ranges::any_of(event.attendees, [&](const model::Attendee& a) {
                                return update::same_address(reply.from_addr, a.person.address);
                              });
    if (!known_sender) return later;
    VOREL_ASSIGN(auto copy,
                 store::invitations::stored_event(conn, event.uid, std::nullopt, account.id, zone));
    std::optional<model::Calendar> calendar;
    std::optional<model::EventData> stored;
    if (copy) {
      VOREL_ASSIGN(calendar, store::calendar::calendar(conn, copy->calendar));
      stored = copy->event;
    }
    const auto own = respond::addresses(account.address, calendar, stored);
    VOREL_ASSIGN(auto organizer, update::organizer(conn, account.id, own, event.uid));
    // Replies concern the user only as organizer: the meeting's organizer has to be one of the
    // user's own addresses.
    if (!organizer || std::ranges::none_of(
                          own, [&](const auto& a) { return update::same_address(a, *organizer); }))
      return later;
    const update::UpdateContext context{conn,     blobs, reply.from_addr, own, account.id,
                                        reply.id, zone};
    VOREL_ASSIGN(bool guest, update::from_guest(context, organizer, invitation));
    if (!guest) return later;
  }
  // Bodies are judged once every invitation has passed the checks above. A failure here gives Keep
  // at once, however new the mail is.
  for (const auto& invitation : found) {
    VOREL_ASSIGN(auto series,
                 store::invitations::stored_series(conn, invitation.event.uid, account.id));
    if (!answer_only(*raw, invitation, series)) return Verdict::Keep;
  }
  return Verdict::File;
}

// Works in two steps: a read judges the unsettled replies, then a write settles them and queues
// the archiving. The slow parsing of mails so stays out of the write.
Result<std::optional<Filed>> file_new(const root::Vorel& vorel, vorel::model::AccountId account,
                                      int64_t now) {
  struct Judged {
    store::filing::UnsettledReply reply;
    Verdict verdict;
  };
  const model::Zone zone = tz::here_zone();
  auto judge = [&](store::Connection& conn) -> Result<std::optional<std::vector<Judged>>> {
    VOREL_ASSIGN(auto since, store::filing::file_responses_since(conn));
    // No start time means there is nothing to file, which is told apart from an error by the empty
    // result.
    if (!since) return std::optional<std::vector<Judged>>();
    VOREL_ASSIGN(auto record, store::accounts::account(conn, account));
    VOREL_ASSIGN(auto replies, store::filing::unsettled_replies(conn, account, *since));
    std::vector<Judged> out;
    for (auto& r : replies) {
      VOREL_ASSIGN(auto v, verdict(conn, vorel.blobs(), record, r, now, zone));
      out.push_back(Judged{std::move(r), v});
    }
    return std::optional(std::move(out));
  };
  VOREL_ASSIGN(auto judged, vorel.store().read(judge));
  if (!judged || judged->empty()) return std::optional<Filed>();

  return vorel.store().write([&](store::Connection& conn) -> Result<std::optional<Filed>> {
    VOREL_ASSIGN(auto since, store::filing::file_responses_since(conn));
    // Asked again because the setting may have changed since the read; nothing is settled or moved
    // then.
    if (!since) return std::optional<Filed>();
    std::vector<const store::filing::UnsettledReply*> filed;
    for (const auto& j : *judged) {
      // A waiting reply is left unsettled, so a later round can take it up.
      if (j.verdict == Verdict::Wait) continue;
      VOREL_ASSIGN(bool settled, store::filing::settle_reply(conn, account, j.reply.message_id));
      // Keep is settled too but not archived. The pointers refer to the judged list, which
      // outlives this write.
      if (settled && j.verdict == Verdict::File) filed.push_back(&j.reply);
    }
    if (filed.empty()) return std::optional<Filed>();
    std::vector<vorel::model::MessageId> ids;
    for (const auto* r : filed) ids.push_back(r->id);
    VOREL_ASSIGN(auto queued, actions::archive_messages(conn, account, ids));
    if (queued.empty()) return std::optional<Filed>();
    // The first entry's operation serves as the undo token for the whole filing.
    const auto token = queued.front().op;
    VOREL_ASSIGN(auto op, store::ops::op(conn, token));
    const std::size_t moved = op ? op->first.messages.size() : 0;
    // Counts the messages of the operation, not the replies: one reply that moved one message
    // names the sender, while one reply whose operation holds two messages reads "Filed 2
    // responses".
    const std::string text = filed.size() == 1 && moved == 1
                                 ? fmt::format("Filed a response from {}", first_name(*filed[0]))
                                 : fmt::format("Filed {} responses", moved);
    return std::optional(Filed{text, token});
  });
}

}  // namespace vorel::calendar::filing
