// Synthetic mail: reproducible made-up bodies for generated messages, whose blob names are
// "synth:" and a number. Their raw text is never stored; the message source regenerates it here
// from the number and the message's stored header columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/data/store/db/connection.h"

namespace vorel::synth {

inline constexpr std::string_view kBlobPrefix = "synth:";
inline constexpr std::size_t kVocabularySize = 80'000;
inline constexpr std::size_t kMinWords = 5;
inline constexpr std::size_t kMaxWords = 3000;
inline constexpr std::size_t kWordsPerLine = 14;

// The blob name that marks a message generated from `number`.
std::string blob_name(uint64_t number);

// The number behind a synthetic blob name: nothing when the name is not synthetic, 0 when what
// follows the prefix is not an unsigned 64-bit decimal.
std::optional<uint64_t> blob_number(std::string_view blob);

// Word i of the vocabulary, built from base-30 syllables, least significant first: word 0 is
// "lo", word 29 "kalo". Never empty.
std::string word(uint64_t i);

// One SplitMix64 step: advances `state` and returns the mixed value.
uint64_t next_random(uint64_t& state);
// A uniform double in [0, 1) from one step.
double uniform(uint64_t& state);
// The random state a body number starts from.
uint64_t seed(uint64_t number);
// A log-normal body length with median 120, clamped to [kMinWords, kMaxWords]; two steps.
std::size_t word_count(uint64_t& state);

// The vocabulary with its Zipf-like weights (1 / k^1.05 for the k-th word, k from 1).
class Corpus {
 public:
  Corpus();

  // `count` words drawn by weight, continuing from `state`; one blank between words and a line
  // feed before every kWordsPerLine-th word. No count gives the empty text.
  std::string words(uint64_t& state, std::size_t count) const;

  const std::vector<std::string>& vocabulary() const { return words_; }
  // Running sums of the weights; the last entry is the total weight.
  const std::vector<double>& cumulative() const { return cumulative_; }

  // This thread's corpus, built on first use and kept until the thread ends.
  static const Corpus& of_thread();

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

// The body generated for `number`, with "\n" line ends. The same number gives the same text on
// every call and every thread.
std::string body_text(uint64_t number);

// The whole raw message for message `id` generated from `number`: its stored sender, recipients
// and subject as plain text/plain headers, then the body with CRLF line ends. Fails with the
// database error when the message row is missing or unreadable. Run it inside a store read.
Result<std::string> raw_message(store::Connection& conn, model::MessageId id, uint64_t number);

}  // namespace vorel::synth
