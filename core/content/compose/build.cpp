// The outgoing message build over GMime, and the extraction of forwarded attachments. Every
// text that reaches a header is first made one line, so that no subject, name, address or id
// can end a header early and start another.
#include "core/content/compose/build.h"

#include <fcntl.h>
#include <glib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include "core/base/text/unicode.h"
#include "core/content/compose/addresses.h"
#include "core/content/gmime/gmime.h"
#include "core/content/rich/rich.h"
#include "core/content/smime/smime.h"

namespace vorel::compose {
namespace {

namespace fs = std::filesystem;
using gmime::GPtr;

// File names longer than this are shortened on disk (file systems stop at 255 bytes); the
// headroom leaves space for a " 2" style counter.
constexpr size_t kMaxDiskName = 240;

// Takes an unsigned char because bytes from 0x80 up, which make up multi-byte UTF-8 characters,
// would be negative in a signed char and count as controls.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The text with line breaks and other control characters as blanks.
std::string one_line(std::string_view s) {
  // Characters are replaced one for one, so the length stays the same and "\r\n" becomes two
  // blanks.
  std::string out(s);
  for (char& c : out) {
    if (is_control(static_cast<unsigned char>(c))) c = ' ';
  }
  return out;
}

// A message id or domain with nothing that could leave its angle brackets or its line.
std::string id_text(std::string_view s) {
  // Unwanted characters are dropped, not blanked, since a blank inside an id would split it:
  // "<a@x>\r\n" gives "a@x". The result can be empty, and build() leaves such ids out of its reply
  // headers.
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (is_control(u) || c == ' ' || c == '<' || c == '>') continue;
    out += c;
  }
  return out;
}

// SHA-256 as 64 lower-case hex digits, the high half of each byte first: 0xaf gives "af".
std::string digest_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

// The part before the "@" is the first 24 hex digits, or 96 bits, of a hash over the current time
// in nanoseconds and the subject. Two messages with the same subject differ through the time
// alone.
std::string new_message_id(const model::Account& account, std::string_view subject) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count; it is held at 0.
  int64_t nanos = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::string local = digest_hex(std::to_string(nanos) + std::string(subject)).substr(0, 24);
  // The last "@" is taken because a quoted local part may contain one itself. An address without
  // "@" is used whole as the domain.
  size_t at = account.address.rfind('@');
  std::string domain = at == std::string::npos ? account.address : account.address.substr(at + 1);
  return local + "@" + id_text(domain);
}

// RFC 2045 token: printable ASCII but blanks and tspecials.
bool is_token(std::string_view s) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  if (s.empty()) return false;
  // An empty text is refused above because all_of holds for an empty range.
  return std::ranges::all_of(s, [&](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && kSpecials.find(c) == std::string_view::npos;
  });
}

// The type and subtype of a "type/subtype" text; application/octet-stream for anything else,
// parameters included, so a stored type can never add to the header.
std::pair<std::string, std::string> media_type(std::string_view text) {
  // Splitting at the first slash is enough: "a/b/c" leaves "b/c", which is no token because "/" is
  // among the specials. "text/plain; charset=x" fails in the same way on its ";" and blank.
  size_t slash = text.find('/');
  if (slash != std::string_view::npos && is_token(text.substr(0, slash)) &&
      is_token(text.substr(slash + 1))) {
    return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
  }
  return {"application", "octet-stream"};
}

// Reads the whole file into memory in 64 KiB steps, so an attachment takes at least its own size
// in memory.
Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any byte is read is no error; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close(), which may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno(err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The memory stream copies the bytes, so the view need not outlive the call. Wrapper and part each
// take their own reference to what they are given, and the local pointers can drop theirs on
// return.
GPtr<GMimePart> leaf(const std::string& type, const std::string& subtype, std::string_view bytes) {
  GPtr<GMimePart> part(g_mime_part_new_with_type(type.c_str(), subtype.c_str()));
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GPtr<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part.get(), content.get());
  return part;
}

GPtr<GMimePart> text_part(const char* subtype, std::string_view text) {
  GPtr<GMimePart> part = leaf("text", subtype, text);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  // The encoding is picked by looking at the content, so this must follow leaf(), which sets it.
  // The 7-bit constraint makes GMime encode text that has bytes outside ASCII.
  g_mime_part_set_content_encoding(part.get(), g_mime_part_get_best_content_encoding(
                                                   part.get(), GMIME_ENCODING_CONSTRAINT_7BIT));
  return part;
}

Result<GPtr<GMimePart>> attachment_part(const model::AttachmentFile& file) {
  auto bytes = read_file(file.path);
  // The message gives the attachment's display name, which the user knows, followed by the
  // system's reason.
  if (!bytes) {
    return std::unexpected(
        Error::other("could not read " + file.name + ": " + bytes.error().detail()));
  }
  auto [type, subtype] = media_type(file.mime_type);
  GPtr<GMimePart> part = leaf(type, subtype, *bytes);
  GPtr<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(disposition.get(), "attachment");
  // The name is made valid UTF-8 first and one line second, as it ends up in a header.
  g_mime_content_disposition_set_parameter(disposition.get(), "filename",
                                           one_line(gmime::valid_utf8(file.name)).c_str());
  g_mime_object_set_content_disposition(GMIME_OBJECT(part.get()), disposition.get());
  // Base64 is used whatever the type, text included, so the line-end conversion in write_message()
  // meets the encoded lines and not the file's own bytes.
  g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
  return part;
}

// An empty name is passed as null, which makes a bare address instead of an empty name before
// "<...>". A name made up of control characters turns into blanks and still counts as a name.
void add_mailboxes(GMimeMessage* message, GMimeAddressType type,
                   const std::vector<Address>& pairs) {
  for (const auto& pair : pairs) {
    std::string name = one_line(pair.name);
    g_mime_message_add_mailbox(message, type, name.empty() ? nullptr : name.c_str(),
                               one_line(pair.address).c_str());
  }
}

std::string write_message(GMimeMessage* message) {
  // Cloning null copies GMime's default options, so the change below stays with this message. The
  // copy is no GObject and has to be freed by hand.
  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  // Mail on the wire ends its lines with "\r\n".
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(message), options, out.get());
  g_mime_format_options_free(options);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  if (bytes == nullptr) return {};
  // The byte array belongs to the stream and goes away with it, so the bytes are copied out here.
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// --- forwarded attachments ---

bool is_attachment_disposed(GMimeObject* part) {
  // Null when the part has no Content-Disposition header; such a part does not count as disposed.
  const char* disposition = g_mime_object_get_disposition(part);
  return disposition != nullptr && text::ascii_iequals(disposition, "attachment");
}

std::optional<std::string> part_name(GMimeObject* part) { return gmime::file_name(part); }

bool is_text(GMimeObject* part, const char* subtype) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  return type != nullptr && g_mime_content_type_is_type(type, "text", subtype);
}

// An unnamed inline text or HTML part belongs to the body, not to the attachments.
bool is_body_part(GMimeObject* part) {
  // An attached message is not a GMimePart, so it fails the first test and is treated as an
  // attachment.
  return GMIME_IS_PART(part) && !is_attachment_disposed(part) && !part_name(part) &&
         (is_text(part, "plain") || is_text(part, "html"));
}

// A plain part gives its decoded bytes; an attached message is written out again as mail text,
// headers included. Any other kind of object, or a message part with nothing inside, gives an
// empty string.
std::string content_of(GMimeObject* part) {
  if (GMIME_IS_PART(part)) return gmime::decoded_content(GMIME_PART(part));
  if (!GMIME_IS_MESSAGE_PART(part)) return {};
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
  if (inner == nullptr) return {};
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string mime_type_of(GMimeObject* part) {
  // The header itself is checked first, so that a part which states no type goes out as
  // octet-stream and not as some default type of the parser.
  if (g_mime_object_get_header(part, "Content-Type") == nullptr) return "application/octet-stream";
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const char* media = g_mime_content_type_get_media_type(type);
  const char* sub = g_mime_content_type_get_media_subtype(type);
  if (media == nullptr || *media == '\0') return "application/octet-stream";
  // A missing subtype is filled in by itself, so the stated main type is kept: "image" alone gives
  // "image/octet-stream".
  return std::string(media) + "/" + (sub == nullptr || *sub == '\0' ? "octet-stream" : sub);
}

// The name's last "." that is not its first character, if any.
size_t extension_point(std::string_view name) {
  // "a.tar.gz" gives 5, the last point; ".profile" gives none, so its whole name counts as the
  // stem.
  size_t point = name.rfind('.');
  return point == std::string_view::npos || point == 0 ? std::string_view::npos : point;
}

// The name as it may lie on disk: long stems are shortened, a short extension is kept.
std::string disk_name(const std::string& name) {
  if (name.size() <= kMaxDiskName) return name;
  size_t point = extension_point(name);
  std::string_view ext =
      point == std::string_view::npos ? "" : std::string_view(name).substr(point);
  // An "extension" of more than 16 bytes, point included, is more likely part of a sentence; it is
  // cut along with the stem.
  if (ext.size() > 16) ext = "";
  std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  // A 300-byte name ending in ".pdf" has a 296-byte stem, which is cut to at most 236 bytes, so
  // the whole stays within 240. Cutting at UTF-8 boundaries can leave it slightly shorter.
  return std::string(text::cut_utf8(stem, kMaxDiskName - ext.size())) + std::string(ext);
}

// The counter goes before the extension so that the file keeps its type: "a.pdf" with 2 gives "a
// 2.pdf", and "README" gives "README 2".
std::string numbered(const std::string& name, int n) {
  size_t point = extension_point(name);
  if (point == std::string::npos) return name + " " + std::to_string(n);
  return name.substr(0, point) + " " + std::to_string(n) + name.substr(point);
}

// The folder, with any missing parents, as a real directory readable by the user alone.
Result<void> make_private_folder(const fs::path& folder) {
  std::vector<fs::path> missing;
  // Climbs from the folder towards the root and collects what does not exist, stopping at the
  // first entry that does. A relative path ends the loop when its parent becomes empty.
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(Error::from_errno(errno));
    missing.push_back(p);
    // The root is its own parent; without this stop the loop would not end there.
    if (p == p.parent_path()) break;
  }
  // The list runs from the innermost folder outwards, so it is walked backwards to make each
  // parent before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have made the folder since the check, so EEXIST is accepted here; the
    // checks below still decide whether the target itself is a directory.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(Error::from_errno(errno));
  }
  struct stat st {};
  // lstat() looks at the entry itself, so a symbolic link in the folder's place fails the
  // directory test even when it points to a directory.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(Error::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::from_errno(ENOTDIR));
  // A folder that was there before may have wider permissions than the mkdir() mode above. Parents
  // that already existed keep theirs.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(Error::from_errno(errno));
  return {};
}

// Creates name inside the folder open as dir; an existing file or link is never followed or
// replaced.
Result<void> write_new_file(int dir, const std::string& name, std::string_view bytes) {
  // The name is resolved against the open folder, not its path, so the file lands there even if
  // the path is changed meanwhile. O_EXCL turns an existing entry into an error.
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::from_errno(errno));
  size_t done = 0;
  // write() may take fewer bytes than offered, so the loop goes on from where the last call
  // stopped.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so an error here counts as a failed
  // file.
  if (::close(fd) != 0) return std::unexpected(Error::from_errno(errno));
  return {};
}

// Holds the target directory's descriptor for one run of forward_attachments(). The directory is
// made and opened on the first open() and closed with the object, so a run that keeps no
// attachment creates no folder.
class Folder {
 public:
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<int> open(const fs::path& path) {
    // Later calls return the same descriptor and do not look at the path again, so one object
    // serves one folder.
    if (fd_ >= 0) return fd_;
    VOREL_TRY(make_private_folder(path));
    // O_NOFOLLOW and O_DIRECTORY repeat the check of make_private_folder() at the moment of
    // opening, in case the entry was swapped in between. The descriptor stays owned by this
    // object.
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(Error::from_errno(errno));
    return fd_;
  }

 private:
  // -1 means not opened yet; the destructor then has nothing to close.
  int fd_ = -1;
};

}  // namespace

// Parses the recipients, fills the headers, renders the body twice and wraps the attachments
// around it, then writes the whole out as bytes. With recipients_required false, a message without
// any recipient can be built. An attachment that cannot be read fails the whole build, and no
// partial message is returned.
Result<Built> build(const model::Account& account, const model::Compose& compose,
                    bool recipients_required) {
  auto to = parse_addresses(compose.to);
  auto cc = parse_addresses(compose.cc);
  auto bcc = parse_addresses(compose.bcc);
  if (recipients_required && to.empty() && cc.empty() && bcc.empty())
    return std::unexpected(Error::other("Add at least one recipient."));

  gmime::ensure_gmime();
  // Made here and not left to GMime, so the id in the header and the one handed back in Built are
  // the same.
  std::string message_id = new_message_id(account, compose.subject);
  GPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  GMimeObject* object = GMIME_OBJECT(message.get());
  std::string from_name = one_line(account.display_name);
  g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM,
                             from_name.empty() ? nullptr : from_name.c_str(),
                             one_line(account.address).c_str());
  g_mime_message_set_subject(message.get(), one_line(gmime::valid_utf8(compose.subject)).c_str(),
                             "utf-8");
  g_mime_message_set_message_id(message.get(), message_id.c_str());

  // The same markup is rendered as plain text and as HTML. In multipart/alternative the preferred
  // form comes last, so the plain part must be added first.
  GPtr<GMimePart> plain = text_part("plain", rich::to_text(compose.body));
  GPtr<GMimePart> html = text_part("html", rich::to_html(compose.body));
  GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
  g_mime_multipart_add(alternative.get(), GMIME_OBJECT(plain.get()));
  g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html.get()));

  // Only To and Cc become headers. The Bcc addresses are left out of the message text and appear
  // just in the recipients list at the end.
  add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_TO, to);
  add_mailboxes(message.get(), GMIME_ADDRESS_TYPE_CC, cc);
  if (compose.in_reply_to) {
    std::string id = id_text(*compose.in_reply_to);
    if (!id.empty())
      g_mime_object_set_header(object, "In-Reply-To", ("<" + id + ">").c_str(), nullptr);
  }
  // Ids are joined by single blanks in their given order, as "<a@x> <b@y>"; those that are empty
  // after cleaning leave no gap, and without any the header is not written.
  std::string references;
  for (const auto& ref : compose.references) {
    std::string id = id_text(ref);
    if (id.empty()) continue;
    if (!references.empty()) references += ' ';
    references += "<" + id + ">";
  }
  if (!references.empty())
    g_mime_object_set_header(object, "References", references.c_str(), nullptr);

  GPtr<GMimeMultipart> mixed;
  std::vector<GPtr<GMimePart>> attachments;
  for (const auto& file : compose.attachments) {
    VOREL_ASSIGN(auto part, attachment_part(file));
    attachments.push_back(std::move(part));
  }
  GDateTime* now = g_date_time_new_now_utc();
  g_mime_message_set_date(message.get(), now);
  // The message holds its own reference to the date, so this one can be released.
  g_date_time_unref(now);
  // Without attachments the two renderings are the message's top part; otherwise they become the
  // first part of a multipart/mixed, ahead of the files.
  if (attachments.empty()) {
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(alternative.get()));
  } else {
    mixed.reset(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(alternative.get()));
    for (auto& part : attachments) g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
  }

  Built built;
  built.raw = write_message(message.get());
  built.message_id = std::move(message_id);
  built.sender = account.address;
  // Collects the delivery addresses in the order To, Cc, Bcc; an address that stands in two fields
  // is listed twice.
  for (const auto* list : {&to, &cc, &bcc}) {
    for (const auto& pair : *list) built.recipients.push_back(pair.address);
  }
  return built;
}

std::string sha256_hex(std::string_view data) { return digest_hex(data); }

// Builds a message from bodies that are already finished, for one recipient and with an id chosen
// by the caller. Unlike build() it parses no address fields and cannot report a failure.
Built build_alternatives(std::string_view sender, const std::optional<std::string>& recipient_name,
                         std::string_view recipient, std::string_view subject,
                         std::string_view message_id, const std::vector<TextBody>& bodies) {
  gmime::ensure_gmime();
  GPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, nullptr,
                             one_line(sender).c_str());
  std::string name = recipient_name ? one_line(*recipient_name) : std::string();
  g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO,
                             name.empty() ? nullptr : name.c_str(), one_line(recipient).c_str());
  g_mime_message_set_subject(message.get(), one_line(gmime::valid_utf8(subject)).c_str(), "utf-8");
  // The cleaned id goes into both the header and the result, so the caller can match the two even
  // if its own text had angle brackets.
  const std::string id = id_text(message_id);
  g_mime_message_set_message_id(message.get(), id.c_str());
  GDateTime* now = g_date_time_new_now_utc();
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);

  GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
  // The parts keep the caller's order, so the plainest body should be given first and the
  // preferred one last.
  for (const auto& body : bodies) {
    GPtr<GMimePart> part = leaf("text", body.subtype, body.text);
    for (const auto& [key, value] : body.params)
      g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), key.c_str(),
                                               value.c_str());
    // Set after the caller's parameters, so a charset among those is overridden; the texts are
    // therefore expected to be UTF-8.
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
    g_mime_part_set_content_encoding(part.get(), g_mime_part_get_best_content_encoding(
                                                     part.get(), GMIME_ENCODING_CONSTRAINT_7BIT));
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(part.get()));
  }
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(alternative.get()));

  Built built;
  built.raw = write_message(message.get());
  built.message_id = id;
  built.sender = std::string(sender);
  built.recipients = {std::string(recipient)};
  return built;
}

// Turns a name from mail into a single path component. "../a" becomes ".._a" when the slash is
// replaced and "_a" once the leading dots are gone; a name with nothing left, such as "..",
// becomes "attachment".
std::string file_name(std::string_view name) {
  std::string valid = gmime::valid_utf8(name);
  std::string cleaned;
  for (size_t i = 0; i < valid.size();) {
    char32_t c = 0;
    size_t n = text::decode(valid, i, c);
    // Path separators, the colon and both control ranges, 0x00 to 0x1f and 0x7f to 0x9f, are
    // replaced. The test works on decoded characters because the upper range takes two bytes in
    // UTF-8.
    bool bad = c == '/' || c == ':' || c == '\\' || c < 0x20 || (c >= 0x7f && c <= 0x9f);
    if (bad) {
      cleaned += '_';
    } else {
      cleaned.append(valid, i, n);
    }
    i += n;
  }
  std::string_view trimmed = text::trim(cleaned);
  while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
  return trimmed.empty() ? "attachment" : std::string(trimmed);
}

// Saves the attachments of a received message as files that a new message can attach. It first
// sorts the parts into body and attachments, then clears the folder, then writes the files. A
// message that cannot be parsed gives an empty list and leaves the folder alone.
Result<std::vector<model::AttachmentFile>> forward_attachments(std::string_view raw,
                                                               const fs::path& folder) {
  auto message = gmime::parse_message(smime::readable(raw));
  if (!message) return std::vector<model::AttachmentFile>{};
  // Clearing is confined to the folder itself: a path that names no folder of its own (empty,
  // a root, or ending in "." or "..") would reach beyond it.
  fs::path last = folder.filename();
  if (last.empty() || last == "." || last == "..")
    return std::unexpected(Error::io("not a folder for forwarded files: " + folder.string()));

  std::string html;
  bool html_found = false;
  // These pointers are borrowed from the message, which stays alive until the function returns.
  std::vector<GMimeObject*> parts;
  gmime::walk_parts(g_mime_message_get_mime_part(message.get()), [&](GMimeObject* part) {
    if (GMIME_IS_MULTIPART(part)) return true;
    if (is_body_part(part)) {
      // Only the first HTML body is kept, in lower case, for the search for "cid:" links below.
      if (!html_found && is_text(part, "html")) {
        html = text::ascii_lower(gmime::decoded_content(GMIME_PART(part)));
        html_found = true;
      }
      return true;
    }
    parts.push_back(part);
    return true;
  });

  // remove_all takes a link for what it is and never follows it out of the folder.
  std::error_code ignored;
  // Files of an earlier run must go, as write_new_file() refuses names that exist. An error is
  // ignored here because a leftover in the way makes that later step fail.
  fs::remove_all(folder, ignored);

  Folder dir;
  std::set<std::string> taken;
  std::vector<model::AttachmentFile> out;
  for (GMimeObject* part : parts) {
    // A part whose content id the HTML refers to is an image shown inside the body, not an
    // attachment. The id "<Logo@x>" is looked up as "cid:logo@x", in lower case on both sides.
    if (const char* cid = g_mime_object_get_content_id(part)) {
      std::string_view id = cid;
      while (id.starts_with('<')) id.remove_prefix(1);
      while (id.ends_with('>')) id.remove_suffix(1);
      // An empty id names no image: any "cid:" link in the body would match it and drop a real
      // attachment from the forward, so such a part is kept.
      if (!id.empty() && html.find("cid:" + text::ascii_lower(id)) != std::string::npos) continue;
    }
    std::string name = file_name(part_name(part).value_or("attachment"));
    std::string base = disk_name(name);
    std::string unique = base;
    // Names are compared in lower case, as some file systems do not tell "A.txt" from "a.txt"; the
    // second is stored as "a 2.txt". Counting starts from the base name each time, so a third
    // becomes "a 3.txt" and not "a 2 3.txt".
    for (int n = 2; taken.contains(text::to_lower(unique)); ++n) unique = numbered(base, n);
    taken.insert(text::to_lower(unique));
    VOREL_ASSIGN(int fd, dir.open(folder));
    VOREL_TRY(write_new_file(fd, unique, content_of(part)));
    // The entry shows the name before shortening and numbering, while the path holds the name used
    // on disk; two attachments may therefore share a name but not a path.
    out.push_back(model::AttachmentFile{name, mime_type_of(part),
                                        gmime::valid_utf8((folder / unique).string())});
  }
  return out;
}

}  // namespace vorel::compose
