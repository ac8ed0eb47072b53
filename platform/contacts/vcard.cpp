// vCard text to people: lines are unfolded and only the properties that give a name or an
// address are kept, so a card's photo of many megabytes is walked past, never copied. Every value
// is checked to be UTF-8 without control characters before it is used.
#include <errno.h>
#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/contacts/contacts.h"

namespace vorel::platform::contacts {
namespace {

// Physical lines are cut from the text, folded ones are joined into a logical line, and the
// logical lines that matter go one by one to a reader that tracks how deep it is inside nested
// cards. The reader gathers one outer card at a time and turns it into people when its END
// arrives, so its closing call must follow the last line or an unfinished card is lost. Text views
// point into the caller's buffer until a value is decoded. Reading a file ends in the same parse,
// and the desktop read joins all sources under one cap on people.
constexpr int kMaxNesting = 8;  // 2.1's AGENT cards hold cards
// Measured in bytes after trimming: an address of 320 bytes is kept, one of 321 counts as skipped.
constexpr std::size_t kMaxAddress = 320;

// ASCII letters only, whatever the locale, so bytes of a multi-byte character pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters of b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Lines end in CRLF, LF or a lone CR.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    // A byte order mark left in place would stick to the first BEGIN, which would then match no
    // known name, and the whole first card would be dropped.
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }
  // Returns views into the text, without their line ends. A blank line comes back as an empty
  // view, distinct from the nullopt that marks the end.
  std::optional<std::string_view> next() {
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t end = text_.find_first_of("\r\n", pos_);
    if (end == std::string_view::npos) {
      auto line = text_.substr(pos_);
      pos_ = text_.size();
      return line;
    }
    auto line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    // CRLF counts as one line end. Taken as two, it would put an empty line after each real one,
    // and that would stop the joining of folded lines.
    if (text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    return line;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The property name of a line: before the first ";" or ":", without an "item1." group.
std::string_view propertyName(std::string_view line) {
  auto name = line.substr(0, std::min(line.find_first_of(";:"), line.size()));
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return trim(name);
}

bool wanted(std::string_view name) {
  // Must hold every name the Reader acts on: lines with other names are dropped before they reach
  // it.
  for (std::string_view n : {"BEGIN", "END", "FN", "N", "ORG", "EMAIL"}) {
    if (same(name, n)) return true;
  }
  return false;
}

// Splits at `sep` outside double quotes.
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == sep && !quoted) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is added even when empty, so callers may use front() without a check. After an
  // unclosed quote the rest of the text is one part.
  out.push_back(s.substr(start));
  return out;
}

struct Property {
  // Name and value are views into the line given to parseProperty, which must outlive this struct.
  std::string_view name;
  std::string_view value;  // raw, still encoded and escaped
  bool quotedPrintable = false;
  bool base64 = false;
  // Empty when the line names none; the value is then taken as UTF-8.
  std::string charset;
};

std::optional<Property> parseProperty(std::string_view line) {
  bool quoted = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  Property p;
  p.value = line.substr(colon + 1);
  auto params = splitOutsideQuotes(line.substr(0, colon), ';');
  p.name = propertyName(params.front());
  for (std::size_t i = 1; i < params.size(); ++i) {
    auto param = trim(params[i]);
    const auto eq = param.find('=');
    // vCard 2.1 allows a bare parameter, as in "EMAIL;QUOTED-PRINTABLE:", so one without "=" gets
    // the key TYPE and its text becomes the value.
    std::string_view key =
        eq == std::string_view::npos ? std::string_view("TYPE") : param.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? param : param.substr(eq + 1);
    key = trim(key);
    for (auto item : splitOutsideQuotes(value, ',')) {
      item = trim(item);
      if (item.size() >= 2 && item.front() == '"' && item.back() == '"')
        item = item.substr(1, item.size() - 2);
      // A bare word may name an encoding, but a written-out TYPE=B is a label and leaves the value
      // as plain text.
      if (same(key, "ENCODING") || (same(key, "TYPE") && eq == std::string_view::npos)) {
        if (same(item, "QUOTED-PRINTABLE")) p.quotedPrintable = true;
        if (same(item, "B") || same(item, "BASE64")) p.base64 = true;
      }
      if (same(key, "CHARSET")) p.charset = std::string(item);
    }
  }
  return p;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decodeQuotedPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "=C3" becomes the byte 12 * 16 + 3 = 195. An "=" without two hex digits after it is kept as
    // it stands, so damaged input loses no characters here.
    if (s[i] == '=' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Gives nothing for a charset iconv does not know or bytes it cannot convert. Text declared UTF-8
// or ASCII is returned unchecked, so the caller must still validate it.
std::optional<std::string> toUtf8(const std::string& bytes, const std::string& charset) {
  if (charset.empty() || same(charset, "UTF-8") || same(charset, "US-ASCII")) return bytes;
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // A UTF-8 character takes at most four bytes. Should the buffer still run out, iconv reports an
  // error and the value counts as unreadable instead of being cut.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  const std::size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // A continuation byte with no lead byte, or a lead byte of 0xF8 and above.
      return false;
    }
    for (int k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses characters written longer than needed, surrogates and values beyond Unicode. The
    // bytes C0 AF, for example, decode to 0x2F, which fits in one byte, so they are rejected.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Undoes vCard's text escapes; a line break in a value becomes a space.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 'n' || c == 'N' ? ' ' : c;
  }
  return out;
}

// Splits a structured value at ";" that are not escaped.
std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character too, so "Berg\;Co;Anna" splits into "Berg\;Co" and
      // "Anna".
      ++i;
      continue;
    }
    if (s[i] == ';') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Tabs pass because names have them turned into spaces afterwards; addresses refuse them
    // separately.
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

std::string collapseTabs(std::string s) {
  std::replace(s.begin(), s.end(), '\t', ' ');
  return std::string(trim(s));
}

// The value's text in UTF-8, or nothing when it cannot be read.
std::optional<std::string> decodedValue(const Property& p) {
  // Names and addresses in base64 are not decoded; the caller counts them as skipped.
  if (p.base64) return std::nullopt;
  std::string bytes = p.quotedPrintable ? decodeQuotedPrintable(p.value) : std::string(p.value);
  auto text = toUtf8(bytes, p.charset);
  if (!text || !validUtf8(*text)) return std::nullopt;
  return text;
}

struct Card {
  std::string fn;
  std::string given;
  std::string family;
  std::string org;
  bool hasN = false;  // a readable N, even an empty one
  std::vector<std::string> emails;
};

// Keeps references to the limits and the result, so both must outlive it. Depth 0 is outside any
// card, 1 is the card being gathered, and more is a card nested in it.
class Reader {
 public:
  Reader(const Limits& limits, Found& found) : limits_(limits), found_(found) {}

  void line(std::string_view text) {
    auto property = parseProperty(text);
    if (!property) return;
    if (same(property->name, "BEGIN") && same(trim(property->value), "VCARD")) {
      // A nested BEGIN must not reset the card, or the outer card would lose what it has gathered
      // so far.
      if (depth_ == 0) card_ = Card{};
      depth_ = std::min(depth_ + 1, kMaxNesting);
      return;
    }
    if (same(property->name, "END") && same(trim(property->value), "VCARD")) {
      if (depth_ == 0) return;
      if (--depth_ == 0) finish();
      return;
    }
    // Properties of nested cards, and lines outside any card, are passed over without being
    // counted as skipped.
    if (depth_ == 1) take(*property);
  }

  void overlong(std::string_view name) {
    if (depth_ == 1 && !same(name, "BEGIN") && !same(name, "END")) ++found_.skipped;
  }

  void end() {
    // A file cut short still gives its last card.
    if (depth_ > 0) finish();
    depth_ = 0;
  }

 private:
  void take(const Property& p) {
    const bool isEmail = same(p.name, "EMAIL");
    if (!isEmail && !same(p.name, "FN") && !same(p.name, "N") && !same(p.name, "ORG")) return;
    // Decoding comes before splitting and unescaping because in charsets such as Shift_JIS a
    // backslash byte can be the second half of a character.
    auto value = decodedValue(p);
    if (!value) {
      ++found_.skipped;
      return;
    }
    if (isEmail) {
      std::string address(trim(*value));
      if (address.empty()) return;
      const bool bad = address.size() > kMaxAddress || address.find('@') == std::string::npos ||
                       address.find_first_of(" \t<>,;\"") != std::string::npos ||
                       hasControl(address);
      if (bad) {
        ++found_.skipped;
        return;
      }
      card_.emails.push_back(std::move(address));
      return;
    }
    if (same(p.name, "N")) {
      auto parts = components(*value);
      auto part = [&](std::size_t i) -> std::optional<std::string> {
        // Trailing components may be missing: "N:Berg" has a family name and an empty given name.
        if (i >= parts.size()) return std::string();
        auto text = unescape(parts[i]);
        if (hasControl(text)) return std::nullopt;
        return collapseTabs(std::move(text));
      };
      // N holds the family name first: "Berg;Anna" is later shown as "Anna Berg". If either part
      // is unreadable neither is stored, and hasN stays as it was, so FN can still give the name.
      auto family = part(0), given = part(1);
      if (!family || !given) {
        ++found_.skipped;
        return;
      }
      card_.family = std::move(*family);
      card_.given = std::move(*given);
      card_.hasN = true;
      return;
    }
    // ORG may list units after the organisation: "Acme;Sales" gives "Acme". FN is not structured,
    // so a ";" in it is kept.
    auto text = unescape(same(p.name, "ORG") ? components(*value).front() : *value);
    if (hasControl(text)) {
      ++found_.skipped;
      return;
    }
    (same(p.name, "FN") ? card_.fn : card_.org) = collapseTabs(std::move(text));
  }

  // The name is the given and family names of N, as the person filed them; FN, which a writer
  // may have composed with titles or another order, only for a card without N. Either empty:
  // the organisation. An N left empty on a card with neither names nor organisation still has
  // its FN, rather than a person with no name the card gives one.
  void finish() {
    std::string name = card_.hasN ? card_.given : card_.fn;
    if (card_.hasN && !card_.family.empty()) {
      if (!name.empty()) name += ' ';
      name += card_.family;
    }
    if (name.empty()) name = card_.org;
    if (name.empty()) name = card_.fn;
    // The addresses in the card's order.
    for (auto& address : card_.emails) {
      // The cap can fall in the middle of a card. A card without addresses adds nobody and is not
      // counted as skipped.
      if (found_.people.size() >= limits_.maxPeople) return;
      found_.people.push_back({name, std::move(address)});
    }
  }

  const Limits& limits_;
  Found& found_;
  Card card_;
  int depth_ = 0;
};

}  // namespace

Found parseVcards(std::string_view text, const Limits& limits) {
  Found found;
  Reader reader(limits, found);
  Lines lines(text);
  // One line is read ahead, since only the next line shows whether the current one continues.
  auto pending = lines.next();
  while (pending) {
    const std::string_view first = *pending;
    pending = lines.next();
    const auto name = propertyName(first);
    const bool keep = wanted(name);
    std::string logical;
    bool tooLong = first.size() > limits.maxLineBytes;
    if (keep && !tooLong) logical.assign(first);
    // The parameters sit before the first ":", on the first line in every writer seen.
    const bool qp = keep && !tooLong && [&] {
      auto p = parseProperty(first);
      return p && p->quotedPrintable;
    }();
    while (pending) {
      const bool folded =
          !pending->empty() && (pending->front() == ' ' || pending->front() == '\t');
      // A quoted-printable line ending in "=" continues on the next line even when that line has
      // no leading white space.
      const bool softBreak = qp && !tooLong && logical.ends_with('=');
      if (!folded && !softBreak) break;
      if (keep && !tooLong) {
        if (softBreak) {
          logical.pop_back();
          logical.append(*pending);
        } else {
          logical.append(pending->substr(1));
        }
        if (logical.size() > limits.maxLineBytes) {
          tooLong = true;
          // Frees the text at once; the folded lines that follow are still consumed, so they are
          // not read as properties.
          logical.clear();
          logical.shrink_to_fit();
        }
      }
      pending = lines.next();
    }
    // Checked after the loop so that the folded lines of an unwanted property are passed over with
    // it.
    if (!keep) continue;
    if (tooLong) {
      reader.overlong(name);
      continue;
    }
    reader.line(logical);
  }
  reader.end();
  return found;
}

Found readVcardFile(const std::string& path, const Limits& limits) {
  Found found;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    found.problems.push_back("Vorel could not read the contacts file " + path + ": " +
                             std::strerror(errno) + ".");
    return found;
  }
  // Tested before opening, because opening a named pipe could block until something writes to it.
  if (!S_ISREG(info.st_mode)) {
    found.problems.push_back("The contacts file " + path + " is not a file.");
    return found;
  }
  if (static_cast<std::size_t>(info.st_size) > limits.maxFileBytes) {
    found.problems.push_back("The contacts file " + path + " is larger than " +
                             std::to_string(limits.maxFileBytes >> 20) + " MB and was not read.");
    return found;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Also catches a failed open, which sets the fail bit without end of file. A file that shrank
  // since stat reaches end of file and is not an error.
  if (!in && !in.eof()) {
    found.problems.push_back("Vorel could not read the contacts file " + path + ".");
    return found;
  }
  // Drops the zero bytes left at the end when fewer bytes arrived than stat promised.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return parseVcards(bytes, limits);
}

Found readDesktop(const std::vector<std::string>& files, const EvolutionBus& bus,
                  const Limits& limits) {
  Found all;
  // Skipped counts and problems are added even when the people no longer fit. Someone found in two
  // sources appears twice.
  auto join = [&](Found found) {
    all.skipped += found.skipped;
    for (auto& p : found.problems) all.problems.push_back(std::move(p));
    for (auto& person : found.people) {
      if (all.people.size() >= limits.maxPeople) break;
      all.people.push_back(std::move(person));
    }
  };
  for (const auto& file : files) join(readVcardFile(file, limits));
  join(readEvolution(bus, limits));
  return all;
}

}  // namespace vorel::platform::contacts
