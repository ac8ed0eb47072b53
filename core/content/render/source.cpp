// What the renderer reads from a raw message: its body as HTML and its attachment parts. Every
// reading parses the readable form (S/MIME signed mail unwrapped) with GMime.
//
// A part is a body part when it is an inline, unnamed text/plain or text/html leaf; every other
// leaf (images, named or attached texts, calendar parts, attached messages) is an attachment.

#include <algorithm>

#include "core/base/text/unicode.h"
#include "core/content/gmime/gmime.h"
#include "core/content/render/escape.h"
#include "core/content/render/render.h"
#include "core/content/smime/smime.h"

namespace vorel::render {

namespace {

using gmime::GPtr;

// Null and empty both take the fallback; the null test comes first because neither the dereference
// nor a std::string can be given a null pointer.
std::string or_else(const char* s, std::string_view fallback) {
  return s == nullptr || *s == '\0' ? std::string(fallback) : std::string(s);
}

// A part that lacks a content type, or either half of one, matches nothing. The comparison ignores
// ASCII case, so "TEXT/Html" counts as text/html.
bool is_type(GMimeObject* part, std::string_view media, std::string_view sub) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (type == nullptr) return false;
  const char* m = g_mime_content_type_get_media_type(type);
  const char* s = g_mime_content_type_get_media_subtype(type);
  return m != nullptr && s != nullptr && text::ascii_iequals(m, media) &&
         text::ascii_iequals(s, sub);
}

// Unnamed parts all get the same name, so a name doesn't identify a part; the index does.
std::string part_name(GMimeObject* part) {
  auto name = gmime::file_name(part);
  return name ? gmime::valid_utf8(*name) : std::string("attachment");
}

bool is_body_part(GMimeObject* part) {
  if (!GMIME_IS_PART(part)) return false;
  if (!is_type(part, "text", "plain") && !is_type(part, "text", "html")) return false;
  // Only an explicit "attachment" rules a text out here; a missing disposition or one of another
  // kind still leaves it a body part if it has no file name.
  const char* disposition = g_mime_object_get_disposition(part);
  if (disposition != nullptr && text::ascii_iequals(disposition, "attachment")) return false;
  return !gmime::file_name(part);
}

// The message's leaves split into its body parts and its attachment parts, in order.
struct Parts {
  // Both lists borrow pointers from the message's tree, so the message must outlive them; callers
  // keep it in a local variable for as long as they use the parts.
  std::vector<GMimePart*> bodies;
  std::vector<GMimeObject*> attachments;
};

Parts parts_of(GMimeMessage* message) {
  Parts parts;
  gmime::walk_parts(g_mime_message_get_mime_part(message), [&](GMimeObject* part) {
    if (GMIME_IS_MULTIPART(part)) return true;
    if (is_body_part(part))
      parts.bodies.push_back(GMIME_PART(part));
    else if (GMIME_IS_PART(part) || GMIME_IS_MESSAGE_PART(part))
      parts.attachments.push_back(part);
    return true;
  });
  return parts;
}

// The decoded bytes of an attachment part; an attached message is written out whole.
std::string part_bytes(GMimeObject* part) {
  if (GMIME_IS_PART(part)) return gmime::decoded_content(GMIME_PART(part));
  // The cast holds because parts_of lists only leaf parts and message parts, and the leaf parts
  // have returned above.
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
  if (inner == nullptr) return {};
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  if (g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get()) < 0) return {};
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  if (bytes == nullptr) return {};
  // The byte array belongs to the memory stream, which goes away with `out`, so the bytes are
  // copied with their explicit length, which also keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string mime_type(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (type == nullptr) return "application/octet-stream";
  const char* media = g_mime_content_type_get_media_type(type);
  // Without a media type the subtype is ignored too. If only the subtype is missing, it alone is
  // replaced: "image" gives "image/octet-stream".
  if (media == nullptr || *media == '\0') return "application/octet-stream";
  // As the message writes it: whoever tests the type compares it without regard to case.
  return std::string(media) + "/" +
         or_else(g_mime_content_type_get_media_subtype(type), "octet-stream");
}

std::string_view trim_angles(std::string_view id) {
  // Whitespace goes first: a raw header value can start with a space and end with a line break,
  // which would hide the brackets from the loops. " <a@b>" becomes "a@b". The result still points
  // into the caller's bytes.
  id = text::trim(id);
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  return id;
}

std::optional<std::string> content_id(GMimeObject* part) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(part);
  int count = headers == nullptr ? 0 : g_mime_header_list_get_count(headers);
  // The first Content-ID header wins. One with an empty value gives an empty string, whereas a
  // part without the header gives nullopt.
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    if (name == nullptr || !text::ascii_iequals(name, "Content-ID")) continue;
    const char* raw = g_mime_header_get_raw_value(header);
    std::string value = gmime::valid_utf8(raw == nullptr ? "" : raw);
    return std::string(trim_angles(value));
  }
  return std::nullopt;
}

Attachment describe(GMimeObject* part, uint32_t index, uint64_t size) {
  return {part_name(part), mime_type(part), content_id(part), size, index};
}

// Every reader comes through here, so the same raw message yields the same parts in the same
// order, and an index from attachments() stays valid for attachment_bytes().
GPtr<GMimeMessage> parse_readable(std::string_view raw) {
  return gmime::parse_message(smime::readable(raw));
}

}  // namespace

std::string text_to_html(std::string_view text) {
  std::string out = R"(<div class="vorel-plain">)";
  std::size_t pos = 0;
  // A final newline adds no empty line: "a" and "a\n" both give one "a<br>", while "a\n\nb" gives
  // three breaks. Empty text gives an empty div.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line =
        text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
    // A carriage return is dropped only as part of a CRLF ending; one at the end of an
    // unterminated last line stays in the text.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The test reads the raw line, since escaping would already have replaced the ">". The marker
    // stays visible, and each quoted line gets its own span.
    if (line.starts_with('>')) {
      out += R"(<span class="vorel-quote">)";
      escape_to(out, line);
      out += "</span>";
    } else {
      escape_to(out, line);
    }
    out += "<br>";
    pos = next;
  }
  out += "</div>";
  return out;
}

Body message_body(std::string_view raw) {
  auto message = parse_readable(raw);
  // A message that cannot be parsed is shown whole as plain text, headers included, rather than as
  // an empty body.
  if (!message) return {text_to_html(gmime::valid_utf8(raw)), true};
  Parts parts = parts_of(message.get());
  // The first HTML part wins even when a plain one precedes it, as in multipart/alternative, where
  // the plain version usually comes first.
  for (GMimePart* part : parts.bodies)
    if (is_type(GMIME_OBJECT(part), "text", "html")) return {gmime::part_text(part), false};
  if (parts.bodies.empty()) return {};
  return {text_to_html(gmime::part_text(parts.bodies.front())), true};
}

std::string body_html(std::string_view raw) { return message_body(raw).html; }

std::vector<Attachment> attachments(std::string_view raw) {
  auto message = parse_readable(raw);
  if (!message) return {};
  std::vector<Attachment> out;
  Parts parts = parts_of(message.get());
  for (std::size_t i = 0; i < parts.attachments.size(); ++i) {
    GMimeObject* part = parts.attachments[i];
    // The size is that of the decoded content, so listing decodes each attachment in full and then
    // drops the bytes.
    out.push_back(describe(part, static_cast<uint32_t>(i), part_bytes(part).size()));
  }
  return out;
}

std::optional<AttachmentBytes> attachment_bytes(std::string_view raw, uint32_t index) {
  auto message = parse_readable(raw);
  if (!message) return std::nullopt;
  Parts parts = parts_of(message.get());
  // The index counts attachment parts only, from zero; with two attachments, 0 and 1 are valid and
  // 2 gives nullopt.
  if (index >= parts.attachments.size()) return std::nullopt;
  GMimeObject* part = parts.attachments[index];
  return AttachmentBytes{part_name(part), mime_type(part), part_bytes(part)};
}

std::optional<InlinePart> inline_part(std::string_view raw, std::string_view wanted) {
  // Both sides are trimmed alike, so "<a@b>" finds a part whose id was stored as "a@b". If several
  // parts share an id, the first is taken.
  wanted = trim_angles(wanted);
  for (const Attachment& a : attachments(raw)) {
    if (!a.content_id || !text::ascii_iequals(*a.content_id, wanted)) continue;
    // The listing holds no content, so a match parses the message a second time to fetch the bytes
    // by index.
    auto bytes = attachment_bytes(raw, a.index);
    if (!bytes) return std::nullopt;
    return InlinePart{std::move(bytes->mime_type), std::move(bytes->bytes)};
  }
  return std::nullopt;
}

}  // namespace vorel::render
