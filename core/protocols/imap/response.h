// The IMAP response parser: bytes from the server in, complete responses out. Incremental (a
// response may arrive in any number of pieces), bounded (line length, literal size, nesting
// depth) and strict about framing, so that a hostile or broken server ends the connection with
// a clear error instead of exhausting memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"

namespace vorel::imap {

// Largest run of bytes outside literals in one response (a UID SEARCH over a big mailbox is one
// long line), largest literal, deepest list nesting.
inline constexpr size_t kMaxLineBytes = 16u << 20;
inline constexpr size_t kMaxLiteralBytes = 256u << 20;
inline constexpr int kMaxDepth = 64;
// What of a list nobody needs whole is kept: a server's capabilities, a folder's attributes and
// a Gmail message's labels past these counts are checked and dropped as read, so that a flood of
// them costs no more than its bytes. A message with more labels than kMostLabels has them
// unreadable.
inline constexpr size_t kMostCapabilities = 256;
inline constexpr size_t kMostAttributes = 64;
inline constexpr size_t kMostLabels = 1000;
// Of the FETCH items no reader of ours knows, kept where a Keep keeps others, at most this many
// an answer: past it they are checked and dropped as read.
inline constexpr size_t kMostOtherItems = 16;
// A literal of at least this many bytes that is still arriving when its announcement is read is
// gathered in a string of its own, which becomes its value, rather than in the parser's buffer
// and copied out of it.
inline constexpr size_t kApartLiteralBytes = 64u << 10;

// The five system flags a FETCH answer's FLAGS may hold and a STORE may set, as IMAP names them;
// a server may write them in any case.
inline constexpr std::array<std::string_view, 5> kSystemFlags = {
    "\\Seen", "\\Flagged", "\\Answered", "\\Draft", "\\Deleted"};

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
  // The values of an untagged FLAGS response (the flags SELECT says a mailbox offers) are checked
  // and dropped unless Keep says otherwise. A SEARCH response is read straight into `uids` instead
  // where Keep says so (the default), which holds none when one of its numbers is not a UID.
  std::optional<uint32_t> number;
  std::string keyword;
  std::vector<Value> values;
  std::optional<std::vector<uint32_t>> uids;

  bool operator==(const Response&) const = default;
};

// The FETCH items the client asks for and reads, each asked for by one name and answered under
// one or two (BODY.PEEK[HEADER] comes back as BODY[HEADER] or RFC822.HEADER); one table in
// response.cpp holds them all.
enum class FetchItem : uint16_t {
  Uid = 1 << 0,
  Flags = 1 << 1,
  InternalDate = 1 << 2,
  Size = 1 << 3,  // RFC822.SIZE
  GmMsgid = 1 << 4,
  GmThrid = 1 << 5,
  GmLabels = 1 << 6,
  Header = 1 << 7,  // BODY.PEEK[HEADER], which leaves \Seen alone
  Body = 1 << 8,    // BODY.PEEK[]
  Modseq = 1 << 9,  // asked for by CHANGEDSINCE, not by name
};

class FetchItems {
 public:
  constexpr FetchItems() = default;
  constexpr FetchItems(FetchItem item) : bits_(static_cast<uint16_t>(item)) {}
  // Every item, and any other the server sends (of which a list is checked and left empty): what
  // the parser keeps of a FETCH answer that no command of ours asked for.
  static constexpr FetchItems all() {
    FetchItems items;
    items.bits_ = 0x3ff | kOthers;
    return items;
  }
  constexpr bool has(FetchItem item) const { return (bits_ & static_cast<uint16_t>(item)) != 0; }
  constexpr bool has_others() const { return (bits_ & kOthers) != 0; }
  constexpr FetchItems operator|(FetchItems other) const {
    FetchItems items;
    items.bits_ = bits_ | other.bits_;
    return items;
  }
  constexpr bool operator==(const FetchItems&) const = default;
  // The list as a FETCH asks for it, in the order of FetchItem: "(UID FLAGS BODY.PEEK[HEADER])".
  // MODSEQ is left out: CHANGEDSINCE asks for it.
  std::string text() const;

 private:
  static constexpr uint16_t kOthers = 0x8000;
  uint16_t bits_ = 0;
};
constexpr FetchItems operator|(FetchItem a, FetchItem b) { return FetchItems(a) | b; }

// What the parser keeps of the untagged data answering one command, as the reader of that command
// says: the tokenizer keeps that and only checks the rest as it reads it, so that what nobody
// reads costs no more than its bytes. The defaults are what the readers of unsolicited data need.
struct Keep {
  // Of a FETCH answer, the items kept; FetchItems::all() keeps any, a list of an unknown one empty.
  FetchItems fetch = FetchItems::all();
  // Of the unknown items such a Keep keeps, the first this many; nobody reads them.
  size_t fetch_others = kMostOtherItems;
  // Of a kept FLAGS item, only these flags, each once as first spelt and without control bytes;
  // empty keeps the list as sent.
  std::span<const std::string_view> fetch_flags = kSystemFlags;
  // Of a kept X-GM-LABELS item, at most this many labels: one past what its reader reads, for it
  // to find them too many.
  size_t fetch_labels = kMostLabels + 1;
  // A SEARCH answer is read straight into Response::uids rather than into values.
  bool search_uids = true;
  // The values of untagged FLAGS, the flags SELECT says a mailbox offers; nobody reads them.
  bool mailbox_flags = false;
  size_t capabilities = kMostCapabilities;  // of a CAPABILITY list
  size_t attributes = kMostAttributes;      // of a LIST or LSUB answer's attributes
};

// A set of UIDs as a command sends it and as the answers are checked against.
class UidSet {
 public:
  UidSet() = default;
  // The UIDs in any order, repeats allowed.
  static UidSet of(std::span<const uint32_t> uids);
  static UidSet of(std::initializer_list<uint32_t> uids) { return of(std::span(uids)); }
  static UidSet one(uint32_t uid) { return of(std::span(&uid, 1)); }
  // "1:*": every message of the mailbox.
  static UidSet all();
  bool empty() const { return ranges_.empty(); }
  bool contains(uint32_t uid) const;
  // Sorted, runs folded: 7 3 4 5 9 10 3 gives "3:5,7,9:10".
  std::string text() const;
  bool operator==(const UidSet&) const = default;

 private:
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;  // sorted, apart, each first <= second
  bool to_end_ = false;                                // the last range ends at "*"
};

// The parser. Of a FETCH answer only the items it is told to read are built: any other (ENVELOPE,
// BODYSTRUCTURE, one nobody asked for, any unknown) is checked as it is read and left out, so that
// an answer carrying them costs no more than its bytes. feed() appends bytes; next() returns the
// next complete response, none when more bytes are needed, or an Imap error when the bytes cannot
// be an IMAP response or exceed a bound. After an error the parser stays failed: the connection is
// to be dropped.
class Parser {
 public:
  void feed(std::string_view bytes);
  // `budget`: the most the response's parsed form may hold, counted as each value is read, so
  // that countless small values fail before they are built; past it the parser fails and
  // over_budget() says why. `keep`: what is kept of the untagged data.
  Result<std::optional<Response>> next(uint64_t budget = UINT64_MAX, const Keep& keep = {});
  bool over_budget() const { return over_budget_; }
  // Bytes received and not yet returned as part of a response, a big literal's held apart among
  // them.
  size_t buffered() const { return buffer_.size() - start_ + apart_bytes_; }
  // Those bytes but a big literal's (see kApartLiteralBytes): once next() has returned none, the
  // start of one incomplete response.
  std::string_view unparsed() const { return std::string_view(buffer_).substr(start_); }

 private:
  std::string buffer_;
  // The big literals of the response being framed, held apart: where each would stand in the
  // buffer from start_, and its bytes; the last may still be arriving, `apart_due_` bytes short.
  std::vector<std::pair<size_t, std::string>> apart_;
  size_t apart_due_ = 0;
  size_t apart_bytes_ = 0;
  size_t start_ = 0;       // first byte of the response being framed
  size_t scanned_ = 0;     // framing progress from start_, so a slow response is not rescanned;
                           // past the buffer's end while a literal is still arriving
  size_t segment_ = 0;     // from start_: where the current run of non-literal bytes began
  size_t line_bytes_ = 0;  // non-literal bytes of the response in runs already ended
  std::optional<Error> failed_;
  bool over_budget_ = false;
};

// Parses one complete response held whole in `bytes` (ending with its CRLF), for tests and the
// fuzz target; fails when the bytes are not exactly one response.
Result<Response> parse_response(std::string_view bytes, FetchItems reads = FetchItems::all());

// The items of a FETCH response, read from its values: the list of name/value pairs.
struct Fetch {
  uint32_t seq = 0;  // the message sequence number of "* n FETCH"
  std::optional<uint32_t> uid;
  // The system flags of FLAGS (\Seen \Answered \Flagged \Deleted \Draft), each once as sent;
  // keywords and \Recent are dropped as read. None: the response had no FLAGS item.
  std::optional<std::vector<std::string>> flags;
  std::optional<int64_t> internal_date;               // INTERNALDATE in unix seconds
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
// own: one whose value is not what the item needs (UID 0, a size past 2^63-1, an INTERNALDATE that
// is NIL or no date) is absent and noted in `unreadable`, and the rest of the answer still counts.
// Unknown items are skipped. The second form moves the answer's bytes out of `r`.
std::optional<Fetch> fetch_of(const Response& r);
std::optional<Fetch> fetch_of(Response&& r);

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
// 2^32-1). A copy of Response::uids.
std::optional<std::vector<uint32_t>> search_of(const Response& r);

// Decodes an INTERNALDATE text ("17-Jul-1996 02:44:25 -0700") to unix seconds, white space
// around it and between its parts taken as it comes: day, year and the time's fields are decimal
// integers (a sign allowed), the month an English abbreviation as written ("Jul", never "jul");
// none when it cannot be read.
std::optional<int64_t> internal_date(std::string_view text);

}  // namespace vorel::imap
