// The IMAP response parser: bytes from the server in, complete responses out. Incremental (a
// response may arrive in any number of pieces), bounded (line length, literal size, nesting
// depth) and strict about framing, so that a hostile or broken server ends the connection with
// a clear error instead of exhausting memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"

namespace vorel::imap {

// Largest run of bytes outside literals in one response (a UID SEARCH over a big mailbox is one
// long line), largest literal, deepest list nesting.
inline constexpr size_t kMaxLineBytes = 16u << 20;
inline constexpr size_t kMaxLiteralBytes = 256u << 20;
inline constexpr int kMaxDepth = 64;

// One value of a response's data: an atom (numbers, flags and FETCH item names such as
// "BODY[HEADER]" included), a quoted string or literal (both are String; the bytes unescaped),
// NIL, or a parenthesised list.
struct Value {
  enum class Type { Atom, String, Nil, List };
  Type type = Type::Atom;
  std::string text;          // Atom and String
  std::vector<Value> items;  // List
  bool operator==(const Value&) const = default;

  bool is_atom() const { return type == Type::Atom; }
  bool is_string() const { return type == Type::String; }
  bool is_list() const { return type == Type::List; }
  bool is_nil() const { return type == Type::Nil; }
  // The text of an atom or a string (an "astring"); none for NIL and lists.
  std::optional<std::string_view> astring() const;
  // An atom read as an unsigned decimal number; none when it is not one or does not fit.
  std::optional<uint64_t> number() const;
};

enum class Status { Ok, No, Bad, Preauth, Bye };

struct Response {
  enum class Kind { Tagged, Untagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;  // Tagged only

  // Status responses ("a1 OK ...", "* NO ...", "* BYE ..."): the status, the bracketed response
  // code without its brackets ("UIDVALIDITY 3857529045", "TRYCREATE") and the human text after it.
  // A continuation carries its text (the base64 challenge, for AUTHENTICATE) in `text`.
  std::optional<Status> status;
  std::string code;
  std::string text;

  // Untagged data ("* 3 EXISTS", "* 7 FETCH (...)", "* LIST (...) "/" INBOX", "* SEARCH 1 2"):
  // the leading number when there is one, the keyword upper-cased, and the values after it.
  // Status responses leave `keyword` empty: their status says what they are.
  std::optional<uint32_t> number;
  std::string keyword;
  std::vector<Value> values;

  bool operator==(const Response&) const = default;
};

// The parser. The lists of FETCH items that fetch_of does not read (ENVELOPE, BODYSTRUCTURE and
// any unknown) are checked as they are read and left empty, so that an answer carrying them costs
// no more than its bytes. feed() appends bytes; next() returns the next complete response, none
// when more bytes are needed, or an Imap error when the bytes cannot be an IMAP response or exceed
// a bound. After an error the parser stays failed: the connection is to be dropped.
class Parser {
 public:
  void feed(std::string_view bytes);
  Result<std::optional<Response>> next();
  // Bytes received and not yet returned as part of a response.
  size_t buffered() const { return buffer_.size() - start_; }
  // Those bytes themselves: once next() has returned none, the start of one incomplete response.
  std::string_view unparsed() const { return std::string_view(buffer_).substr(start_); }

 private:
  std::string buffer_;
  size_t start_ = 0;       // first byte of the response being framed
  size_t scanned_ = 0;     // framing progress from start_, so a slow response is not rescanned;
                           // past the buffer's end while a literal is still arriving
  size_t segment_ = 0;     // from start_: where the current run of non-literal bytes began
  size_t line_bytes_ = 0;  // non-literal bytes of the response in runs already ended
  std::optional<Error> failed_;
};

// Parses one complete response held whole in `bytes` (ending with its CRLF), for tests and the
// fuzz target; fails when the bytes are not exactly one response.
Result<Response> parse_response(std::string_view bytes);

// The items of a FETCH response, read from its values: the list of name/value pairs.
struct Fetch {
  uint32_t seq = 0;  // the message sequence number of "* n FETCH"
  std::optional<uint32_t> uid;
  std::optional<std::vector<std::string>> flags;      // none: the response had no FLAGS item
  std::optional<std::string> internal_date;           // the INTERNALDATE text as sent
  std::optional<int64_t> size;                        // RFC822.SIZE, up to 2^63-1
  std::optional<uint64_t> modseq;                     // MODSEQ (n)
  std::optional<std::string> header;                  // BODY[HEADER] bytes
  std::optional<std::string> body;                    // BODY[] bytes (also RFC822)
  std::optional<uint64_t> gm_msgid;                   // X-GM-MSGID
  std::optional<uint64_t> gm_thrid;                   // X-GM-THRID
  std::optional<std::vector<std::string>> gm_labels;  // X-GM-LABELS, each astring as sent
  // The items that could not be read, each as its name and the start of its value as sent (at
  // most kMaxUnreadableNoted of them); each is absent above.
  std::vector<std::string> unreadable;
  bool operator==(const Fetch&) const = default;
};
inline constexpr size_t kMaxUnreadableNoted = 4;

// Reads a "* n FETCH (...)" response; none when the response is not one. Each item is read on its
// own: one whose value is not what the item needs (a size past 2^63-1, an INTERNALDATE that is
// NIL or no date) is absent and noted in `unreadable`, and the rest of the answer still counts.
// Unknown items are skipped.
std::optional<Fetch> fetch_of(const Response& r);

// About what the parsed forms hold in memory, for bounding what a reply keeps.
size_t parsed_size(const Response& r);
size_t parsed_size(const Fetch& f);

// One "* LIST (attributes) delimiter name" response.
struct ListItem {
  std::vector<std::string> attributes;  // as sent, e.g. "\HasNoChildren", "\Sent"
  std::optional<std::string> delimiter;
  std::string name;  // the raw name, still in modified UTF-7
  bool operator==(const ListItem&) const = default;
};
std::optional<ListItem> list_item_of(const Response& r);

// The numbers of a "* SEARCH n n ..." response (a trailing "(MODSEQ n)" is ignored); none when
// the response is not a SEARCH response or holds anything but UIDs (a word, 0, a number past
// 2^32-1).
std::optional<std::vector<uint32_t>> search_of(const Response& r);

// Decodes an INTERNALDATE text ("17-Jul-1996 02:44:25 -0700") to unix seconds, white space
// around it and between its parts taken as it comes: day, year and the time's fields are decimal
// integers (a sign allowed), the month an English abbreviation as written ("Jul", never "jul");
// none when it cannot be read.
std::optional<int64_t> internal_date(std::string_view text);

}  // namespace vorel::imap
