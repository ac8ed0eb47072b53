// The reader's thread document: every message of a conversation as a collapsible element with
// its header line, S/MIME badge, invitation cards, attachment list and sanitised body, plus the
// scoped CSS, in one self-contained HTML page whose policy lets nothing load but cid:, data: and
// x-remote: images. Also serves the front end's requests on a message's raw source: inline
// parts, attachment bytes, saving the listed attachments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/content/calendar/card/card.h"
#include "core/content/smime/smime.h"

namespace vorel::render {

// The document's content-security policy.
inline constexpr std::string_view kPolicy =
    "default-src 'none'; img-src cid: data: x-remote:; style-src 'unsafe-inline'; "
    "font-src data:; form-action 'none'; base-uri 'none'";

// One message as the renderer draws it. Texts and cards are borrowed for the call.
struct MessageView {
  std::string_view from;  // from_name, or from_addr when the name is empty
  std::string_view to;
  std::string_view date;  // already formatted
  std::string_view snippet;
  std::string_view raw;
  std::span<const calendar::card::Card> cards;
  model::MessageId id;
  smime::Protection protection;
  bool open = false;  // starts expanded
  bool vip = false;
};

struct Rendered {
  // The last message, in thread order, that lists an attachment.
  std::optional<model::MessageId> files_message_id;
  std::string html;
  std::vector<uint32_t> remote_per_message;
  uint32_t remote_images = 0;
  bool operator==(const Rendered&) const = default;
};

struct Attachment {
  std::string name;                       // "attachment" when the part names none
  std::string mime_type;                  // "type/subtype"
  std::optional<std::string> content_id;  // without angle brackets
  uint64_t size = 0;                      // decoded bytes
  uint32_t index = 0;                     // position in the message's attachment list
  bool operator==(const Attachment&) const = default;
};

struct AttachmentBytes {
  std::string name;
  std::string mime_type;
  std::string bytes;
  bool operator==(const AttachmentBytes&) const = default;
};

struct InlinePart {
  std::string mime_type;
  std::string bytes;
  bool operator==(const InlinePart&) const = default;
};

// The whole document for a conversation, messages in the given order. Never fails: a source
// that does not parse is shown as its text, one without a body as an empty body.
Rendered render_thread(std::span<const MessageView> messages, std::string_view app_css);

// The document frame around body HTML. The app CSS cannot close its style element ("</" becomes
// "<\/"); the document CSS must already be safe (the CSS filter's output is).
std::string document(std::string_view app_css, std::string_view document_css,
                     std::string_view body_html);

// The body of a raw message as HTML, before sanitising: its HTML body, else its text body as
// HTML, else empty; a source that does not parse gives its bytes as text.
std::string body_html(std::string_view raw);

// body_html, saying whether the renderer wrote the HTML itself from text. Such HTML holds only
// escaped text and the reader's own classes; it skips the sanitiser, which strips the reader's
// classes from mail so that no message can dress up as part of the reader.
struct Body {
  std::string html;
  bool from_text = false;
};
Body message_body(std::string_view raw);

// Plain text as HTML, line by line; lines that start with ">" are marked as quotes.
std::string text_to_html(std::string_view text);

// The attachment parts of a raw message, in order; none when it does not parse.
std::vector<Attachment> attachments(std::string_view raw);

// Whether a message lists the attachment, given its sanitised body (with cid: addresses already
// carrying the message id): not when the body shows it inline, nor when it is an unnamed
// invitation that a card shows.
bool listed(model::MessageId message, std::string_view body, const Attachment& attachment);

// The attachment at index with its decoded bytes; none when the source does not parse or the
// index is past the end.
std::optional<AttachmentBytes> attachment_bytes(std::string_view raw, uint32_t index);

// The part a cid: address names (angle brackets and case do not matter); none when no part has
// that content id.
std::optional<InlinePart> inline_part(std::string_view raw, std::string_view content_id);

// Writes each listed attachment into folder under its own name, never over an existing file
// ("report 2.pdf"), and returns the written paths in order. The first failed write stops it
// with its I/O error; files written before stay.
Result<std::vector<std::filesystem::path>> save_listed(std::string_view raw,
                                                       model::MessageId message,
                                                       const std::filesystem::path& folder);

// A calendar event description as a reader document; empty for a blank description.
std::string render_description(std::string_view description, bool is_html,
                               std::string_view app_css);

// Whether HTML shows images, CSS images or generated content besides its text.
bool shows_beyond_text(std::string_view html);

// "1023 bytes", "1 KB", "1.0 MB".
std::string size_text(uint64_t bytes);

}  // namespace vorel::render
