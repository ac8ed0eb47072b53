// The reader's links: what the app's own link schemes name, and what a click on one does.
#include "app/views/reader/reader_schemes.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "app/views/kit/qt_text.h"

namespace vorel::views {

namespace {

// Turns the addresses inside a thread document into typed values and decides what a click on one
// does. A parser answers nullopt when an address lacks the parts it needs. ConversationLinks::of
// collects the messages, attachments and card links that the thread's HTML shows, and
// LinkActions::activate acts on a clicked attachment or rsvp address only when that collection
// names it. Web and mail addresses go through confirmOpen and open only once agreed to. So `shown`
// has to hold the displayed conversation's links before a click arrives.
constexpr std::string_view kCid = "cid:";
constexpr std::string_view kRemote = "x-remote:";
constexpr std::string_view kAttachment = "x-attachment:";
constexpr std::string_view kRsvp = "x-rsvp:";

// Empty pieces are dropped, so "7//2" gives "7" and "2" just as "7/2" does. The pieces are views
// into the caller's text and must not outlive it.
std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const auto piece = path.substr(0, slash);
    if (!piece.empty()) out.push_back(piece);
    // Leave before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last piece forever.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte gives the sequence length, and each byte after it must have the form 10xxxxxx. A
// stray continuation byte or 0xff gets length 0 and fails, as does a sequence cut off by the end
// of the text.
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

// Percent-decoded text, or the text as written when an escape is broken or the bytes are no
// UTF-8.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two digits after the percent sign. One broken escape returns the whole text
    // as written, so "abc%zz" stays as it is and no half-decoded text comes out.
    if (i + 2 >= text.size()) return std::string(text);
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::string(text);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return validUtf8(out) ? out : std::string(text);
}

}  // namespace

// The whole text must be a number that fits: "7x" stops before the end and an overflow sets the
// error, and both give nullopt. from_chars takes a minus sign but no plus, so one leading plus is
// removed first and "+12" reads as 12.
std::optional<int64_t> decimalId(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Like decimalId, but a digit must come first, so "-1" is refused. 4294967296 is one past the
// largest uint32_t and is refused as well.
std::optional<uint32_t> decimalIndex(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// "x-attachment:7/2" names attachment 2 of message 7. "x-attachment:7/all" leaves the index empty,
// which stands for saving all of them, so callers must test the index before using it.
std::optional<AttachmentLink> attachmentLink(std::string_view url) {
  if (!url.starts_with(kAttachment)) return std::nullopt;
  const auto parts = pieces(url.substr(kAttachment.size()));
  if (parts.size() != 2) return std::nullopt;
  const auto message = decimalId(parts[0]);
  if (!message) return std::nullopt;
  if (parts[1] == "all") return AttachmentLink{*message, std::nullopt};
  const auto index = decimalIndex(parts[1]);
  if (!index) return std::nullopt;
  return AttachmentLink{*message, *index};
}

// The action is copied as written and not compared with a list of known actions; whether it counts
// is decided by ConversationLinks::names.
std::optional<RsvpLink> rsvpLink(std::string_view url) {
  if (!url.starts_with(kRsvp)) return std::nullopt;
  const auto parts = pieces(url.substr(kRsvp.size()));
  if (parts.size() != 2) return std::nullopt;
  const auto message = decimalId(parts[0]);
  if (!message) return std::nullopt;
  return RsvpLink{*message, std::string(parts[1])};
}

// Only the first slash separates, so a content id may contain slashes itself: "cid:12/a/b" gives
// message 12 and "a/b". Decoding comes after the split, so an encoded slash can't move the
// boundary.
std::optional<InlinePartRef> inlinePartRef(std::string_view url) {
  if (!url.starts_with(kCid)) return std::nullopt;
  const auto rest = url.substr(kCid.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto message = decimalId(rest.substr(0, slash));
  if (!message) return std::nullopt;
  return InlinePartRef{*message, percentDecoded(rest.substr(slash + 1))};
}

// Two 64-bit words from the system's generator, each padded to 16 hex digits, make a token of 32
// characters; the 33rd place in the buffer is for the terminating zero.
std::string newLoadToken() {
  quint64 words[2];
  QRandomGenerator::system()->fillRange(words);
  char hex[33];
  std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(words[0]),
                static_cast<unsigned long long>(words[1]));
  return hex;
}

std::optional<QUrl> remoteTarget(std::string_view url, std::string_view load) {
  if (load.empty() || !url.starts_with(kRemote)) return std::nullopt;
  url.remove_prefix(kRemote.size());
  // The slash right after the token makes the match exact: for load "t1", "t1x/…" is refused
  // although it starts with "t1".
  if (!url.starts_with(load) || url.substr(load.size(), 1) != "/") return std::nullopt;
  const QUrl real(QString::fromUtf8(url.substr(load.size() + 1)), QUrl::StrictMode);
  if (!real.isValid() || real.host().isEmpty()) return std::nullopt;
  const QString scheme = real.scheme().toLower();
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return real;
}

std::optional<MeetingLink> meetingLink(const QUrl& url) {
  const QUrlQuery query(url);
  MeetingLink link{query.queryItemValue("url", QUrl::FullyDecoded).toStdString(), std::nullopt};
  if (const QString app = query.queryItemValue("app", QUrl::FullyDecoded); !app.isEmpty()) {
    link.app = app.toStdString();
  }
  // A missing query item reads as an empty string. Either address alone is enough for a link, so
  // `web` may be empty when `app` is set.
  if (link.web.empty() && !link.app) return std::nullopt;
  return link;
}

std::set<int64_t> ConversationLinks::messagesIn(std::string_view html) {
  std::set<int64_t> messages;
  // The core writes each message body as <div class="vorel-body…" id="m<id>">.
  constexpr std::string_view kBody = R"(class="vorel-body)";
  for (size_t at = html.find(kBody); at != std::string_view::npos;
       at = html.find(kBody, at + kBody.size())) {
    const size_t close = html.find('>', at);
    const size_t id = html.find(R"(" id="m)", at);
    // The id has to stand in the same tag as the class. One found past the closing bracket belongs
    // to a later element and must not be credited to this one.
    if (close == std::string_view::npos || id == std::string_view::npos || id > close) continue;
    // Seven characters are skipped, the length of `" id="m`, so that id="m8" leaves just "8" for
    // decimalId.
    const size_t start = id + 7;
    const size_t end = html.find('"', start);
    if (end > close) continue;
    if (auto message = decimalId(html.substr(start, end - start))) messages.insert(*message);
  }
  return messages;
}

ConversationLinks ConversationLinks::of(const client::ThreadView& thread) {
  ConversationLinks links;
  const std::string_view html = thread.html;
  // The messages come first because the links collected below are kept only when their message is
  // in this set.
  links.messages = messagesIn(html);
  // …and each listed attachment as <a class="vorel-file" href="x-attachment:<id>/<index>">, the
  // save-all link as <a class="vorel-save-all" href="x-attachment:<id>/all">.
  for (const std::string_view opening : {std::string_view(R"(<a class="vorel-file" href=")"),
                                         std::string_view(R"(<a class="vorel-save-all" href=")")}) {
    for (size_t at = html.find(opening); at != std::string_view::npos;
         at = html.find(opening, at + opening.size())) {
      const size_t start = at + opening.size();
      const size_t end = html.find('"', start);
      // With no quote left after this point, no later match could be closed either, so the search
      // ends.
      if (end == std::string_view::npos) break;
      const auto link = attachmentLink(html.substr(start, end - start));
      if (!link || !links.messages.contains(link->message)) continue;
      if (link->index) {
        links.attachments.insert({link->message, *link->index});
      } else {
        links.saveAll.insert(link->message);
      }
    }
  }
  // The cards' own links, as the core writes them: <a class="vorel-…" href="x-rsvp:<id>/<action>">.
  constexpr std::string_view kCardLink = R"(href="x-rsvp:)";
  for (size_t at = html.find(kCardLink); at != std::string_view::npos;
       at = html.find(kCardLink, at + kCardLink.size())) {
    // Six characters skip `href="`, which puts the start at the scheme that rsvpLink expects.
    const size_t start = at + 6;
    const size_t end = html.find('"', start);
    if (end == std::string_view::npos) break;
    const auto link = rsvpLink(html.substr(start, end - start));
    if (link && links.messages.contains(link->message))
      links.cardLinks.insert({link->message, link->action});
  }
  for (const auto& invitation : thread.invitations) links.invitations.insert(invitation.messageId);
  for (const auto& proposal : thread.proposals) links.invitations.insert(proposal.messageId);
  return links;
}

// Save-all is looked up separately from the single attachments: a message with listed files but no
// save-all link does not name "all".
bool ConversationLinks::names(const AttachmentLink& link) const {
  if (!messages.contains(link.message)) return false;
  if (!link.index) return saveAll.contains(link.message);
  return attachments.contains({link.message, *link.index});
}

// Each app scheme returns from its own branch, whether or not it acted, so such an address never
// reaches the confirmation. A scheme that isn't listed here, such as javascript or file, does
// nothing. Callbacks may be left unset; the click is then ignored.
void LinkActions::activate(const QUrl& url) const {
  const std::string address = urlText(url);
  const QString scheme = url.scheme().toLower();
  if (scheme == "x-attachment") {
    const auto link = attachmentLink(address);
    if (!link || !shown.names(*link)) return;
    if (!link->index) {
      if (onSaveAll) onSaveAll(link->message);
    } else if (onAttachment) {
      onAttachment(link->message, *link->index);
    }
    return;
  }
  if (scheme == "x-rsvp") {
    const auto link = rsvpLink(address);
    if (link && shown.names(*link) && onRsvp) onRsvp(link->message, link->action);
    return;
  }
  if (scheme == "x-join") {
    if (const auto link = meetingLink(url); link && join) join(*link);
    return;
  }
  if (scheme == "http" || scheme == "https" || scheme == "mailto") confirmOpen(url);
}

// Checks the scheme itself, so the rule holds for callers that don't come through activate.
// `confirm` and `open`, when set, replace the message box and the desktop's own opener.
void LinkActions::confirmOpen(const QUrl& url) const {
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https" && scheme != "mailto")) return;
  bool yes = false;
  if (confirm) {
    yes = confirm(url);
  } else {
    QMessageBox box;
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle("Vorel");
    box.setText("Open this link?");
    box.setInformativeText(url.toString(QUrl::FullyEncoded));
    auto* openButton = box.addButton("Open", QMessageBox::AcceptRole);
    box.addButton("Cancel", QMessageBox::RejectRole);
    box.setDefaultButton(openButton);
    box.exec();
    // Only the Open button counts as agreement; Cancel, or dismissing the box, leaves the link
    // unopened.
    yes = box.clickedButton() == openButton;
  }
  if (!yes) return;
  if (open) {
    open(url);
  } else {
    QDesktopServices::openUrl(url);
  }
}

}  // namespace vorel::views
