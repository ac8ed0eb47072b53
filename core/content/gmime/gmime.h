// A thin RAII layer over GMime shared by the MIME reader and S/MIME: one-time library set-up,
// owning pointers for GObjects, and the parses every reader of mail uses.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::gmime {

// Initialises GMime once per process; safe to call from any thread, any number of times.
void ensure_gmime();

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// The bytes up to the first empty line (that line not included); the whole input without one.
// Lines may end in CR LF, LF, or (throughout the header section) a bare CR.
std::string_view header_block(std::string_view raw);

// Parses a whole message; null when GMime finds nothing it can read. Some mail GMime reads
// otherwise than its writers meant is read as they meant it: adjacent encoded words, a name with
// an empty address, a Content-Type without a type, header fields that run into the body, line
// ends that mix CR LF and LF, lines that all end in a bare CR, and a multipart without its
// boundary (read as one text part). Address fields are read up to kMaxAddressesPerField, other
// fields up to kMaxFieldBytes, fields past kMaxFields as it says, and parts up to kMaxParts.
GPtr<GMimeMessage> parse_message(std::string_view raw);
// Parses only the header block of raw, which may be a header section alone or a whole message.
GPtr<GMimeMessage> parse_headers(std::string_view raw);

// The most addresses read of one address field (From, Sender, Reply-To, To, Cc, Bcc): the rest
// of a longer list is left unread, so that a field of a hundred thousand costs no more memory
// than a real list of recipients.
inline constexpr size_t kMaxAddressesPerField = 1000;
// The most bytes read of any other field's value: a Subject, a Content-Type's parameters and the
// like past it are cut at a blank before it, a References field keeps its last ids within it.
inline constexpr size_t kMaxFieldBytes = 64 << 10;
// The most header fields of a message read as they come, far more than any real mail's. Past
// them only the first of each field Vorel reads is read (the envelope's, threading's, lists',
// the date, MIME's and the Content- fields); the rest are left unread, so that countless fields
// cost no more than a real header's.
inline constexpr size_t kMaxFields = 1000;

// How deep and how many parts a walk of one message goes; GMime's own limits are looser. A
// message is read by GMime to its kMaxParts-th part: the parts after are left unread.
inline constexpr int kMaxDepth = 64;
inline constexpr int kMaxParts = 10000;

// Visits root and its descendants depth first, in order, until visit returns false. Attached
// messages are visited as one part and not entered; parts nested deeper than kMaxDepth and
// parts after the kMaxParts-th are not visited.
void walk_parts(GMimeObject* root, const std::function<bool(GMimeObject* part)>& visit);

// The transfer-decoded body of a leaf part; empty when it has no content.
std::string decoded_content(GMimePart* part);

// A part's file name: its Content-Disposition "filename", else its Content-Type "name"; none when
// it has neither or an empty one. A name sent in RFC 2231 segments is joined in the order of the
// segments' numbers, whatever order they came in.
std::optional<std::string> file_name(GMimeObject* part);

// The bytes with invalid UTF-8 (and NUL) replaced by U+FFFD, as GLib repairs text.
std::string valid_utf8(std::string_view bytes);

// A text part's decoded contents in UTF-8, the one reading that the search index and the reader
// share: converted from the part's charset when that converts; text that claims UTF-8 keeps what
// is valid; without a charset that converts, valid UTF-8 stays and every other byte is read as
// Windows-1252, so mail mixing UTF-8 and Latin-1 reads whole.
std::string part_text(GMimePart* part);

}  // namespace vorel::gmime
