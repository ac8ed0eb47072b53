// The thread document: each message's body sanitised and scoped, its header line, badge, cards
// and attachment list, all inside one page with a policy that loads nothing by itself.
#include "core/content/render/render.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "core/base/text/unicode.h"
#include "core/content/file_icon/file_icon.h"
#include "core/content/render/css.h"
#include "core/content/render/dark.h"
#include "core/content/render/escape.h"
#include "core/content/render/invitation.h"
#include "core/content/render/sanitise.h"

namespace vorel::render {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSealIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" viewBox="0 0 16 16" )"
    R"(aria-hidden="true" fill="none" stroke="currentColor">)"
    R"(<path d="M8 1.5L10 3.2 12.6 3.4 12.8 6 14.5 8 12.8 10 12.6 12.6 10 12.8 8 14.5 6 12.8 )"
    R"(3.4 12.6 3.2 10 1.5 8 3.2 6 3.4 3.4 6 3.2Z" stroke-width="1.3" stroke-linejoin="round"/>)"
    R"(<path d="M5.6 8.1l1.7 1.7 3.2-3.5" stroke-width="1.4" stroke-linecap="round" )"
    R"(stroke-linejoin="round"/></svg>)";

constexpr std::string_view kClipIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="11" height="11" viewBox="0 0 16 16" )"
    R"(aria-hidden="true" fill="none" stroke="currentColor">)"
    R"(<path d="M13 7.2 8 12.2a3.3 3.3 0 0 1-4.7-4.7l5.3-5.3a2.2 2.2 0 0 1 3.1 3.1L6.4 10.6a1.1 )"
    R"(1.1 0 0 1-1.6-1.6l4.6-4.6" stroke-width="1.4" stroke-linecap="round"/></svg>)";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

uint32_t count_of(std::string_view text, std::string_view needle) {
  uint32_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Where an address starting with "cid:" (any case) begins at text[at], after blanks and, when
// `quoted`, quotes; npos when none does.
std::size_t cid_at(std::string_view text, std::size_t at, std::size_t end, bool quoted) {
  while (at < end) {
    if (is_blank(text[at]) || (quoted && (text[at] == '\'' || text[at] == '"'))) {
      ++at;
    } else if (quoted && text.substr(at, 6) == "&quot;") {
      at += 6;
    } else {
      break;
    }
  }
  if (at + 4 > end || !text::ascii_iequals(text.substr(at, 4), "cid:")) return std::string::npos;
  return at;
}

// Inline images address this message's parts: every "cid:" address (the scheme in any case) in an
// image source, in a CSS url() of a style attribute or, for `css`, in a style sheet becomes
// "cid:{message id}/" followed by the content id as written.
std::string address_inline_parts(std::string_view text, model::MessageId id, bool css) {
  std::string low = text::ascii_lower(text);
  std::vector<std::size_t> found;
  auto urls = [&](std::size_t from, std::size_t end) {
    for (std::size_t at = low.find("url(", from); at != std::string::npos && at < end;
         at = low.find("url(", at + 4))
      if (std::size_t cid = cid_at(text, at + 4, end, true); cid != std::string::npos)
        found.push_back(cid);
  };
  if (css) {
    urls(0, text.size());
  } else {
    // The serialiser writes every attribute value in double quotes and never a double quote
    // inside one, so these texts only ever start attributes.
    for (std::size_t at = low.find(R"(src=")"); at != std::string::npos;
         at = low.find(R"(src=")", at + 5))
      if (std::size_t cid = cid_at(text, at + 5, text.size(), false); cid != std::string::npos)
        found.push_back(cid);
    for (std::size_t at = low.find(R"( style=")"); at != std::string::npos;
         at = low.find(R"( style=")", at + 8)) {
      std::size_t end = std::min(text.find('"', at + 8), text.size());
      urls(at + 8, end);
    }
    std::sort(found.begin(), found.end());
  }
  std::string out;
  out.reserve(text.size() + found.size() * 24);
  std::size_t copied = 0;
  for (std::size_t cid : found) {
    out.append(text.substr(copied, cid - copied));
    fmt::format_to(std::back_inserter(out), "cid:{}/", id.value);
    copied = cid + 4;
  }
  out.append(text.substr(copied));
  return out;
}

// A message body as the thread shows it: sanitised, without its style elements, whose scoped
// CSS comes apart; inline images in both address this message's parts.
struct Shown {
  std::string body;
  std::string css;
};

Shown shown_body(const Sanitizer& sanitizer, std::string_view raw, model::MessageId id) {
  Body body = message_body(raw);
  if (body.from_text) return {std::move(body.html), {}};
  auto [html, styles] = extract_styles(body.html);
  std::string css;
  for (const std::string& style : styles) css += filter_css(style, fmt::format("#m{}", id.value));
  return {address_inline_parts(sanitizer.clean(html), id, false),
          address_inline_parts(css, id, true)};
}

struct Badge {
  std::string badge;
  std::string sigline;
};

Badge badge_of(const smime::Protection& p) {
  using Kind = smime::Protection::Kind;
  if (p.kind == Kind::None) return {};
  std::string detail = escape(p.detail().value_or(""));
  if (p.kind == Kind::Encrypted)
    return {fmt::format(R"(<span class="vorel-sig" title="{}">Encrypted</span>)", detail), {}};
  smime::Verdict trust = p.signature ? p.signature->trust : smime::Verdict::Broken;
  std::string_view label, modifier, icon;
  switch (trust) {
    case smime::Verdict::Trusted:
      label = "Signed", icon = kSealIcon;
      break;
    case smime::Verdict::Untrusted:
      label = "Signed", modifier = " vorel-muted";
      break;
    case smime::Verdict::NotSender:
      label = "Signed by other address", modifier = " vorel-warn";
      break;
    case smime::Verdict::Broken:
      label = "Signature broken", modifier = " vorel-warn";
      break;
  }
  return {fmt::format(R"(<span class="vorel-sig{}" title="{}">{}{}</span>)", modifier, detail, icon,
                      label),
          fmt::format(R"(<div class="vorel-sigline{}">{}</div>)", modifier, detail)};
}

std::string files_block(model::MessageId id, const std::vector<Attachment>& files) {
  std::string out = R"(<div class="vorel-files">)";
  for (const Attachment& a : files)
    out += fmt::format(
        R"(<a class="vorel-file" href="x-attachment:{}/{}">{}<span><b>{}</b><small>{}</small></span></a>)",
        id.value, a.index, file_icon::svg(a.name, a.mime_type, "currentColor"), escape(a.name),
        size_text(a.size));
  if (files.size() >= 2)
    out += fmt::format(R"(<a class="vorel-save-all" href="x-attachment:{}/all">Save all {}</a>)",
                       id.value, files.size());
  out += "</div>";
  return out;
}

std::string clip(std::size_t listed_count) {
  if (listed_count == 0) return {};
  return fmt::format(R"(<span class="vorel-clip" title="{0} attachment{1}">{2}{0}</span>)",
                     listed_count, listed_count == 1 ? "" : "s", kClipIcon);
}

std::string save_name(const Attachment& a) {
  std::string name;
  for (size_t i = 0; i < a.name.size();) {
    char32_t c = 0;
    const size_t n = text::decode(a.name, i, c);
    if (c == '/' || c == ':') {
      name += '-';
    } else if (c >= 0x20 && (c < 0x7f || c > 0x9f)) {
      // Control characters are left out: a file name is no place for them.
      name.append(a.name, i, n);
    }
    i += n;
  }
  // A name that is empty, or that would make a hidden file or name the folder or its parent.
  if (text::trim(name).empty() || name.front() == '.')
    name = fmt::format("attachment {}", a.index + 1);
  return name;
}

// Creates or replaces the file at path with bytes.
// Creates the file and writes the bytes; false, with nothing written, when the name is taken
// (by anything, a link included). Exclusive creation leaves no moment in which another file of
// that name could be overwritten.
Result<bool> write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(Error::from_errno(errno));
  }
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(Error::from_errno(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(Error::from_errno(errno));
  return true;
}

}  // namespace

std::string size_text(uint64_t bytes) {
  if (bytes >= 1'048'576) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576);
  if (bytes >= 1024) return fmt::format("{} KB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

// Each message paints only inside its own body: transforms, negative margins and the like cannot
// draw mail over the reader's headers, badges or cards; a wide message scrolls instead.
constexpr std::string_view kContainment =
    ".vorel-body{contain:paint;isolation:isolate;overflow-x:auto}";

std::string document(std::string_view app_css, std::string_view document_css,
                     std::string_view body_html) {
  std::string css(app_css);
  replace_all(css, "</", "<\\/");
  return fmt::format(
      R"(<!DOCTYPE html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" )"
      R"(content="{}"><meta name="referrer" content="no-referrer"><meta name="color-scheme" )"
      R"(content="light dark"><style>{}</style><style>{}</style><style>{}</style></head><body>{}</body>)"
      R"(</html>)",
      kPolicy, kContainment, css, document_css, body_html);
}

bool listed(model::MessageId message, std::string_view body, const Attachment& a) {
  if (a.content_id &&
      body.find(fmt::format("cid:{}/{}", message.value, *a.content_id)) != std::string_view::npos)
    return false;
  bool calendar = a.mime_type == "application/ics" || a.mime_type == "text/calendar";
  return !calendar || text::ascii_lower(a.name).ends_with(".ics");
}

Rendered render_thread(std::span<const MessageView> messages, std::string_view app_css) {
  const Sanitizer sanitizer = render::sanitizer();
  Rendered out;
  std::string body_text;
  std::string document_css;
  for (const MessageView& m : messages) {
    auto [body, css] = shown_body(sanitizer, m.raw, m.id);
    if (m.protection.kind == smime::Protection::Kind::Encrypted)
      if (auto detail = m.protection.detail())
        body.insert(0, fmt::format(R"(<p class="vorel-notice">{}</p>)", escape(*detail)));
    Badge badge = badge_of(m.protection);
    bool wide = body.find("<table") != std::string::npos;

    // A part that the body or its style sheets show inline is not listed again.
    std::string shown = body + css;
    std::vector<Attachment> files;
    for (Attachment& a : attachments(m.raw))
      if (listed(m.id, shown, a)) files.push_back(std::move(a));
    if (!files.empty()) {
      body.insert(0, files_block(m.id, files));
      out.files_message_id = m.id;
    }

    uint32_t remote = count_of(body, R"(src="x-remote:)");
    out.remote_per_message.push_back(remote);
    out.remote_images += remote;

    document_css += css;
    document_css += dark_attribute_rules(body, fmt::format("#m{}", m.id.value));

    std::string cards;
    for (const calendar::card::Card& card : m.cards) cards += invitation::card(card);

    body_text += fmt::format(
        R"(<details class="vorel-message"{}><summary><span class="vorel-from">{}</span>{}{})"
        R"(<span class="vorel-snippet">{}</span>{}<span class="vorel-date">{}</span>)"
        R"(<div class="vorel-to">to {}</div>{}</summary>{}<div class="vorel-body{}" id="m{}">{}</div></details>)",
        m.open ? " open" : "", escape(m.from), m.vip ? R"(<span class="vorel-vip">VIP</span>)" : "",
        badge.badge, escape(m.snippet), clip(files.size()), escape(m.date), escape(m.to),
        badge.sigline, cards, wide ? " vorel-wide" : "", m.id.value, body);
  }
  out.html = document(app_css, document_css, body_text);
  return out;
}

Result<std::vector<fs::path>> save_listed(std::string_view raw, model::MessageId message,
                                          const fs::path& folder) {
  // The same attachments as the thread lists.
  auto [body, css] = shown_body(sanitizer(), raw, message);
  std::string shown = body + css;
  std::vector<fs::path> written;
  for (const Attachment& a : attachments(raw)) {
    if (!listed(message, shown, a)) continue;
    auto bytes = attachment_bytes(raw, a.index);
    if (!bytes) continue;
    std::string name = save_name(a);
    std::string stem = name, extension;
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
      stem = name.substr(0, dot);
      extension = name.substr(dot);
    }
    fs::path path = folder / name;
    for (int n = 2;; ++n) {
      VOREL_ASSIGN(bool made, write_new_file(path, bytes->bytes));
      if (made) break;
      path = folder / fmt::format("{} {}{}", stem, n, extension);
    }
    written.push_back(std::move(path));
  }
  return written;
}

std::string render_description(std::string_view description, bool is_html,
                               std::string_view app_css) {
  if (text::trim(description).empty()) return {};
  constexpr std::string_view kScope = "#vorel-description";
  std::string html, css;
  if (is_html) {
    auto [rest, styles] = extract_styles(description);
    html = sanitizer().clean(rest);
    for (const std::string& style : styles) css += filter_css(style, kScope);
    css += dark_attribute_rules(html, kScope);
  } else {
    html = text_to_html(description);
  }
  return document(app_css, css,
                  fmt::format(R"(<div class="vorel-body" id="vorel-description">{}</div>)", html));
}

bool shows_beyond_text(std::string_view html) {
  auto [rest, styles] = extract_styles(html);
  std::string all = sanitizer().clean(rest);
  for (const std::string& style : styles) all += filter_css(style, "#m");
  std::string compact;
  for (std::size_t i = 0; i < all.size();) {
    char32_t c = 0;
    std::size_t n = text::decode(all, i, c);
    if (!text::is_space(c)) compact.append(text::ascii_lower(std::string_view(all).substr(i, n)));
    i += n;
  }
  return compact.find("<img") != std::string::npos || compact.find("url(") != std::string::npos ||
         compact.find("content:") != std::string::npos;
}

}  // namespace vorel::render
