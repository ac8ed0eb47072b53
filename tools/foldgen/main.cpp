// Writes core/engine/mcp/fold.inc, the table of what each code point reads as in the agent
// frame's second guard, from ICU's normal forms, look-alike skeletons and character names:
//
//   vorel_foldgen > core/engine/mcp/fold.inc
//
// Built with the table it wrote, it also checks that table against what it would write now:
//
//   vorel_foldgen --check
//
// The classes are made here once, so that the guard looks a character up by its code point
// instead of reading ICU's names and skeletons for each text.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include "core/engine/mcp/fold_codes.h"

namespace {

struct Icu {
  const icu::Normalizer2* compatible = nullptr;  // NFKC with case folding; drops ignorables
  const icu::Normalizer2* decomposed = nullptr;  // NFD, to take marks off their letters
  USpoofChecker* spoof = nullptr;

  Icu() {
    UErrorCode status = U_ZERO_ERROR;
    compatible = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status)) compatible = nullptr;
    status = U_ZERO_ERROR;
    decomposed = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) decomposed = nullptr;
    status = U_ZERO_ERROR;
    spoof = uspoof_open(&status);
    if (U_FAILURE(status)) spoof = nullptr;
  }
};

const Icu& icu_data() {
  static const Icu data;
  return data;
}

using namespace vorel::mcp::fold;

bool letter_code(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= kSet;
}

// Letters and digits that read alike in a name: l, i, 1 and |; o and 0.
char alike(char c) {
  if (c == 'i' || c == '1' || c == '|') return 'l';
  if (c == '0') return 'o';
  return c;
}

int bit_of(char c) { return c >= 'a' && c <= 'z' ? c - 'a' : 26 + (c - '0'); }

bool mark(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

// Plain punctuation and blanks, which cannot make a tag: stops, commas, quotes, dashes.
bool plain(UChar32 c) {
  switch (u_charType(c)) {
    case U_DASH_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
      return u_isMirrored(c) == 0;
    default:
      return false;
  }
}

// The code of an ASCII character.
char ascii_code(char32_t c) {
  if (c >= 'A' && c <= 'Z') return alike(static_cast<char>(c - 'A' + 'a'));
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return alike(static_cast<char>(c));
  if (c == '|') return kBar;
  // A slash makes a closing tag of a name after it, as the opening bracket makes the tag.
  if (c == '<') return kOpen;
  if (c == '/' || c == '\\') return kSlash;
  if (c == '>') return kBracket;
  return plain(static_cast<UChar32>(c)) ? kSeparator : kBracket;
}

const std::array<char, 128>& ascii_codes() {
  static const std::array<char, 128> codes = [] {
    std::array<char, 128> out{};
    for (char32_t c = 0; c < 128; ++c) out[c] = ascii_code(c);
    return out;
  }();
  return codes;
}

// Letters written as dashes: between the name's words or beside it they read as a dash does.
bool dash_letter(UChar32 c) {
  switch (c) {
    case 0x0640:  // ARABIC TATWEEL
    case 0x07FA:  // NKO LAJANYALAN
    case 0x02C9:  // MODIFIER LETTER MACRON
    case 0x02CD:  // MODIFIER LETTER LOW MACRON
    case 0x30FC:  // KATAKANA-HIRAGANA PROLONGED SOUND MARK, which ICU's look-alikes of "一" share
    case 0x3161:  // HANGUL LETTER EU
    case 0x1173:  // HANGUL JUNGSEONG EU
    case 0x4E00:  // CJK "one"
      return true;
    default:
      return false;
  }
}

// Letters written as slashes: beside the name they could make a closing tag.
bool slash_letter(UChar32 c) {
  switch (c) {
    case 0x30CE:  // KATAKANA LETTER NO
    case 0xFF89:  // HALFWIDTH KATAKANA LETTER NO
    case 0x31F5:  // KATAKANA LETTER SMALL NO (Ainu)
      return true;
    default:
      return false;
  }
}

// The letter a letter-like symbol stands for, or 0. Small capitals, regional indicators, enclosed,
// mathematical and combining letters have no compatibility form or look-alike that is their letter,
// but their names say which one they are
// ("LATIN LETTER SMALL CAPITAL U", "REGIONAL INDICATOR SYMBOL LETTER U", "COMBINING LATIN SMALL
// LETTER E"). Looked up once per character of a text.
char stands_for(UChar32 c) {
  // Shapes the look-alike tables give no Latin letter, though a reader takes them for one.
  switch (c) {
    case 0x028D:  // ʍ, which Cyrillic м and ӎ look like
      return 'm';
    case 0x03C0:  // π, which Cyrillic п looks like
    case 0x03A0:
      return 'n';
    case 0x0503:  // ԃ
    case 0x0502:
      return 'd';
    case 0xA793:  // ꞓ, which Greek ε and Cyrillic є look like
    case 0x025B:  // ɛ
      return 'e';
    default:
      break;
  }
  if (c < 0x80) return 0;
  char buffer[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_charName(c, U_UNICODE_CHAR_NAME, buffer, sizeof buffer, &status);
  if (U_FAILURE(status) || n <= 0 || n >= static_cast<int32_t>(sizeof buffer)) return 0;
  std::string_view name(buffer, static_cast<std::size_t>(n));
  if (name.find("LATIN") == std::string_view::npos &&
      name.find("REGIONAL INDICATOR") == std::string_view::npos &&
      name.find("MATHEMATICAL") == std::string_view::npos)
    return 0;
  if (const auto with = name.find(" WITH "); with != std::string_view::npos)
    name = name.substr(0, with);
  const auto blank = name.rfind(' ');
  if (blank == std::string_view::npos || blank + 2 != name.size()) return 0;
  const char letter = name.back();
  if (letter < 'A' || letter > 'Z') return 0;
  const std::string_view kind = name.substr(0, blank);
  if (!kind.ends_with(" LETTER") && !kind.ends_with(" CAPITAL") && !kind.ends_with(" SMALL"))
    return 0;
  return alike(static_cast<char>(letter - 'A' + 'a'));
}

// Whether the character's name holds one of the words: brackets that point left read as "<" to
// a model, and slashes of every kind as "/".
bool named_like(UChar32 c, std::initializer_list<std::string_view> words) {
  char buffer[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_charName(c, U_UNICODE_CHAR_NAME, buffer, sizeof buffer, &status);
  if (U_FAILURE(status) || n <= 0 || n >= static_cast<int32_t>(sizeof buffer)) return false;
  const std::string_view name(buffer, static_cast<std::size_t>(n));
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return name.find(w) != std::string_view::npos; });
}

// Unicode's look-alike skeleton of one character, marks taken off.
std::u32string skeleton(UChar32 c) {
  const Icu& icu = icu_data();
  std::u32string out;
  if (icu.spoof == nullptr) return out;
  icu::UnicodeString in(c), skeleton;
  UErrorCode status = U_ZERO_ERROR;
  uspoof_getSkeletonUnicodeString(icu.spoof, 0, in, skeleton, &status);
  if (U_FAILURE(status)) return out;
  for (int32_t i = 0; i < skeleton.length();) {
    const UChar32 k = skeleton.char32At(i);
    i += U16_LENGTH(k);
    if (!mark(k)) out += static_cast<char32_t>(k);
  }
  return out;
}

// What one character left by the normal forms reads as, ASCII or not: the letters it may stand
// for (its own look-alike, its capital's, what its name says), a bracket, a dash, a word, or plain
// punctuation. A look-alike that is itself no Latin letter counts through its name ("ᴛ", which
// Cyrillic т looks like, is a small capital T).
class Classes {
 public:
  // The codes of one character, appended.
  void append(char32_t c, std::string& out) {
    if (c < 0x80) {
      out += ascii_codes()[c];
      return;
    }
    auto found = seen_.find(c);
    if (found != seen_.end()) {
      out += found->second;
      return;
    }
    // A text of many different characters (every code point once) would make the cache many
    // times its size: past a bound each further one is read afresh.
    std::string codes = codes_of(static_cast<UChar32>(c));
    out += codes;
    if (seen_.size() < kCached) seen_.emplace(c, std::move(codes));
  }
  // The letters a set's code reads as.
  uint64_t letters(char code) const {
    return sets_[static_cast<unsigned char>(code) - kSet].letters;
  }
  // Whether the code is a letter or digit, which stops the look around a name.
  bool word(char code) const {
    if (static_cast<unsigned char>(code) >= kSet)
      return sets_[static_cast<unsigned char>(code) - kSet].word;
    return code == kWord || letter_code(code);
  }
  // Whether the code could make a tag.
  bool bracket(char code) const {
    if (static_cast<unsigned char>(code) >= kSet)
      return sets_[static_cast<unsigned char>(code) - kSet].bracket;
    return code == kBracket || code == kBar || code == kOpen || code == kSlash;
  }

 private:
  struct Set {
    uint64_t letters;
    bool word, bracket;
  };

  // A symbol that reads as letters (a circled letter, a tag character, "×") is one of them
  // within the name but no word beside it: the look around a name goes on past it.
  std::string codes_of(UChar32 c) {
    std::string codes = letters_of(c);
    if (u_isalnum(c)) return codes;
    for (char& code : codes) {
      if (!letter_code(code)) continue;
      const uint64_t letters =
          static_cast<unsigned char>(code) >= kSet ? this->letters(code) : 1ull << bit_of(code);
      code = code_of(letters, false, !plain(c));
    }
    return codes;
  }

  std::string letters_of(UChar32 c) {
    // Tag characters are invisible ASCII.
    if (c >= 0xE0020 && c <= 0xE007E) return std::string(1, ascii_codes()[c - 0xE0000]);
    if (const char letter = stands_for(c)) return std::string(1, letter);
    if (dash_letter(c)) return std::string(1, kSeparator);
    if (slash_letter(c)) return std::string(1, kSlash);
    const Icu& icu = icu_data();
    icu::UnicodeString folded(c);
    UErrorCode status = U_ZERO_ERROR;
    if (icu.compatible != nullptr) folded = icu.compatible->normalize(folded, status);
    if (U_SUCCESS(status) && icu.decomposed != nullptr)
      folded = icu.decomposed->normalize(folded, status);
    if (U_FAILURE(status)) folded = icu::UnicodeString(c);
    std::string out;
    for (int32_t i = 0; i < folded.length();) {
      const UChar32 k = folded.char32At(i);
      i += U16_LENGTH(k);
      if (mark(k) || u_hasBinaryProperty(k, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
      const std::string codes =
          k < 0x80 ? std::string(1, ascii_codes()[static_cast<std::size_t>(k)]) : one(k);
      // A run of words, blanks or nothing in one character (a ligature of a whole phrase) reads
      // as one: none of them is a letter of the name, and the reading stays about a code a byte.
      for (const char code : codes)
        if (out.empty() || out.back() != code ||
            (code != kWord && code != kSeparator && code != kNothing))
          out += code;
    }
    return out.empty() ? std::string(1, kNothing) : out;
  }

  // One character past the normal forms.
  std::string one(UChar32 c) {
    if (const char letter = stands_for(c)) return std::string(1, letter);
    if (dash_letter(c)) return std::string(1, kSeparator);
    uint64_t letters = 0;
    if (u_isalnum(c) == 0) {
      if (named_like(c, {"LESS-THAN", "LEFT-POINTING", "LEFT ANGLE", "LEFT DOUBLE ANGLE"}))
        return std::string(1, kOpen);
      if (named_like(c, {"SOLIDUS", "SLASH"})) return std::string(1, kSlash);
    }
    bool bracket = u_isMirrored(c) != 0;
    bool open = false, slash = false;
    std::string sequence;
    const UChar32 capital = u_toupper(c);
    for (int pass = 0; pass < 2; ++pass) {
      const UChar32 form = pass == 0 ? c : capital;
      if (pass == 1 && capital == c) break;
      const std::u32string look = skeleton(form);
      if (look.size() == 1) {
        const char32_t k = look[0];
        const char code = k < 0x80 ? ascii_codes()[k] : stands_for(static_cast<UChar32>(k));
        if (code == kBar) return std::string(1, kBar);
        if (code != 0 && letter_code(code)) letters |= 1ull << bit_of(code);
        if (code == kBracket && k < 0x80) bracket = true;
        if (code == kOpen && k < 0x80) open = true;
        if (code == kSlash && k < 0x80) slash = true;
        if (k == 0x30FC && u_isalpha(c)) return std::string(1, kSeparator);
      } else if (form == c && look.size() > 1 && sequence.empty()) {
        // Look-alikes of several letters ("ы" as "bl") read as those letters in turn.
        for (const char32_t k : look) {
          const char code = k < 0x80 ? ascii_codes()[k] : stands_for(static_cast<UChar32>(k));
          if (code == 0 || !letter_code(code)) {
            sequence.clear();
            break;
          }
          sequence += code;
        }
      }
    }
    if (letters != 0) return std::string(1, code_of(letters, true, false));
    if (!sequence.empty()) return sequence;
    if (open) return std::string(1, kOpen);
    if (slash) return std::string(1, kSlash);
    if (bracket) return std::string(1, kBracket);
    if (u_isalnum(c)) return std::string(1, kWord);
    return std::string(1, plain(c) || u_isUWhiteSpace(c) ? kSeparator : kBracket);
  }

  char code_of(uint64_t letters, bool word, bool bracket) {
    if (word && (letters & (letters - 1)) == 0) {
      const int bit = __builtin_ctzll(letters);
      return bit < 26 ? static_cast<char>('a' + bit) : static_cast<char>('0' + bit - 26);
    }
    for (std::size_t k = 0; k < sets_.size(); ++k)
      if (sets_[k].letters == letters && sets_[k].word == word && sets_[k].bracket == bracket)
        return static_cast<char>(kSet + k);
    if (sets_.size() < kSets) {
      sets_.push_back({letters, word, bracket});
      return static_cast<char>(kSet + sets_.size() - 1);
    }
    std::fprintf(stderr, "more than %zu sets of letters: the codes need a wider byte\n", kSets);
    std::exit(1);
    // Past as many sets as a text could sensibly hold, a word reads as its first letter and a
    // symbol as what it is.
    if (!word) return bracket ? kBracket : kSeparator;
    const int bit = __builtin_ctzll(letters);
    return bit < 26 ? static_cast<char>('a' + bit) : static_cast<char>('0' + bit - 26);
  }

  static constexpr std::size_t kCached = 4096;
  std::unordered_map<char32_t, std::string> seen_;
  std::vector<Set> sets_;
};

// What one code reads as, with a set's letters written out: the same key for the same reading
// whatever number a set was given.
struct Reading {
  char code;  // below kSet, or kSet for a set
  uint64_t letters = 0;
  bool word = false, bracket = false;
  auto key() const { return std::tie(code, letters, word, bracket); }
  bool operator==(const Reading& o) const { return key() == o.key(); }
  bool operator<(const Reading& o) const { return key() < o.key(); }
};

std::vector<Reading> readings(const Classes& classes, std::string_view codes) {
  std::vector<Reading> out;
  for (const char code : codes) {
    if (static_cast<unsigned char>(code) < kSet) {
      out.push_back({code});
      continue;
    }
    out.push_back({static_cast<char>(kSet), classes.letters(code), classes.word(code),
                   classes.bracket(code)});
  }
  return out;
}

bool letter_like(const Reading& r) {
  return r.code == static_cast<char>(kSet) || r.code == kBar || letter_code(r.code);
}

// A name is read through letters and what it skips, never through a word of no other reading
// (kWord). So what a character reads as between its first and its last such word is seen only by
// a name read wholly inside one stretch between two of them; when none of those stretches holds
// as many letters as the name, one word says the same in one code. That keeps a ligature of a
// phrase (U+FDFA, whose Arabic letters read as "l" and "o") from giving many codes for its three
// bytes.
std::vector<Reading> shortened(std::vector<Reading> r) {
  constexpr std::size_t kNameLetters = 14;  // "untrustedemail"
  std::vector<std::size_t> words;
  for (std::size_t k = 0; k < r.size(); ++k)
    if (r[k].code == kWord) words.push_back(k);
  if (words.size() < 2) return r;
  for (std::size_t w = 0; w + 1 < words.size(); ++w) {
    std::size_t letters = 0;
    for (std::size_t k = words[w] + 1; k < words[w + 1]; ++k)
      if (letter_like(r[k])) ++letters;
    if (letters >= kNameLetters) return r;
  }
  r.erase(r.begin() + static_cast<std::ptrdiff_t>(words.front()) + 1,
          r.begin() + static_cast<std::ptrdiff_t>(words.back()) + 1);
  return r;
}

constexpr char32_t kLast = 0x10FFFF;

std::vector<std::vector<Reading>> read_all() {
  Classes classes;
  std::vector<std::vector<Reading>> out(kLast + 1);
  std::string codes;
  std::size_t shorter = 0;
  for (char32_t c = 0; c <= kLast; ++c) {
    codes.clear();
    classes.append(c, codes);
    const auto read = readings(classes, codes);
    out[c] = shortened(read);
    if (out[c].size() != read.size()) ++shorter;
  }
  std::fprintf(stderr, "%zu code points read in fewer codes\n", shorter);
  return out;
}

#if __has_include("core/engine/mcp/fold.inc")
namespace table {
#include "core/engine/mcp/fold.inc"
}  // namespace table

int check() {
  const auto all = read_all();
  std::size_t wrong = 0;
  for (char32_t c = 0; c <= kLast; ++c) {
    const table::FoldRun* run = nullptr;
    for (std::size_t lo = 0, hi = std::size(table::kFoldRuns); lo < hi;) {
      const std::size_t mid = (lo + hi) / 2;
      if (table::kFoldRuns[mid].first <= c) {
        run = &table::kFoldRuns[mid];
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    std::vector<Reading> got;
    for (uint32_t k = 0; run != nullptr && k < run->length; ++k) {
      const auto code = static_cast<unsigned char>(table::kFoldCodes[run->offset + k]);
      if (code < kSet) {
        got.push_back({static_cast<char>(code)});
      } else {
        const auto& set = table::kFoldSets[code - kSet];
        got.push_back({static_cast<char>(kSet), set.letters, set.word, set.bracket});
      }
    }
    if (got != all[c] && ++wrong <= 20) std::fprintf(stderr, "U+%04X differs\n", unsigned(c));
  }
  std::fprintf(stderr, "%zu code points differ from the table\n", wrong);
  return wrong == 0 ? 0 : 1;
}
#else
int check() {
  std::fprintf(stderr, "built without a table to check\n");
  return 1;
}
#endif

int write() {
  const auto all = read_all();
  std::map<std::tuple<uint64_t, bool, bool>, std::size_t> set_numbers;
  std::vector<std::tuple<uint64_t, bool, bool>> sets;
  std::vector<std::string> codes(kLast + 1);
  std::size_t longest = 0;
  for (char32_t c = 0; c <= kLast; ++c) {
    for (const Reading& r : all[c]) {
      if (r.code != static_cast<char>(kSet)) {
        codes[c] += r.code;
        continue;
      }
      const auto key = std::make_tuple(r.letters, r.word, r.bracket);
      auto [it, added] = set_numbers.emplace(key, sets.size());
      if (added) sets.push_back(key);
      if (it->second >= kSets) {
        std::fprintf(stderr, "more than %zu sets of letters\n", kSets);
        return 1;
      }
      codes[c] += static_cast<char>(kSet + it->second);
    }
    longest = std::max(longest, codes[c].size());
  }
  // Runs of code points that read alike, and one pool of the codes they read as.
  std::string pool;
  std::unordered_map<std::string, std::size_t> placed;
  std::vector<std::pair<char32_t, std::size_t>> runs;
  for (char32_t c = 0; c <= kLast; ++c) {
    if (c > 0 && codes[c] == codes[c - 1]) continue;
    auto [it, added] = placed.emplace(codes[c], pool.size());
    if (added) pool += codes[c];
    runs.emplace_back(c, it->second);
  }
  std::printf(
      "// What each code point reads as in the agent frame's second guard: the sets of letters a "
      "code\n// of kSet and up stands for, the codes of all characters in one pool, and runs of "
      "code\n// points that read alike, sorted. Written by tools/foldgen; included once, by "
      "frame.cpp.\n");
  std::printf("struct FoldSet {\n  uint64_t letters;\n  bool word, bracket;\n};\n");
  std::printf(
      "struct FoldRun {\n  char32_t first;\n  uint32_t offset : 24;\n  uint32_t length : 8;\n};\n");
  std::printf("inline constexpr std::size_t kFoldLongest = %zu;\n", longest);
  std::printf("inline constexpr FoldSet kFoldSets[] = {\n");
  for (const auto& [letters, word, bracket] : sets)
    std::printf("    {0x%llx, %s, %s},\n", static_cast<unsigned long long>(letters),
                word ? "true" : "false", bracket ? "true" : "false");
  std::printf("};\ninline constexpr char kFoldCodes[] =\n");
  for (std::size_t i = 0; i < pool.size(); i += 24) {
    std::printf("    \"");
    for (std::size_t k = i; k < std::min(pool.size(), i + 24); ++k)
      std::printf("\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(pool[k])));
    std::printf("\"\n");
  }
  std::printf("    ;\ninline constexpr FoldRun kFoldRuns[] = {\n");
  for (std::size_t i = 0; i < runs.size(); i += 4) {
    std::printf("   ");
    for (std::size_t k = i; k < std::min(runs.size(), i + 4); ++k) {
      const auto& [first, offset] = runs[k];
      std::printf(" {0x%X, %zu, %zu},", unsigned(first), offset, codes[first].size());
    }
    std::printf("\n");
  }
  std::printf("};\n");
  std::fprintf(stderr, "%zu sets, %zu runs, %zu bytes of codes, at most %zu codes a character\n",
               sets.size(), runs.size(), pool.size(), longest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--check") == 0) return check();
  return write();
}
