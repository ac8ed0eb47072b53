// The sample mailbox. Everything is drawn from one SplitMix64 state in a fixed order, so the
// same options give the same mail; only `now` moves the dates.
#include "core/content/synth/sample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/base/model/message.h"
#include "core/base/text/snippet.h"
#include "core/base/text/unicode.h"
#include "core/content/mime/mime.h"
#include "core/content/rich/rich.h"
#include "core/content/synth/synth.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/mail/messages.h"
#include "core/data/store/mail/sections.h"

namespace vorel::synth {
namespace {

using model::MailboxRole;
using store::Connection;

constexpr std::string_view kMyName = "Robin Vale";
// Starts the random state in plan_conversations and also forms the middle of each Message-ID, in
// decimal. A new value therefore changes both the drawn mail and the ids that replies refer to.
constexpr uint64_t kSeed = 0x5A3D1E;
// Synthetic body numbers start here, clear of the small numbers tests like to use.
constexpr uint64_t kFirstBody = 1'000'000;
// Seconds in a day. Times in this code are Unix seconds read as UTC, so adding kDay moves a date
// by one day and keeps its time of day.
constexpr int64_t kDay = 86'400;

struct Person {
  std::string name;
  std::string addr;
};

constexpr std::array<std::string_view, 24> kFirst = {
    "Ada",   "Ben",   "Chloe", "Dev",   "Elena", "Farid",   "Grace", "Hiro",
    "Ines",  "Jonas", "Kemi",  "Lars",  "Maya",  "Nikolai", "Olu",   "Priya",
    "Quinn", "Rosa",  "Sven",  "Tomas", "Uma",   "Victor",  "Wen",   "Yara"};
constexpr std::array<std::string_view, 16> kLast = {
    "Okafor",  "Lindqvist", "Moreau",  "Tanaka", "Novak",    "Haddad",  "Kowalski", "Silva",
    "Brennan", "Iyer",      "Fischer", "Costa",  "Nakamura", "Adeyemi", "Petrov",   "Whitfield"};
constexpr std::array<std::string_view, 5> kDomains = {"example.com", "example.net", "acme.example",
                                                      "northwind.example", "example.org"};
// Must stay above the highest fixed index used on the list: kVips goes up to 7, and
// plan_invitations takes people 2, 11 and 20 directly.
constexpr std::size_t kPeople = 60;
// People 0, 3 and 7 write most often and are the VIPs.
constexpr std::array<std::size_t, 3> kVips = {0, 3, 7};

constexpr std::array<std::string_view, 50> kTopics = {"Quarterly planning",
                                                      "Budget review for Q3",
                                                      "Lunch on Thursday?",
                                                      "Design review notes",
                                                      "Offsite agenda",
                                                      "Your invoice",
                                                      "Welcome aboard",
                                                      "Server migration",
                                                      "Release checklist",
                                                      "Interview feedback",
                                                      "Travel plans for Lisbon",
                                                      "Board deck draft",
                                                      "Reading group: next book",
                                                      "Kitchen renovation quote",
                                                      "Photos from the weekend",
                                                      "Contract renewal",
                                                      "Weekly sync",
                                                      "Customer escalation",
                                                      "Hiring plan",
                                                      "Marketing launch",
                                                      "Conference talk proposal",
                                                      "Bug in the export",
                                                      "Team dinner",
                                                      "Expense report",
                                                      "Onboarding docs",
                                                      "Roadmap feedback",
                                                      "Security review",
                                                      "Vendor shortlist",
                                                      "Migration timeline",
                                                      "Garden party",
                                                      "Workshop materials",
                                                      "Data retention policy",
                                                      "Holiday schedule",
                                                      "Office move",
                                                      "Pricing update",
                                                      "Support rota",
                                                      "Paper draft comments",
                                                      "Apartment viewing",
                                                      "Concert tickets",
                                                      "Book club",
                                                      "Running club results",
                                                      "Invoice overdue",
                                                      "Flight confirmation",
                                                      "Project kickoff",
                                                      "Performance numbers",
                                                      "Accessibility audit",
                                                      "Newsletter draft",
                                                      "API deprecation",
                                                      "Landing page copy",
                                                      "Recipe you asked for"};
constexpr std::array<std::string_view, 10> kQualifiers = {"",
                                                          "",
                                                          "",
                                                          "",
                                                          " (draft)",
                                                          " - updated",
                                                          " for next week",
                                                          ": questions",
                                                          " v2",
                                                          " - action needed"};

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Builds the list by arithmetic alone, with no random draw, so a given index is the same person in
// each call. Drafts point into the returned vector, so callers keep it alive and unchanged while
// they use the plan.
std::vector<Person> people() {
  std::vector<Person> out;
  for (std::size_t i = 0; i < kPeople; ++i) {
    auto first = kFirst[i % kFirst.size()];
    // First names repeat every 24 people, and the added i / 24 makes the surname differ each time.
    // Person 0 is Ada Okafor, 24 is Ada Iyer (169 % 16 = 9) and 48 is Ada Moreau (338 % 16 = 2);
    // without it 48 would be Ada Okafor again.
    auto last = kLast[(i * 7 + i / kFirst.size()) % kLast.size()];
    out.push_back({std::string(first) + " " + std::string(last),
                   text::ascii_lower(first) + "." + text::ascii_lower(last) + "@" +
                       std::string(kDomains[i % kDomains.size()])});
  }
  return out;
}

// A correspondent, the first ones far more often than the last.
std::size_t pick_person(uint64_t& state) {
  // Cubing the draw pulls it towards the low indexes: 0.5 gives 0.125 * 60 = 7.5, so person 7, and
  // 0.9 gives person 43. The min keeps the index inside the list should the product ever reach 60.
  double u = uniform(state);
  return std::min(kPeople - 1, static_cast<std::size_t>(u * u * u * kPeople));
}

// 1 to 20 messages: most conversations are short, a few long.
std::size_t thread_size(uint64_t& state) {
  // The first draw picks a band and, except for single messages, a second one picks the size
  // inside it: 2 to 3, 4 to 8 or 9 to 20. A different band can thus use up a different number of
  // draws, which shifts all that is drawn later.
  double u = uniform(state);
  if (u < 0.45) return 1;
  if (u < 0.75) return 2 + next_random(state) % 2;
  if (u < 0.93) return 4 + next_random(state) % 5;
  return 9 + next_random(state) % 12;
}

// RFC 5322 date in UTC, without the locale's names.
std::string rfc_date(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // Day, month and time have fixed widths, and rich_message relies on that when it cuts the day
  // and month out by position. 86400 gives "Fri, 02 Jan 1970 00:00:00 +0000". Passing data() to %s
  // works because the names are views of whole literals, which end in a null byte.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000",
                kWeekdays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// The name goes in without quotes, so it must not contain a comma or other characters that are
// special in an address. The two-word names used here meet that.
std::string address_line(const Person& p) { return p.name + " <" + p.addr + ">"; }

// Sentences of made-up words: a capital first letter and a full stop, one paragraph per entry.
std::vector<std::string> paragraphs(uint64_t& state, std::size_t count) {
  const auto& corpus = Corpus::of_thread();
  std::vector<std::string> out;
  for (std::size_t p = 0; p < count; ++p) {
    std::string text;
    std::size_t sentences = 1 + next_random(state) % 3;
    for (std::size_t s = 0; s < sentences; ++s) {
      // Each sentence has 6 to 17 words. Line breaks in them become spaces on the next line
      // because wrap() treats a newline as a forced break.
      std::string sentence = corpus.words(state, 6 + next_random(state) % 12);
      std::replace(sentence.begin(), sentence.end(), '\n', ' ');
      // In ASCII a capital is 32 below its small letter. The range test leaves any other first
      // character as it is.
      if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] -= 32;
      if (!text.empty()) text += ' ';
      text += sentence + ".";
    }
    out.push_back(std::move(text));
  }
  return out;
}

// Wraps text at about 72 columns, prefixing each line.
std::string wrap(std::string_view text, std::string_view prefix) {
  std::string out, line;
  std::size_t start = 0;
  // The bound includes text.size(), where the search finds nothing and the word is empty. That
  // last round adds nothing, and start then moves past the end and stops the loop, so text ending
  // in a newline gets no extra line and empty text gives an empty result.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(" \n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    // The limit counts the line without its prefix, so a quoted line can reach 74 columns. A line
    // of 66 takes a word of 5 (66 + 1 + 5 = 72) but not one of 6. A word longer than 72 is not cut
    // and gets a line of its own.
    if (!line.empty() && line.size() + 1 + word.size() > 72) {
      out += std::string(prefix) + line + "\n";
      line.clear();
    }
    // Empty words come from runs of spaces; skipping them turns each run into one space.
    if (!word.empty()) line += (line.empty() ? "" : " ") + std::string(word);
    // A newline in the input ends the line even when it is empty, so blank lines between
    // paragraphs survive and show up in a quote as a bare prefix.
    if (end < text.size() && text[end] == '\n') {
      out += std::string(prefix) + line + "\n";
      line.clear();
    }
    start = end + 1;
  }
  if (!line.empty()) out += std::string(prefix) + line + "\n";
  return out;
}

// Expects bare LF line ends. The message builders work in LF and convert once, as their last step;
// a second pass would put another CR before each LF.
std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One message of a conversation before it becomes a store record.
struct Draft {
  // The pointers here and in the two lists own nothing. They refer to the people() vector and the
  // caller's `me`, both of which must outlive the draft. headers() dereferences `from` without a
  // check, so it has to be set first.
  const Person* from = nullptr;
  std::vector<const Person*> to;
  std::vector<const Person*> cc;
  std::string subject;
  int64_t date = 0;
  std::string message_id;
  std::vector<std::string> references;  // oldest first; the last is the one replied to
  // Decides the folder: a message of mine goes to Sent even when its conversation is archived.
  bool mine = false;
  model::Flags flags = 0;
};

// What a reply needs from the message before it. The text is a copy, so it stays the same while
// the next message's text is being written.
struct Quote {
  std::string who;
  int64_t date = 0;
  std::string text;
};

// Synthetic messages get their body from body_text() by number and keep Planned::raw empty; the
// other kinds carry a complete raw message. Later code tells the two apart by whether raw is
// empty, not by this value.
enum class Kind { Synthetic, Html, Quoted, Attachment };

// Ends after MIME-Version without the blank line that closes a header, because each caller still
// adds its own Content-Type and then the blank line. Lines end in LF here; the caller converts
// them.
std::string headers(const Draft& d) {
  std::string out = "From: " + address_line(*d.from) + "\n";
  auto list = [](const std::vector<const Person*>& ps) {
    std::string s;
    for (const auto* p : ps) s += (s.empty() ? "" : ", ") + address_line(*p);
    return s;
  };
  out += "To: " + list(d.to) + "\n";
  if (!d.cc.empty()) out += "Cc: " + list(d.cc) + "\n";
  out += "Subject: " + d.subject + "\n";
  out += "Date: " + rfc_date(d.date) + "\n";
  out += "Message-ID: <" + d.message_id + ">\n";
  if (!d.references.empty()) {
    // The last reference is the message being replied to, so both reply headers come from one
    // list. The first message of a conversation has no references and gets neither header.
    out += "In-Reply-To: <" + d.references.back() + ">\n";
    std::string refs;
    for (const auto& r : d.references) refs += (refs.empty() ? "<" : " <") + r + ">";
    out += "References: " + refs + "\n";
  }
  out += "MIME-Version: 1.0\n";
  return out;
}

std::string quoted_block(const Quote& q) {
  return "On " + rfc_date(q.date) + ", " + q.who + " wrote:\n" + wrap(q.text, "> ");
}

// A stored message made here: HTML, a reply quoting the message before, or an attachment.
// `text` receives the plain text a later reply may quote.
std::string rich_message(const Draft& d, Kind kind, uint64_t& state, const std::optional<Quote>& q,
                         std::size_t number, std::string& text) {
  // Drawn before the branches below, so every kind has 1 to 3 paragraphs for its plain text.
  auto paras = paragraphs(state, 1 + next_random(state) % 3);
  const std::string greeting =
      "Hi " +
      (d.to.empty() ? std::string("all") : d.to[0]->name.substr(0, d.to[0]->name.find(' '))) + ",";
  const std::string sign = d.from->name.substr(0, d.from->name.find(' '));
  std::string plain = greeting + "\n\n";
  for (const auto& p : paras) plain += wrap(p, "") + "\n";
  plain += sign + "\n";
  // Taken before a quoted block is added, so a reply to this message repeats only its own words
  // and quotes don't nest deeper with each reply.
  text = plain;
  // The message number keeps boundaries different between messages. An equals sign is not allowed
  // in an unquoted MIME parameter, which is why the headers below put the boundary in quotes.
  const std::string boundary = "=-sample-" + std::to_string(number);
  std::string out = headers(d);
  // Quoted needs a previous message; without one, control would fall through to the attachment
  // branch. plan_conversations keeps to this by choosing Quoted only when `previous` is set.
  if (kind == Kind::Quoted && q) {
    out += "Content-Type: text/plain; charset=utf-8\n\n" + plain + "\n" + quoted_block(*q);
  } else if (kind == Kind::Html) {
    std::string html = "<html><body><p>" + rich::html_escape(greeting) + "</p>\n";
    for (std::size_t i = 0; i < paras.size(); ++i) {
      // The list stands before the second paragraph, so a message with a single paragraph has
      // none. Its three items have 3, 4 and 5 words.
      if (i == 1) {
        html += "<ul>";
        for (int k = 0; k < 3; ++k)
          html += "<li>" + rich::html_escape(Corpus::of_thread().words(state, 3 + k)) + "</li>";
        html += "</ul>\n";
      }
      html += "<p>" + rich::html_escape(paras[i]) + "</p>\n";
    }
    html += "<p><b>Next step:</b> see <a href=\"https://example.com/notes/" +
            std::to_string(number) + "\">the shared notes</a>.</p>\n";
    html +=
        "<table style=\"border-collapse:collapse\"><tr><th>Item</th><th>Owner</th>"
        "<th>Due</th></tr>";
    // Due dates are 3, 6 and 9 days after the message. substr(5, 6) takes "02 Jan" out of "Fri, 02
    // Jan 1970 ...", so this depends on the layout rfc_date produces.
    for (int r = 0; r < 3; ++r)
      html += "<tr><td>" + rich::html_escape(Corpus::of_thread().words(state, 2)) + "</td><td>" +
              rich::html_escape(sign) + "</td><td>" +
              rfc_date(d.date + (r + 1) * 3 * kDay).substr(5, 6) + "</td></tr>";
    html += "</table>\n<p style=\"color:#555\">" + rich::html_escape(sign) + "</p>\n";
    // Here `q` only decides whether there is a quote at all. The quoted words are drawn anew, not
    // taken from q->text, and plan_conversations allows for that when it puts together the search
    // text.
    if (q) {
      html += "<blockquote>";
      for (const auto& line : paragraphs(state, 1))
        html += "<p>" + rich::html_escape(line) + "</p>";
      html += "</blockquote>\n";
    }
    html += "</body></html>\n";
    // The plain part comes before the HTML one because multipart/alternative lists its versions
    // from simplest to richest, and a reader shows the last one it can.
    out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\n\n";
    out += "--" + boundary + "\nContent-Type: text/plain; charset=utf-8\n\n" + plain + "\n";
    out += "--" + boundary + "\nContent-Type: text/html; charset=utf-8\n\n" + html + "\n";
    out += "--" + boundary + "--\n";
  } else {
    const bool csv = next_random(state) % 2 == 0;
    std::string name, type, content;
    if (csv) {
      // Only the last three digits of the number are used, so message 1234 gets figures-234.csv
      // and names can come up again in a large sample.
      name = "figures-" + std::to_string(number % 1000) + ".csv";
      type = "text/csv";
      content = "month,orders,revenue\n";
      for (int m = 0; m < 12; ++m)
        content += std::string(kMonths[static_cast<std::size_t>(m)]) + "," +
                   std::to_string(100 + next_random(state) % 900) + "," +
                   std::to_string(1000 + next_random(state) % 9000) + "\n";
    } else {
      name = "notes-" + std::to_string(number % 1000) + ".txt";
      type = "text/plain";
      for (const auto& p : paragraphs(state, 3)) content += wrap(p, "") + "\n";
    }
    // Names the attachment in the body, and the next line updates `text` to match, so later
    // replies and searches include the sentence.
    plain += "\nThe " + std::string(csv ? "figures are" : "notes are") + " attached.\n";
    text = plain;
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n";
    out += "--" + boundary + "\nContent-Type: text/plain; charset=utf-8\n\n" + plain;
    if (q) out += "\n" + quoted_block(*q);
    // The line break just before a boundary belongs to the boundary, not to the part. That is why
    // the content, which already ends in a newline, gets one more: without it the attachment would
    // lose its final line end.
    out += "\n--" + boundary + "\nContent-Type: " + type + "; charset=utf-8; name=\"" + name +
           "\"\nContent-Disposition: attachment; filename=\"" + name + "\"\n\n" + content + "\n";
    out += "--" + boundary + "--\n";
  }
  // The message is put together with LF and converted here in one go, which covers headers, parts
  // and boundaries alike.
  return crlf(out);
}

// iCalendar's UTC date-time form.
std::string ical_time(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[80];  // room for any int the fields could hold
  // The trailing Z marks UTC, so no time zone block is needed in the calendar. 86400 gives
  // "19700102T000000Z".
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// One version of a meeting as a calendar service mails it: a short text part and the
// text/calendar part the reader makes its card from.
struct Meeting {
  // Identifies the meeting across its versions: an update or a cancellation repeats the uid and
  // raises `sequence`, which is how a calendar knows that it replaces the earlier one.
  std::string uid;
  std::string method;  // REQUEST or CANCEL
  int sequence = 0;
  int64_t start = 0, end = 0;
  // Location, description and rule may be empty, and their lines are then left out. `rule` is the
  // bare RRULE value, without the property name.
  std::string summary, location, description, rule;
};

// The sender becomes the organizer, and everyone in To and Cc an attendee who has not answered
// yet. The draft's date serves as DTSTAMP, so the calendar part agrees with the mail's own Date
// header.
std::string invitation_message(const Draft& d, const Meeting& m, std::size_t number) {
  std::string attendees;
  auto attendee = [&](const Person& p) {
    attendees += "ATTENDEE;CN=\"" + p.name +
                 "\";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" + p.addr + "\n";
  };
  for (const auto* p : d.to) attendee(*p);
  for (const auto* p : d.cc) attendee(*p);
  // Summary, location and description go in unescaped. Their texts must therefore not contain a
  // comma, semicolon, backslash or line break, which iCalendar wants escaped.
  std::string event = "BEGIN:VEVENT\nUID:" + m.uid + "\nSEQUENCE:" + std::to_string(m.sequence) +
                      "\nDTSTAMP:" + ical_time(d.date) + "\nDTSTART:" + ical_time(m.start) +
                      "\nDTEND:" + ical_time(m.end) + "\nSUMMARY:" + m.summary + "\n";
  if (!m.rule.empty()) event += "RRULE:" + m.rule + "\n";
  if (!m.location.empty()) event += "LOCATION:" + m.location + "\n";
  if (!m.description.empty()) event += "DESCRIPTION:" + m.description + "\n";
  if (m.method == "CANCEL") event += "STATUS:CANCELLED\n";
  event += "ORGANIZER;CN=\"" + d.from->name + "\":mailto:" + d.from->addr + "\n" + attendees +
           "END:VEVENT\n";
  const std::string calendar =
      "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Sample//Calendar//EN\n"
      "METHOD:" +
      m.method + "\n" + event + "END:VCALENDAR\n";
  const std::string text = m.method == "CANCEL"
                               ? "This meeting has been cancelled.\n"
                               : "You are invited to " + m.summary + ".\n\n" +
                                     (m.description.empty() ? "" : m.description + "\n");
  const std::string boundary = "=-sample-invite-" + std::to_string(number);
  std::string out = headers(d);
  out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\n\n";
  out += "--" + boundary + "\nContent-Type: text/plain; charset=utf-8\n\n" + text + "\n";
  // The method stands both in this header and inside the calendar, and the two have to agree; both
  // are taken from m.method.
  out += "--" + boundary + "\nContent-Type: text/calendar; charset=utf-8; method=" + m.method +
         "\n\n" + calendar + "\n";
  out += "--" + boundary + "--\n";
  return crlf(out);
}

// Gives the same form as the To and Cc lines in headers(), so envelopes filled in by hand look
// like the addresses in the raw messages.
std::string join_people(const std::vector<const Person*>& ps) {
  std::string s;
  for (const auto* p : ps) s += (s.empty() ? "" : ", ") + address_line(*p);
  return s;
}

// Refuses a folder that holds any account but the sample's; true when the sample is there.
Result<bool> sample_present(Connection& conn) {
  VOREL_ASSIGN(auto all, store::accounts::accounts(conn));
  bool present = false;
  for (const auto& a : all) {
    // An account must match in provider, kind and address to count as the sample's. One that
    // doesn't makes the whole call fail, even when the sample is there too. With no accounts the
    // loop is skipped and the result is false.
    if (a.provider() != model::Provider::Synthetic || a.kind != model::AccountKind::Imap ||
        text::ascii_lower(a.address) != kSampleAddress)
      return std::unexpected(Error::other("this folder holds the account " + a.address +
                                          "; the sample goes only into a folder without accounts"));
    present = true;
  }
  return present;
}

// A message of the sample before it is written.
struct Planned {
  Draft draft;
  Kind kind = Kind::Synthetic;
  bool archived = false;
  std::string raw;   // rich messages only
  std::string text;  // rich messages only: the plain text a search reads
  // Index of the conversation in the plan, which write_maildir hands on so that its caller knows
  // which messages belong together.
  std::size_t thread = 0;
};

// The conversations of the sample, drawn from a fixed seed so that every run makes the same.
std::vector<Planned> plan_conversations(const SampleOptions& options,
                                        const std::vector<Person>& folks, const Person& me) {
  uint64_t state = kSeed;
  std::vector<Planned> planned;
  // Only a guess to save reallocation: the bands in thread_size average a little over three
  // messages.
  planned.reserve(options.threads * 4);

  // Threads go from the newest activity back, about a year in all.
  const double mean_gap =
      380.0 * kDay / static_cast<double>(std::max<std::size_t>(options.threads, 1));
  // Seconds between now and the newest message of the current thread. It starts at four minutes,
  // so even the first thread lies before `now`.
  double back = 240;
  for (std::size_t t = 0; t < options.threads; ++t) {
    // An exponential gap, which gives bursts and quiet spells instead of even spacing. With 1000
    // threads the mean is 32832 seconds, about 9 hours. Taking 1.0 - u keeps the logarithm finite
    // when the draw is 0.
    back += -std::log(1.0 - uniform(state)) * mean_gap;
    // now - last is always `back` in whole seconds, so the age test for archiving below doesn't
    // depend on `now`. That matters because the test decides whether another number is drawn.
    const int64_t last = options.now - static_cast<int64_t>(back);
    const Person& them = folks[pick_person(state)];
    const bool i_start = uniform(state) < 0.15;
    std::size_t n = thread_size(state);
    if (i_start) n = std::max<std::size_t>(n, 2);
    std::string subject = std::string(kTopics[next_random(state) % kTopics.size()]) +
                          std::string(kQualifiers[next_random(state) % kQualifiers.size()]);
    // Old conversations are partly archived; recent ones are unread now and then.
    const bool archived = options.now - last > 30 * kDay && uniform(state) < 0.2;
    // Threads run from the newest back, so the index stands for age: half of the first 40 may be
    // unread, then 8 percent up to 400, then 1 percent.
    const double unread_odds = t < 40 ? 0.5 : t < 400 ? 0.08 : 0.01;
    // An archived thread is not given an unread message, and for it no number is drawn.
    const bool unread = !archived && uniform(state) < unread_odds;
    const bool starred = uniform(state) < 0.05;
    std::vector<const Person*> others;
    if (uniform(state) < 0.3) others.push_back(&folks[pick_person(state)]);

    // Dates back from the last message.
    std::vector<int64_t> dates(n);
    int64_t at = last;
    // Fills from the end because only the last date is known. The test-then-decrement form stops
    // after index 0 without the unsigned counter wrapping.
    for (std::size_t k = n; k-- > 0;) {
      dates[k] = at;
      // Each gap is at least 300 seconds, so dates rise strictly within a thread. The rest is
      // exponential with a mean of 5 hours: a draw of 0.5 gives 300 + 12476 seconds, about three
      // and a half hours.
      at -= 300 + static_cast<int64_t>(-std::log(1.0 - uniform(state)) * 5 * 3600);
    }
    std::vector<std::string> ids;
    std::optional<Quote> previous;
    std::string previous_text;
    // `planned` holds all threads in one list, so the passes after the loop need to know where
    // this one begins.
    const std::size_t first = planned.size();
    for (std::size_t k = 0; k < n; ++k) {
      Planned p;
      Draft& d = p.draft;
      // The two sides take turns: whoever starts writes the messages with even k, the other side
      // the odd ones.
      d.mine = (k % 2 == 0) == i_start;
      const Person* author = &them;
      // The third person speaks up only from the third message on, after both main parties have
      // written. The Cc code below then moves `them` to Cc and leaves the author out.
      if (!d.mine && !others.empty() && k >= 2 && uniform(state) < 0.35) author = others[0];
      d.from = d.mine ? &me : author;
      if (d.mine) {
        d.to.push_back(&them);
        if (!others.empty()) d.cc = others;
      } else {
        d.to.push_back(&me);
        for (const auto* o : others)
          if (o != author) d.cc.push_back(o);
        if (author != &them) d.cc.push_back(&them);
      }
      d.subject = k == 0 ? subject : "Re: " + subject;
      d.date = dates[k];
      d.message_id =
          std::to_string(planned.size()) + "." + std::to_string(kSeed) + "@sample.example";
      // Copied before this message's own id is added below, so it refers only to earlier ones.
      d.references = ids;
      // Keeps the first id and the last seven, so both the root and the direct parent remain. With
      // 12 ids, those at 1 to 4 go and 8 are left. `ids` itself stays complete for later messages.
      if (d.references.size() > 8)
        d.references.erase(d.references.begin() + 1, d.references.end() - 7);
      ids.push_back(d.message_id);
      d.flags = model::flag::kSeen;
      // Sides alternate, so exactly one of the last two messages is not mine and becomes unread; a
      // single-message thread is never mine. Writing k + 2 >= n avoids n - 2, which would wrap for
      // n = 1.
      if (unread && !d.mine && k + 2 >= n) d.flags = 0;
      const double u = uniform(state);
      // 10 percent HTML, 6 percent attachments and 24 percent quoted replies; the rest is
      // synthetic. A first message that draws 0.3 has nothing to quote and becomes synthetic.
      p.kind = u < 0.10                 ? Kind::Html
               : u < 0.16               ? Kind::Attachment
               : (u < 0.40 && previous) ? Kind::Quoted
                                        : Kind::Synthetic;
      p.archived = archived;
      p.thread = t;
      const std::size_t number = planned.size();
      if (p.kind == Kind::Synthetic) {
        previous_text = body_text(kFirstBody + number);
      } else {
        // `previous` still describes the message before, while previous_text is overwritten with
        // this one's text. They don't clash because the Quote holds its own copy.
        p.raw = rich_message(d, p.kind, state, previous, number, previous_text);
        p.text = previous_text;
        // Adds the quoted words so that a search finds them here as well. HTML messages are left
        // out because their quote doesn't use the previous text.
        if (p.kind != Kind::Html && previous) p.text += "\n" + previous->text;
      }
      // Must come before the move below: `d` refers into `p`, whose contents are gone once it has
      // been pushed.
      previous = Quote{d.from->name, d.date, previous_text};
      planned.push_back(std::move(p));
    }
    // Replies of mine mark the message before as answered; one message of a starred thread
    // carries the star.
    for (std::size_t k = first + 1; k < planned.size(); ++k)
      if (planned[k].draft.mine && !planned[k - 1].draft.mine)
        planned[k - 1].draft.flags |= model::flag::kAnswered;
    // The modulo by the thread's size keeps the star inside this conversation.
    if (starred) planned[first + next_random(state) % n].draft.flags |= model::flag::kFlagged;
  }
  return planned;
}

// A few invitations, so that the reader shows its cards: a weekly series from a VIP, a meeting
// its organizer moved (both versions in one conversation) and a cancelled one. They come after
// the conversations, so the mail above stays what it was.
// Returns how many conversations it added.
std::size_t plan_invitations(std::vector<Planned>& planned, const std::vector<Person>& folks,
                             const Person& me, int64_t now) {
  // Midnight UTC of the current day, so the hours added below are UTC hours.
  const int64_t today = now - now % kDay;
  // Returns the day itself when it is Monday to Friday, otherwise the following Monday: a Saturday
  // moves on two days. Whole days are added, so midnight stays midnight.
  const auto next_weekday = [&](int64_t day) {
    while (true) {
      std::time_t tt = static_cast<std::time_t>(day);
      std::tm tm{};
      gmtime_r(&tt, &tm);
      if (tm.tm_wday != 0 && tm.tm_wday != 6) return day;
      day += kDay;
    }
  };
  const Person& vip = folks[kVips[1]];
  const Person& planner = folks[11];
  const Person& other = folks[20];
  struct Version {
    const Person* organizer;
    int64_t sent;
    Meeting meeting;
  };
  // Each inner list is one conversation, with its versions oldest first because the later one
  // replies to the earlier. The Lisbon meeting keeps its uid and goes from sequence 0 at 14:00 to
  // sequence 1 at 15:00.
  const std::vector<std::vector<Version>> invites = {
      {{&vip,
        now - 3 * 3600,
        {"sample-design-review@sample.example", "REQUEST", 0,
         next_weekday(today + kDay) + 10 * 3600, next_weekday(today + kDay) + 11 * 3600,
         "Design review", "Room 4.2", "Join with Zoom: https://zoom.us/j/5550123456",
         "FREQ=WEEKLY;COUNT=8"}}},
      {{&planner,
        now - 26 * 3600,
        {"sample-lisbon-planning@sample.example", "REQUEST", 0,
         next_weekday(today + 2 * kDay) + 14 * 3600, next_weekday(today + 2 * kDay) + 15 * 3600,
         "Lisbon trip planning", "Small meeting room", "", ""}},
       {&planner,
        now - 5 * 3600,
        {"sample-lisbon-planning@sample.example", "REQUEST", 1,
         next_weekday(today + 2 * kDay) + 15 * 3600, next_weekday(today + 2 * kDay) + 16 * 3600,
         "Lisbon trip planning", "Small meeting room", "", ""}}},
      {{&other,
        now - 7 * 3600,
        {"sample-budget-check@sample.example", "CANCEL", 1,
         next_weekday(today + 3 * kDay) + 9 * 3600,
         next_weekday(today + 3 * kDay) + 9 * 3600 + 1800, "Budget check-in", "", "", ""}}},
  };
  for (const auto& versions : invites) {
    std::vector<std::string> ids;
    for (const auto& v : versions) {
      Planned p;
      Draft& d = p.draft;
      d.from = v.organizer;
      d.to.push_back(&me);
      d.cc.push_back(&folks[2]);
      // The cancel test has to come first: the cancelled meeting also has a sequence above 0 and
      // would otherwise be called an updated invitation.
      d.subject = (v.meeting.method == "CANCEL" ? "Cancelled: "
                   : v.meeting.sequence > 0     ? "Updated invitation: "
                                                : "Invitation: ") +
                  v.meeting.summary;
      d.date = v.sent;
      // Numbering carries on from the conversations already in the list, so these ids can't meet
      // theirs.
      d.message_id =
          std::to_string(planned.size()) + "." + std::to_string(kSeed) + "@sample.example";
      d.references = ids;
      ids.push_back(d.message_id);
      d.flags = 0;
      // `text` and `thread` keep their defaults here. fill_sample, which adds the invitations,
      // reads neither, and write_maildir plans conversations only.
      p.kind = Kind::Html;
      p.raw = invitation_message(d, v.meeting, planned.size());
      planned.push_back(std::move(p));
    }
  }
  // Conversations, not messages: the moved meeting counts once although it adds two messages.
  return invites.size();
}

// The raw text of a planned message numbered `i`.
std::string raw_of(const Planned& p, std::size_t i) {
  // For a synthetic message `i` must be its index in the plan, because the body number is derived
  // from it. Any other value would put a different body under these headers.
  if (!p.raw.empty()) return p.raw;
  return crlf(headers(p.draft) + "Content-Type: text/plain; charset=utf-8\n\n" +
              body_text(kFirstBody + i) + "\n");
}

}  // namespace

// Writes the same conversations as fill_sample, without invitations, and returns one entry per
// file saying what it holds. All three folders are created even if `limit` leaves them empty.
// After an error the files written so far remain, so another attempt needs a new directory.
Result<std::vector<MaildirEntry>> write_maildir(const std::filesystem::path& dir,
                                                const SampleOptions& options, std::size_t limit) {
  namespace fs = std::filesystem;
  std::error_code error;
  // A failed check counts as a refusal too: exists() returns false when it can't tell, and only
  // `error` shows the difference.
  if (fs::exists(dir, error) || error)
    return std::unexpected(Error::other(dir.string() + " is there already"));
  const auto folks = people();
  const Person me{std::string(kMyName), std::string(kSampleAddress)};
  const std::vector<Planned> planned = plan_conversations(options, folks, me);
  // The order matters: the index computed for each entry below is 0 for the inbox, 1 for Sent and
  // 2 for Archive. The inbox is `dir` itself, while the others are subfolders whose names start
  // with a dot.
  const std::array<std::string_view, 3> folders = {"INBOX", "Sent", "Archive"};
  for (std::string_view folder : folders) {
    const fs::path box = folder == "INBOX" ? dir : dir / ("." + std::string(folder));
    for (const char* part : {"cur", "new", "tmp"}) {
      fs::create_directories(box / part, error);
      if (error)
        return std::unexpected(Error::other((box / part).string() + ": " + error.message()));
    }
  }
  std::vector<MaildirEntry> out;
  out.reserve(std::min(limit, planned.size()));
  // The limit follows plan order, so the newest conversations come first and the last one may be
  // cut short.
  for (std::size_t i = 0; i < planned.size() && i < limit; ++i) {
    const Planned& p = planned[i];
    const Draft& d = p.draft;
    const model::Flags flags = d.flags | (d.mine ? model::flag::kSeen : 0);
    // Maildir's flags, in the order of their letters.
    std::string info = ":2,";
    if (flags & model::flag::kFlagged) info += 'F';
    if (flags & model::flag::kAnswered) info += 'R';
    if (flags & model::flag::kSeen) info += 'S';
    char name[48];
    // Zero padding makes the names sort in plan order. Together with the flags, message 12 may
    // become 0000000012.sample:2,S.
    std::snprintf(name, sizeof name, "%010zu.sample", i);
    MaildirEntry e;
    e.folder = std::string(folders[d.mine ? 1 : p.archived ? 2 : 0]);
    const fs::path box = e.folder == "INBOX" ? dir : dir / ("." + e.folder);
    e.file = box / "cur" / (name + info);
    const std::string raw = raw_of(p, i);
    // Binary mode writes the CRLF line ends unchanged on every platform.
    std::ofstream file(e.file, std::ios::binary);
    file.write(raw.data(), static_cast<std::streamsize>(raw.size()));
    // Flushing pushes out buffered bytes while the result can still be checked; a failed open or
    // write also shows up here.
    if (!file.flush()) return std::unexpected(Error::other(e.file.string() + ": not written"));
    e.from = d.from->addr;
    for (const auto* person : d.to) e.recipients.push_back(person->addr);
    for (const auto* person : d.cc) e.recipients.push_back(person->addr);
    e.subject = d.subject;
    e.date = d.date;
    // Body text only, without headers. For rich messages it includes the text quoted from the
    // message before, except in HTML ones.
    e.text = p.raw.empty() ? body_text(kFirstBody + i) : p.text;
    e.attachment = p.kind == Kind::Attachment;
    e.thread = p.thread;
    out.push_back(std::move(e));
  }
  return out;
}

// Plans everything and stores the raw messages as blobs first, so the store write only has to
// insert finished records. If the sample is already there it changes nothing and returns a default
// report.
Result<SampleReport> fill_sample(const root::Vorel& core, const SampleOptions& options) {
  VOREL_ASSIGN(bool present, core.store().read(sample_present));
  if (present) return SampleReport{};

  const auto folks = people();
  const Person me{std::string(kMyName), std::string(kSampleAddress)};
  std::vector<Planned> planned = plan_conversations(options, folks, me);
  const std::size_t extra_threads = plan_invitations(planned, folks, me, options.now);

  // Views into `planned`, whose strings must stay put until the blobs are stored. Their order is
  // the order of blob_names, which the insert loop relies on.
  std::vector<std::string_view> rich;
  for (const auto& p : planned)
    if (!p.raw.empty()) rich.push_back(p.raw);
  VOREL_ASSIGN(auto blob_names, core.blobs().put_many(rich));

  SampleReport report{
      .created = true, .threads = options.threads + extra_threads, .messages = planned.size()};
  // The lambda works on outer variables by reference and may reset `report`, so the report is
  // valid only once the write has returned.
  auto written = core.store().write([&](Connection& conn) -> Result<void> {
    // Checked again inside the write: another run may have filled the folder meanwhile.
    VOREL_ASSIGN(bool there, sample_present(conn));
    if (there) {
      report = SampleReport{};
      return {};
    }
    VOREL_ASSIGN(auto account,
                 store::accounts::insert_account(conn, {.address = std::string(kSampleAddress),
                                                        .display_name = std::string(kMyName),
                                                        .username = std::string(kSampleAddress)}));
    const std::vector<store::accounts::RemoteMailbox> listed = {
        {.remote_id = "INBOX", .name = "Inbox", .role = MailboxRole::Inbox, .delimiter = "/"},
        {.remote_id = "Drafts", .name = "Drafts", .role = MailboxRole::Drafts, .delimiter = "/"},
        {.remote_id = "Sent", .name = "Sent", .role = MailboxRole::Sent, .delimiter = "/"},
        {.remote_id = "Archive", .name = "Archive", .role = MailboxRole::Archive, .delimiter = "/"},
        {.remote_id = "Spam", .name = "Spam", .role = MailboxRole::Spam, .delimiter = "/"},
        {.remote_id = "Trash", .name = "Trash", .role = MailboxRole::Trash, .delimiter = "/"},
    };
    VOREL_ASSIGN(auto boxes, store::accounts::sync_mailbox_list(conn, account.id, listed));
    // Filled in by role from the list the store returns, because the ids are not known before the
    // mailboxes are inserted.
    model::MailboxId inbox, sent, archive;
    for (const auto& b : boxes) {
      // A cursor makes the mailbox count as fetched, so no view waits for a first sync.
      VOREL_TRY(store::accounts::set_mailbox_cursor(conn, b.id, 1, std::nullopt));
      if (b.role == MailboxRole::Inbox) inbox = b.id;
      if (b.role == MailboxRole::Sent) sent = b.id;
      if (b.role == MailboxRole::Archive) archive = b.id;
    }
    for (std::size_t v : kVips) VOREL_TRY(store::sections::set_vip(conn, folks[v].addr, true));

    std::vector<model::NewMessage> batch;
    batch.reserve(planned.size());
    // One UID counter per mailbox, raised before use, so each mailbox numbers its messages 1, 2,
    // 3; 0 is not a valid UID in IMAP.
    uint32_t uids[3] = {0, 0, 0};
    std::size_t next_blob = 0;
    for (std::size_t i = 0; i < planned.size(); ++i) {
      const auto& p = planned[i];
      const Draft& d = p.draft;
      model::NewMessage m;
      m.account_id = account.id;
      // The same choice of folder as in write_maildir: mine first, then archived. Changing one
      // without the other would make the two outputs disagree.
      const int box = d.mine ? 1 : p.archived ? 2 : 0;
      m.mailbox_id = box == 0 ? inbox : box == 1 ? sent : archive;
      m.remote_id = "sample/" + std::to_string(i);
      m.uid = ++uids[box];
      m.date = d.date;
      m.flags = d.flags | (d.mine ? model::flag::kSeen : 0);
      // A synthetic message has no raw text to parse, so its envelope is filled from the draft and
      // its body from the number. Its blob is only named here; put_many received the rich messages
      // alone.
      if (p.raw.empty()) {
        m.envelope.from_name = d.from->name;
        m.envelope.from_addr = d.from->addr;
        m.envelope.to_addrs = join_people(d.to);
        m.envelope.cc_addrs = join_people(d.cc);
        m.envelope.subject = d.subject;
        m.envelope.message_id = d.message_id;
        m.envelope.references = d.references;
        if (!d.references.empty()) m.envelope.in_reply_to = {d.references.back()};
        model::BodyInfo body;
        body.blob = blob_name(kFirstBody + i);
        body.text = body_text(kFirstBody + i);
        body.snippet = text::snippet(body.text);
        body.invitations = std::vector<model::Invitation>{};
        m.size = static_cast<uint32_t>(body.text.size() + 200);
        m.body = std::move(body);
      } else {
        // next_blob advances only in this branch, in step with how `rich` was collected. With
        // messages 0 and 2 rich, they take blob names 0 and 1.
        auto [envelope, body] = mime::parse_full(p.raw, blob_names[next_blob++]);
        m.envelope = std::move(envelope);
        m.body = std::move(body);
        m.size = static_cast<uint32_t>(p.raw.size());
      }
      batch.push_back(std::move(m));
    }
    VOREL_TRY(store::messages::insert_messages(conn, batch));
    return {};
  });
  // Checked before returning because `report` is filled in before the write and would claim a
  // created sample even after a failure.
  if (!written) return std::unexpected(written.error());
  return report;
}

}  // namespace vorel::synth
