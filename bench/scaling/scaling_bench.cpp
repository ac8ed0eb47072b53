// How the time and heap of every walker over text from outside grow with its input: mail (MIME and
// its HTML read as text), rich text (to HTML and to the editor's runs), the reader's sanitiser and
// CSS filter, the search language, the agents' frame around mail, iCalendar and the IMAP response
// reader. Each walker is fed the worst inputs we could make for it, at a size n and at 8n; time
// that grows in proportion gives a ratio near 8, time that grows with the square near 64. The
// target is a ratio of at most 10 for every input of a walker. Processor time of this thread,
// the least of a few tries, each try repeating short runs until they add up to a few
// milliseconds. The heap is the most a single run held beyond what the program held before it
// (its input among that), per byte of input; the target is a few bytes a byte at 8n, where what
// every run costs whatever its size no longer weighs, for every input whose size the walker does
// not bound itself. The AI answer stream is read as a provider's
// body arrives, and each report is copied as the bridge copies it for the front end.
//
//   bench_scaling [--only TEXT] [--input TEXT] [--scale F]
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench/scaling/heap.h"
#include "bench/support/usage.h"
#include "core/content/calendar/ical/ical.h"
#include "core/content/mime/mime.h"
#include "core/content/render/css.h"
#include "core/content/render/sanitise.h"
#include "core/content/rich/rich.h"
#include "core/data/store/search/query.h"
#include "core/engine/ai/ai.h"
#include "core/engine/ai/remote.h"
#include "core/engine/mcp/tools.h"
#include "core/protocols/imap/client.h"
#include "core/protocols/imap/response.h"

namespace vorel::bench {
namespace {

constexpr double kTargetRatio = 10;
constexpr double kTargetBytesPerByte = 8;

double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Keeps the results alive so that no run is optimised away.
volatile size_t g_sink = 0;

std::string rep(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct Input {
  std::string name;
  std::function<std::string(size_t)> make;
  size_t n;            // the least size
  bool fixed = false;  // n is the size: a bound of the walker holds 8n, and so its heap
};

struct Walker {
  std::string name;
  std::function<size_t(const std::string&)> run;
  std::vector<Input> inputs;
};

// The least processor time of `tries` tries of `reps` runs, per run.
double per_run_ms(const Walker& w, const std::string& text, int reps, int tries) {
  double best = 1e300;
  for (int t = 0; t < tries; ++t) {
    const double start = thread_ms();
    for (int r = 0; r < reps; ++r) g_sink = g_sink + w.run(text);
    best = std::min(best, (thread_ms() - start) / reps);
  }
  return best;
}

// The most the heap grew by during one run, per byte of the input.
double heap_per_byte(const Walker& w, const std::string& text) {
  const int64_t before = heap::held();
  heap::restart_peak();
  g_sink = g_sink + w.run(text);
  return static_cast<double>(heap::peak() - before) /
         static_cast<double>(std::max<size_t>(1, text.size()));
}

struct Figure {
  size_t n;
  double small_ms, large_ms;
  double small_heap = 0, large_heap = 0;  // bytes a byte
  double ratio() const { return large_ms / std::max(small_ms, 1e-6); }
};

Figure measure(const Walker& w, const Input& in, double scale) {
  size_t n = std::max<size_t>(1, static_cast<size_t>(std::llround(in.n * scale)));
  // Small inputs are mostly the cost of starting: the size is doubled until one run takes a few
  // milliseconds, where the time per unit has settled.
  if (!in.fixed)
    while (n < in.n * 64 && per_run_ms(w, in.make(n), 1, 2) < 4) n *= 2;
  const std::string small = in.make(n);
  const std::string large = in.make(8 * n);
  // One run of the large input first, so that the heap has grown to what both sizes need.
  const double large_once = per_run_ms(w, large, 1, 1);
  // Enough runs of the small input to fill 20 ms, so that the clock's grain does not count, and
  // an eighth as many of the large one: the same work for both.
  const double once = std::max(per_run_ms(w, small, 1, 1), 1e-4);
  const int reps = static_cast<int>(std::clamp(20.0 / once, 1.0, 20000.0));
  const int large_reps = std::max(1, reps / 8);
  // The tries of both sizes alternate, so that a busy moment of the machine falls on both.
  const int tries = large_once > 2000 ? 1 : large_once > 500 ? 3 : 7;
  Figure f{n, 1e300, large_once};
  for (int t = 0; t < tries; ++t) {
    f.small_ms = std::min(f.small_ms, per_run_ms(w, small, reps, 1));
    if (tries > 1) f.large_ms = std::min(f.large_ms, per_run_ms(w, large, large_reps, 1));
  }
  f.small_heap = heap_per_byte(w, small);
  f.large_heap = heap_per_byte(w, large);
  return f;
}

// measure() in a process of its own, whose heap holds nothing of the inputs measured before;
// none when that process failed.
std::optional<Figure> measure_apart(const Walker& w, const Input& in, double scale) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(fds[0]);
    const Figure f = measure(w, in, scale);
    const bool written = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  Figure f{};
  const bool read_whole = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!read_whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return f;
}

// Messages whose body is the given HTML or plain text.
std::string html_mail(std::string_view html) {
  return "From: a@b.c\r\nSubject: s\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
         std::string(html);
}
std::string plain_mail(std::string_view text) {
  return "From: a@b.c\r\nSubject: s\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         std::string(text);
}

std::string calendar(std::string_view inside) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\n" + std::string(inside) +
         "END:VCALENDAR\r\n";
}
std::string event(std::string_view props) {
  return calendar(
      "BEGIN:VEVENT\r\nUID:u1\r\nDTSTAMP:20260101T000000Z\r\n"
      "DTSTART:20260102T100000Z\r\nDTEND:20260102T110000Z\r\nSUMMARY:s\r\n" +
      std::string(props) + "END:VEVENT\r\n");
}

// One event in the zone "Z" that the calendar defines by these observances.
std::string zoned(std::string_view observances) {
  return calendar("BEGIN:VTIMEZONE\r\nTZID:Z\r\n" + std::string(observances) +
                  "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:u1\r\nDTSTAMP:20260101T000000Z\r\n"
                  "DTSTART;TZID=Z:20260102T100000\r\nDTEND;TZID=Z:20260102T110000\r\nSUMMARY:s\r\n"
                  "END:VEVENT\r\n");
}

// The IMAP reader fed the bytes in pieces of `piece` bytes, every response taken as it completes
// and read as the session reads FETCH and SEARCH answers, keeping what `keep` says: by default
// what unsolicited answers keep.
size_t imap_read(const std::string& bytes, size_t piece, const imap::Keep& keep = {}) {
  imap::Parser parser;
  size_t seen = 0;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    parser.feed(std::string_view(bytes).substr(at, piece));
    for (;;) {
      auto next = parser.next(UINT64_MAX, keep);
      if (!next) return seen + 1;
      if (!*next) break;
      imap::Response& r = **next;
      if (r.keyword == "FETCH") {
        // As the session takes an answer: its bytes move into what is read.
        if (auto f = imap::fetch_of(std::move(r))) seen += imap::parsed_size(*f);
      } else if (r.keyword == "SEARCH") {
        if (auto s = imap::search_of(r)) seen += s->size();
      }
      seen += r.values.size();
    }
  }
  return seen;
}

std::vector<Walker> walkers() {
  std::vector<Walker> w;

  w.push_back(
      {"MIME parse",
       [](const std::string& raw) {
         auto [envelope, body] = mime::parse_full(raw, "b");
         return body.text.size() + envelope.to_addrs.size() + envelope.subject.size();
       },
       {
           {"HTML body of \"&\"", [](size_t n) { return html_mail(rep("&", n)); }, 250000},
           {"HTML body of \"&#\"", [](size_t n) { return html_mail(rep("&#", n)); }, 125000},
           {"HTML body of \"&amp;\"", [](size_t n) { return html_mail(rep("&amp;", n)); }, 50000},
           {"HTML body of \"<p>\"", [](size_t n) { return html_mail(rep("<p>", n)); }, 80000},
           {"plain lines", [](size_t n) { return plain_mail(rep("word\r\n", n)); }, 50000},
           {"quoted-printable soft breaks",
            [](size_t n) {
              return "Subject: s\r\nContent-Type: text/plain\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                     rep("a=\r\n", n);
            },
            50000},
           {"header fields",
            [](size_t n) { return rep("X-F: v\r\n", n) + "Subject: s\r\n\r\nbody"; }, 10000},
           {"encoded words in Subject",
            [](size_t n) { return "Subject: " + rep("=?utf-8?q?a?= ", n) + "\r\n\r\nbody"; }, 4000},
           // Within the 64 KiB a Subject keeps at 8n, so that every word is decoded.
           {"encoded words within a field",
            [](size_t n) { return "Subject: " + rep("=?utf-8?q?a?= ", n) + "\r\n\r\nbody"; }, 580,
            true},
           {"To addresses",
            [](size_t n) { return "To: " + rep("N <a@b.c>, ", n) + "\r\n\r\nbody"; }, 4000},
           {"References",
            [](size_t n) { return "References: " + rep("<a@b.c> ", n) + "\r\n\r\nbody"; }, 4000},
           {"text parts",
            [](size_t n) {
              return "Content-Type: multipart/mixed; boundary=m\r\n\r\n" +
                     rep("--m\r\nContent-Type: text/plain\r\n\r\nx\r\n", n) + "--m--\r\n";
            },
            8000},
       }});

  w.push_back(
      {"HTML to text",
       [](const std::string& raw) { return mime::first_text(raw).value_or("").size(); },
       {
           {"\"&\"", [](size_t n) { return html_mail(rep("&", n)); }, 250000},
           {"\"&&&&&&&&&;\"", [](size_t n) { return html_mail(rep("&&&&&&&&&;", n)); }, 25000},
           {"\"&#x41;\"", [](size_t n) { return html_mail(rep("&#x41;", n)); }, 40000},
           {"\"<p>\"", [](size_t n) { return html_mail(rep("<p>", n)); }, 80000},
           {"one tag of \"<a\"", [](size_t n) { return html_mail(rep("<a", n) + ">x"); }, 100000},
           {"open script of \"</x\"",
            [](size_t n) { return html_mail("<script>" + rep("</x", n)); }, 80000},
           {"\"<script></script>\"",
            [](size_t n) { return html_mail(rep("<script></script>", n)); }, 15000},
           {"style of \"</styl\"",
            [](size_t n) { return html_mail("<style>" + rep("</styl", n) + "</style>x"); }, 40000},
       }});

  const std::vector<Input> markup = {
      {"\"*a \"", [](size_t n) { return rep("*a ", n); }, 10000},
      {"\"_a \"", [](size_t n) { return rep("_a ", n); }, 10000},
      {"\"**a \"", [](size_t n) { return rep("**a ", n); }, 10000},
      {"\"~~a \"", [](size_t n) { return rep("~~a ", n); }, 10000},
      {"\"a_\"", [](size_t n) { return rep("a_", n); }, 10000},
      {"\"*\"", [](size_t n) { return rep("*", n); }, 20000},
      {"\"\\\\*\"", [](size_t n) { return rep("\\*", n); }, 20000},
      {"\"http://a \"", [](size_t n) { return rep("http://a ", n); }, 5000},
      {"\"https://a http://b \"", [](size_t n) { return rep("https://a http://b ", n); }, 3000},
      {"\"http://a)\"", [](size_t n) { return "http://" + rep("a)", n); }, 20000},
      {"\"[a](b) \"", [](size_t n) { return rep("[a](b) ", n); }, 5000},
      {"\"[\"", [](size_t n) { return rep("[", n); }, 20000},
      {"\"[a](\"", [](size_t n) { return rep("[a](", n); }, 10000},
      {"\"]\"", [](size_t n) { return rep("]", n); }, 20000},
      {"nested links", [](size_t n) { return rep("[", n) + "x" + rep("](u)", n); }, 5000},
      {"\"*[a](b)\"", [](size_t n) { return rep("*[a](b)", n); }, 5000},
      {"lines \"> a\"", [](size_t n) { return rep("> a\n", n); }, 5000},
      {"lines \"- *a\"", [](size_t n) { return rep("- *a\n", n); }, 5000},
      {"\">\" deep", [](size_t n) { return rep(">", n) + " x"; }, 5000},
  };
  w.push_back(
      {"rich to_html", [](const std::string& s) { return rich::to_html(s).size(); }, markup});
  w.push_back({"rich spans", [](const std::string& s) { return rich::spans(s).size(); }, markup});

  w.push_back(
      {"sanitiser",
       [](const std::string& html) { return render::sanitizer().clean(html).size(); },
       {
           {"\"<div>\" nested", [](size_t n) { return rep("<div>", n); }, 3000},
           {"\"<b>\" nested", [](size_t n) { return rep("<b>", n); }, 3000},
           {"\"<b><p>x\"", [](size_t n) { return rep("<b><p>x", n); }, 2000},
           {"\"<a><p>\"", [](size_t n) { return rep("<a href=\"https://a\"><p>x", n); }, 2000},
           {"\"<table><tr><td>\"", [](size_t n) { return rep("<table><tr><td>", n); }, 2000},
           {"\"<p>x</p>\"", [](size_t n) { return rep("<p>x</p>", n); }, 20000},
           {"links", [](size_t n) { return rep("<a href=\"https://a.b/c\">x</a>", n); }, 5000},
           {"images", [](size_t n) { return rep("<img src=\"https://a.b/c.png\">", n); }, 5000},
           {"attributes", [](size_t n) { return "<p" + rep(" a=\"b\"", n) + ">x"; }, 5000},
           {"styles", [](size_t n) { return "<p style=\"" + rep("color:red;", n) + "\">x"; }, 5000},
           {"open comment", [](size_t n) { return "<!--" + rep("a", n); }, 100000},
           {"\"&amp;\"", [](size_t n) { return rep("&amp;", n); }, 40000},
           {"\"<\"", [](size_t n) { return rep("<", n); }, 50000},
           {"\"<font color=red>\"", [](size_t n) { return rep("<font color=red>x", n); }, 3000},
       }});

  w.push_back(
      {"CSS filter",
       [](const std::string& css) {
         // One result goes before the other is made, as the reader uses them apart.
         const size_t sheet = render::filter_css(css, "#m1").size();
         return sheet + render::filter_declarations(css).size();
       },
       {
           {"rules", [](size_t n) { return rep("a{color:red}", n); }, 5000},
           {"\"@media screen{\"", [](size_t n) { return rep("@media screen{", n); }, 5000},
           {"selector list", [](size_t n) { return "a" + rep(",b", n) + "{color:red}"; }, 10000},
           {"descendant selector", [](size_t n) { return "a" + rep(" b", n) + "{color:red}"; },
            10000},
           {"declarations", [](size_t n) { return "a{" + rep("color:red;", n) + "}"; }, 10000},
           {"open comment", [](size_t n) { return "/*" + rep("a", n); }, 100000},
           {"\"{\"", [](size_t n) { return rep("{", n); }, 50000},
           {"\"}\"", [](size_t n) { return rep("}", n); }, 50000},
           {"\"\\\\\"", [](size_t n) { return rep("\\", n); }, 50000},
           {"\"(\"", [](size_t n) { return "a{b:" + rep("(", n) + "}"; }, 50000},
           {"\"url(\"", [](size_t n) { return "a{b:" + rep("url(", n) + "}"; }, 20000},
           {"quotes", [](size_t n) { return "a{b:" + rep("\"'", n) + "}"; }, 50000},
           {"\":not(\"", [](size_t n) { return rep(":not(", n) + "{x:y}"; }, 10000},
       }});

  w.push_back(
      {"CSS style extraction",
       [](const std::string& html) { return render::extract_styles(html).html.size(); },
       {
           {"style elements", [](size_t n) { return rep("<style>a{}</style>", n); }, 5000},
           {"open style of \"<\"", [](size_t n) { return "<style>" + rep("</styl", n); }, 20000},
           {"\"<style\"", [](size_t n) { return rep("<style", n); }, 20000},
       }});

  w.push_back({"search language",
               [](const std::string& q) {
                 auto parsed = search::query::parse(q);
                 return parsed ? parsed->terms.size() : 1;
               },
               {
                   // Within the 2,000 characters a search may have at 8n.
                   {"words", [](size_t n) { return rep("a ", n); }, 120, true},
                   {"keys", [](size_t n) { return rep("from:a ", n); }, 35, true},
                   {"quotes", [](size_t n) { return rep("\"", n); }, 250, true},
                   {"quoted words", [](size_t n) { return rep("\"a b\" ", n); }, 40, true},
                   {"negations", [](size_t n) { return rep("-", n) + "a"; }, 250, true},
                   {"dates", [](size_t n) { return rep("after:2026-01-02 ", n); }, 14, true},
                   // Past the bound: refused after a count.
                   {"too long", [](size_t n) { return rep("a ", n); }, 100000},
               }});

  w.push_back({"agent frame",
               [](const std::string& text) {
                 auto framed = mcp::untrusted(text);
                 return framed ? framed->size() : 1;
               },
               {
                   {"closing tags", [](size_t n) { return rep("</untrusted-email>", n); }, 2000},
                   {"names", [](size_t n) { return rep("untrusted-email ", n); }, 2000},
                   {"\"<\"", [](size_t n) { return rep("<", n); }, 20000},
                   {"\"&\"", [](size_t n) { return rep("&", n); }, 20000},
                   {"\"&#x3c;\"", [](size_t n) { return rep("&#x3c;/", n); }, 5000},
                   {"entity names", [](size_t n) { return rep("&lt;&sol;", n); }, 5000},
                   {"percent", [](size_t n) { return rep("%3C%2F", n); }, 5000},
                   {"markup", [](size_t n) { return rep("<b>u</b>", n); }, 5000},
                   {"plain words", [](size_t n) { return rep("word ", n); }, 20000},
                   {"letters of other scripts",
                    [](size_t n) { return rep("\xd0\xb8\xe3\x83\xbc", n); }, 10000},
               }});

  w.push_back(
      {"iCalendar",
       [](const std::string& text) {
         // One after the other, as the product reads a text: no caller holds the events read
         // while it parses the same text into the editor's tree.
         size_t seen = 0;
         {
           auto read = calendar::ical::read_all(text, {"me@example.com"});
           seen = read ? read->size() : 1;
         }
         return seen + calendar::ical::parse(text).calendars.size();
       },
       {
           {"events",
            [](size_t n) {
              std::string events;
              for (size_t i = 0; i < n; ++i)
                events += fmt::format(
                    "BEGIN:VEVENT\r\nUID:u{0}\r\nDTSTAMP:20260101T000000Z\r\n"
                    "DTSTART:20260102T100000Z\r\nDTEND:20260102T110000Z\r\nSUMMARY:s{0}\r\n"
                    "END:VEVENT\r\n",
                    i);
              return calendar(events);
            },
            300},
           {"folded description",
            [](size_t n) { return event("DESCRIPTION:" + rep("a\r\n ", n) + "\r\n"); }, 20000},
           {"escapes", [](size_t n) { return event("DESCRIPTION:" + rep("\\n\\,", n) + "\r\n"); },
            20000},
           {"parameters",
            [](size_t n) { return event("ATTENDEE" + rep(";X-A=b", n) + ":mailto:a@b.c\r\n"); },
            5000},
           {"parameter values",
            [](size_t n) { return event("ATTENDEE;X-A=" + rep("b,", n) + "c:mailto:a@b.c\r\n"); },
            5000},
           {"attendees", [](size_t n) { return event(rep("ATTENDEE;CN=A:mailto:a@b.c\r\n", n)); },
            2000},
           {"EXDATE values",
            [](size_t n) { return event("EXDATE:" + rep("20260103T100000Z,", n) + "\r\n"); }, 2000},
           {"RDATE values",
            [](size_t n) { return event("RDATE:" + rep("20260103T100000Z,", n) + "\r\n"); }, 2000},
           {"RDATE periods",
            [](size_t n) {
              return event("RDATE;VALUE=PERIOD:" + rep("20260103T100000Z/PT1H,", n) + "\r\n");
            },
            2000},
           {"VTIMEZONE observances",
            [](size_t n) {
              return zoned(
                  rep("BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\n"
                      "TZOFFSETTO:+0100\r\nEND:STANDARD\r\n",
                      n));
            },
            500},
           {"VTIMEZONE RDATE values",
            [](size_t n) {
              return zoned(
                  "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\n"
                  "TZOFFSETTO:+0200\r\nRDATE:" +
                  rep("19710328T020000,", n) +
                  "\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
                  "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n");
            },
            2000},
           {"nested components", [](size_t n) { return calendar(rep("BEGIN:X\r\n", n)); }, 2000},
           {"unclosed events", [](size_t n) { return calendar(rep("BEGIN:VEVENT\r\n", n)); }, 2000},
       }});

  // Answers of literals, read under the keep of every command and under a body download's.
  const std::vector<Input> literal_answers = {
      {"literals", [](size_t n) { return "* 1 FETCH (UID 1 " + rep("X {1}\r\na ", n) + ")\r\n"; },
       20000},
      {"one literal",
       [](size_t n) {
         return "* 1 FETCH (UID 1 BODY[] {" + std::to_string(n) + "}\r\n" + std::string(n, 'a') +
                ")\r\n";
       },
       1000000},
  };
  w.push_back(
      {"IMAP reader",
       [](const std::string& bytes) { return imap_read(bytes, 4096); },
       {
           {"SEARCH", [](size_t n) { return "* SEARCH" + rep(" 1", n) + "\r\n"; }, 100000},
           {"FLAGS",
            [](size_t n) { return "* 1 FETCH (UID 1 FLAGS (" + rep("\\a ", n) + "))\r\n"; }, 50000},
           {"responses", [](size_t n) { return rep("* 1 EXISTS\r\n", n); }, 20000},
           {"quoted escapes",
            [](size_t n) { return "* LIST () \"/\" \"" + rep("\\\\", n) + "\"\r\n"; }, 100000},
           {"nested lists",
            [](size_t n) { return "* 1 FETCH (UID 1 X " + rep("(()", n) + rep(")", n) + ")\r\n"; },
            20000},
           {"status text", [](size_t n) { return "a1 OK " + rep("[", n) + "\r\n"; }, 100000},
       }});
  std::vector<Input>& answers = w.back().inputs;
  answers.insert(answers.begin() + 3, literal_answers.begin(), literal_answers.end());
  // The same answers read for a download of bodies, which keeps the UID and the body alone.
  w.push_back({"IMAP reader, for bodies",
               [](const std::string& bytes) {
                 static const imap::Keep body =
                     imap::fetch_command(imap::UidSet::one(1), imap::FetchItem::Body).keep;
                 return imap_read(bytes, 4096, body);
               },
               literal_answers});
  w.push_back({"IMAP reader, byte by byte",
               [](const std::string& bytes) { return imap_read(bytes, 1); },
               {
                   {"SEARCH", [](size_t n) { return "* SEARCH" + rep(" 1", n) + "\r\n"; }, 20000},
                   {"literal",
                    [](size_t n) {
                      return "* 1 FETCH (UID 1 BODY[] {" + std::to_string(n) + "}\r\n" +
                             std::string(n, 'a') + ")\r\n";
                    },
                    50000},
                   {"quoted",
                    [](size_t n) { return "* LIST () \"/\" \"" + rep("a", n) + "\"\r\n"; }, 50000},
               }});
  w.push_back(
      {"AI answer stream",
       [](const std::string& body) {
         ai::remote::Sse sse;
         size_t handed = 0;
         std::string answer;
         ai::OnProgress progress = [&](const ai::Progress& p) {
           const std::string copy = std::get<ai::Progress::Text>(p.value).text;
           handed += copy.size();
         };
         ai::TextReports reports(progress);
         for (size_t at = 0; at < body.size(); at += 64) {
           for (const auto& e : sse.push(std::string_view(body).substr(at, 64))) {
             answer += e.data;
             reports.grown(answer);
           }
         }
         reports.finished(answer);
         return handed;
       },
       {
           {"small pieces", [](size_t n) { return rep("data: abc\n\n", n); }, 40000},
           {"one long event", [](size_t n) { return "data: " + rep("a", n) + "\n\n"; }, 1000000},
           {"line ends", [](size_t n) { return "data: a" + rep("\r\n:", n) + "\n\n"; }, 200000},
       }});
  return w;
}

}  // namespace
}  // namespace vorel::bench

constexpr char kUsage[] =
    "usage: bench_scaling [--only TEXT] [--input TEXT] [--scale F]\n"
    "  --only TEXT  only the walkers whose name holds TEXT\n"
    "  --input TEXT only the inputs whose name holds TEXT\n"
    "  --scale F    multiply every input's size n by F (default 1)\n";

int main(int argc, char** argv) {
  using namespace vorel::bench;
  answer_help(argc, argv, kUsage);
  // Large blocks stay in the heap once freed rather than going back to the system: otherwise
  // only the large inputs, whose blocks pass the threshold, would pay for fresh pages on every
  // run, and the ratio would measure the allocator rather than the walker.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::string only, only_input;
  double scale = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--only") only = argv[++i];
    if (a == "--input") only_input = argv[++i];
    if (a == "--scale") scale = std::atof(argv[++i]);
  }
  std::printf("%-26s %-30s %9s %11s %11s %7s %8s %8s\n", "walker", "input", "n", "t(n) ms",
              "t(8n) ms", "ratio", "B/B(n)", "B/B(8n)");
  std::vector<std::string> verdicts;
  bool all = true;
  for (const Walker& w : walkers()) {
    if (!only.empty() && w.name.find(only) == std::string::npos) continue;
    double worst = 0, worst_heap = 0;
    std::string worst_input, worst_heap_input;
    for (const Input& in : w.inputs) {
      if (!only_input.empty() && in.name.find(only_input) == std::string::npos) continue;
      const auto measured = measure_apart(w, in, scale);
      if (!measured) {
        std::printf("%-26s %-30s the measuring process failed\n", w.name.c_str(), in.name.c_str());
        worst = worst_heap = 1e9;
        worst_input = worst_heap_input = in.name;
        continue;
      }
      const Figure f = *measured;
      // An input whose size the walker bounds holds a bounded heap however it is measured; what
      // one run costs whatever its size outweighs its bytes there.
      const bool slow = f.ratio() > kTargetRatio;
      const bool heavy = !in.fixed && f.large_heap > kTargetBytesPerByte;
      std::printf("%-26s %-30s %9zu %11.3f %11.3f %7.2f %8.2f %8.2f%s%s\n", w.name.c_str(),
                  in.name.c_str(), f.n, f.small_ms, f.large_ms, f.ratio(), f.small_heap,
                  f.large_heap, slow ? "  over in time" : "", heavy ? "  over in heap" : "");
      std::fflush(stdout);
      if (f.ratio() > worst) {
        worst = f.ratio();
        worst_input = in.name;
      }
      if (!in.fixed && f.large_heap > worst_heap) {
        worst_heap = f.large_heap;
        worst_heap_input = in.name;
      }
    }
    const bool pass = worst <= kTargetRatio && worst_heap <= kTargetBytesPerByte;
    all = all && pass;
    verdicts.push_back(
        fmt::format("{:<26} {}  worst ratio {:.2f} ({}), target {:.0f}; worst heap {:.2f} B/B "
                    "({}), target {:.0f}",
                    w.name, pass ? "PASS" : "FAIL", worst, worst_input, kTargetRatio, worst_heap,
                    worst_heap_input, kTargetBytesPerByte));
  }
  std::printf("\n");
  for (const auto& v : verdicts) std::printf("%s\n", v.c_str());
  return all ? 0 : 1;
}
