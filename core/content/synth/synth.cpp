// Synthetic mail bodies from SplitMix64 draws over a fixed syllable vocabulary. Everything is
// integer or IEEE double arithmetic in a fixed order, so a number always yields the same bytes.
#include "core/content/synth/synth.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>

#include "core/data/store/mail/message_reads.h"

namespace vorel::synth {
namespace {

// The order of the entries is part of the output: word() indexes them by base-30 digit, so moving,
// adding or changing one alters every generated body.
constexpr std::array<std::string_view, 30> kSyllables = {
    "ka",  "lo",  "mi",  "ne",  "ru",  "sa",  "te",  "vo",  "xi",  "zu",
    "bra", "cle", "dri", "fro", "gla", "pli", "qua", "sto", "tre", "vin",
    "an",  "el",  "is",  "or",  "um",  "est", "ion", "ent", "ar",  "ol"};

constexpr double kZipfExponent = 1.05;
// The median and the spread are those of a log-normal: a normal draw of 0 gives 120 words, a draw
// of 1 gives 120 * e^0.8, about 267.
constexpr double kMedianWords = 120.0;
constexpr double kSpread = 0.8;

// Header values go into the header block as stored, but a stored line break would end the header
// early or start a forged header, so breaks become blanks.
std::string header_value(std::string_view v) {
  std::string out(v);
  // Each break is replaced on its own, so CRLF becomes two blanks and the length stays the same,
  // which the reserve in raw_message counts on.
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

}  // namespace

std::string blob_name(uint64_t number) { return std::string(kBlobPrefix) + std::to_string(number); }

std::optional<uint64_t> blob_number(std::string_view blob) {
  if (!blob.starts_with(kBlobPrefix)) return std::nullopt;
  auto rest = blob.substr(kBlobPrefix.size());
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // from_chars stops at the first non-digit without an error, so only the end check catches "1x".
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return n;
}

std::string word(uint64_t i) {
  std::string out;
  // i + 1 wraps for the largest i; the wrapped 0 still gives one syllable.
  uint64_t n = i + 1;
  // For i = 29, n starts at 30: digit 0 gives "ka", then n = 1 gives "lo", so the word is "kalo".
  do {
    out += kSyllables[n % kSyllables.size()];
    n /= kSyllables.size();
  } while (n != 0);
  return out;
}

uint64_t next_random(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double uniform(uint64_t& state) {
  // The shift leaves 53 bits, as many as a double holds exactly, so the largest result is 1 -
  // 2^-53 and never rounds up to 1.
  return static_cast<double>(next_random(state) >> 11) * 0x1.0p-53;
}

// The multiplier is odd, so different numbers always start from different states.
uint64_t seed(uint64_t number) { return (number * 0xA24BAED4963EE407ULL) ^ 0x5EEDULL; }

std::size_t word_count(uint64_t& state) {
  // Two statements fix which draw comes first; swapping them would change the generated bodies.
  double u1 = uniform(state);
  double u2 = uniform(state);
  // A Box-Muller transform; the floor of 1e-12 keeps a draw of 0 away from log(0).
  double normal =
      std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(2.0 * std::numbers::pi * u2);
  double count = std::exp(kSpread * normal) * kMedianWords;
  count = std::clamp(count, static_cast<double>(kMinWords), static_cast<double>(kMaxWords));
  return static_cast<std::size_t>(count);
}

Corpus::Corpus() {
  words_.reserve(kVocabularySize);
  cumulative_.reserve(kVocabularySize);
  double total = 0;
  for (std::size_t i = 0; i < kVocabularySize; ++i) {
    words_.push_back(word(i));
    total += 1.0 / std::pow(static_cast<double>(i + 1), kZipfExponent);
    cumulative_.push_back(total);
  }
}

std::string Corpus::words(uint64_t& state, std::size_t count) const {
  std::string out;
  const double total = cumulative_.back();
  for (std::size_t n = 0; n < count; ++n) {
    double target = uniform(state) * total;
    // Word i owns the targets above entry i - 1 up to entry i: 0.9 picks "lo", while 1.2 picks
    // "mi", whose running sum is about 1.48.
    auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), target);
    auto index = std::min<std::size_t>(it - cumulative_.begin(), kVocabularySize - 1);
    if (n > 0) out += n % kWordsPerLine == 0 ? '\n' : ' ';
    out += words_[index];
  }
  return out;
}

const Corpus& Corpus::of_thread() {
  thread_local const Corpus corpus;
  return corpus;
}

std::string body_text(uint64_t number) {
  uint64_t state = seed(number);
  // The length takes the first two steps of the state and the words go on from there, so this
  // order must stay.
  std::size_t count = word_count(state);
  return Corpus::of_thread().words(state, count);
}

Result<std::string> raw_message(store::Connection& conn, model::MessageId id, uint64_t number) {
  VOREL_ASSIGN(auto headers, store::lookups::stored_headers(conn, id));
  const auto& [from_name, from_addr, to_addrs, subject] = headers;
  std::string body;
  for (char c : body_text(number)) {
    if (c == '\n') body += '\r';
    body += c;
  }
  std::string out;
  // The 96 spare bytes cover the 73 bytes of fixed header text and line ends below.
  out.reserve(body.size() + from_name.size() + from_addr.size() + to_addrs.size() + subject.size() +
              96);
  out += "From: " + header_value(from_name) + " <" + header_value(from_addr) + ">\r\n";
  out += "To: " + header_value(to_addrs) + "\r\n";
  out += "Subject: " + header_value(subject) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  out += body;
  out += "\r\n";
  return out;
}

}  // namespace vorel::synth
